// The listen-port record on Windows, under wine or Windows: sections made
// with an explicit access list, distrust of a section another user could
// write, the fall-back to "Local\" when "Global\" is taken, and the
// publisher's mutex. Planted sections are made in the test with the system
// calls themselves. One publisher at a time and a publisher killed while it
// publishes are shown for both systems by ../../api/SharedMemIntTest.cpp.
#include "api/SharedMemInt.h"
#include "platform/PlatformSharedMem.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// Then windows.h, and after it the interfaces that build on it.
#include <windows.h>
// These need windows.h first.
#include <sddl.h>

namespace
{

const char kName[] = "KestrumClientListenPort";

std::string SelfSidText()
{
    HANDLE token = nullptr;
    std::string result;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return result;
    unsigned char buffer[256];
    DWORD size = sizeof(buffer);
    char* text = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
    {
        result = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return result;
}

class WinSharedMemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int s_nTest = 0;
        m_strPrefix =
            "kestrum-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++s_nTest) + ".";
        _putenv_s("KESTRUM_TEST_SHM_PREFIX", m_strPrefix.c_str());
    }
    void TearDown() override
    {
        for (HANDLE h : m_vecPlanted)
            CloseHandle(h);
        _putenv_s("KESTRUM_TEST_SHM_PREFIX", "");
    }

    // Makes a section the way another program of this user might, owned by
    // this user (so only its access list can make it untrusted), with the
    // access list of an SDDL text ("" for a null list). Held until the test ends.
    void Plant(const std::string& name, const char* dacl)
    {
        SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, FALSE};
        PSECURITY_DESCRIPTOR parsed = nullptr;
        SECURITY_DESCRIPTOR nullList;
        PSID self = nullptr;
        if (dacl[0] == '\0')
        {
            ASSERT_TRUE(ConvertStringSidToSidA(SelfSidText().c_str(), &self));
            ASSERT_TRUE(InitializeSecurityDescriptor(&nullList, SECURITY_DESCRIPTOR_REVISION));
            ASSERT_TRUE(SetSecurityDescriptorOwner(&nullList, self, FALSE));
            ASSERT_TRUE(SetSecurityDescriptorDacl(&nullList, TRUE, nullptr, FALSE));
            sa.lpSecurityDescriptor = &nullList;
        }
        else
        {
            const std::string sddl = "O:" + SelfSidText() + dacl;
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                             &parsed, nullptr));
            sa.lpSecurityDescriptor = parsed;
        }
        HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 8, name.c_str());
        DWORD error = GetLastError();
        if (parsed != nullptr)
            LocalFree(parsed);
        if (self != nullptr)
            LocalFree(self);
        ASSERT_NE(nullptr, h) << error;
        ASSERT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), error);
        m_vecPlanted.push_back(h);
    }

    // Makes an object as another account would: the whole security
    // descriptor is given as SDDL, owner included ("O:SY..." for SYSTEM).
    // A section gets the magic and port; a mutex is left unowned. Held until
    // the test ends; null (with a failure) when it could not be made.
    HANDLE PlantSection(const std::string& name, const char* sddl, unsigned port)
    {
        HANDLE h = CreateAs(name, sddl, false);
        if (h == nullptr)
            return nullptr;
        unsigned char* view = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 8));
        EXPECT_NE(nullptr, view);
        if (view != nullptr)
        {
            const uint32_t words[2] = {0x12345678u, port}; // the magic, then the value
            memcpy(view, words, sizeof(words));
            UnmapViewOfFile(view);
        }
        return h;
    }
    HANDLE PlantMutex(const std::string& name, const char* sddl) { return CreateAs(name, sddl, true); }

    std::string m_strPrefix;
    std::vector<HANDLE> m_vecPlanted;

private:
    HANDLE CreateAs(const std::string& name, const char* sddl, bool bMutex)
    {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
            << sddl;
        if (sd == nullptr)
            return nullptr;
        SECURITY_ATTRIBUTES sa = {sizeof(sa), sd, FALSE};
        HANDLE h = bMutex ? CreateMutexA(&sa, FALSE, name.c_str())
                          : CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 8, name.c_str());
        const DWORD error = GetLastError();
        LocalFree(sd);
        EXPECT_NE(nullptr, h) << name << ": " << error;
        EXPECT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), error) << name;
        if (h != nullptr)
            m_vecPlanted.push_back(h);
        return h;
    }
};

// Owns a mutex on a thread of its own, as a live publisher does, until Abandon
// ends that thread without releasing it.
class CMutexHolder
{
public:
    explicit CMutexHolder(HANDLE mutex) : m_hMutex(mutex)
    {
        m_hOwned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_hEnd = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_hThread = CreateThread(nullptr, 0, &CMutexHolder::Run, this, 0, nullptr);
        WaitForSingleObject(m_hOwned, 10000);
    }
    ~CMutexHolder()
    {
        Abandon();
        CloseHandle(m_hOwned);
        CloseHandle(m_hEnd);
    }
    bool Owns() const { return m_bOwns; }
    void Abandon()
    {
        if (m_hThread == nullptr)
            return;
        SetEvent(m_hEnd);
        WaitForSingleObject(m_hThread, 10000);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }

private:
    static DWORD WINAPI Run(void* arg)
    {
        CMutexHolder* self = static_cast<CMutexHolder*>(arg);
        self->m_bOwns = WaitForSingleObject(self->m_hMutex, 0) == WAIT_OBJECT_0;
        SetEvent(self->m_hOwned);
        WaitForSingleObject(self->m_hEnd, INFINITE);
        return 0; // ends still owning it: the mutex is abandoned
    }
    HANDLE m_hMutex;
    HANDLE m_hOwned = nullptr;
    HANDLE m_hEnd = nullptr;
    HANDLE m_hThread = nullptr;
    bool m_bOwns = false;
};

TEST_F(WinSharedMemTest, NamesAreGlobalAndLocalWithTheSessionId)
{
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ("Global\\" + m_strPrefix + "kestrumclientlistenport", CSharedMemInt::GlobalName(kName));
    EXPECT_EQ("Local\\" + m_strPrefix + "kestrumclientlistenport" + std::to_string(session),
              CSharedMemInt::LocalName(kName));
}

TEST_F(WinSharedMemTest, NewRecordIsMachineWideWithAnExplicitAccessList)
{
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kName, false);
    ASSERT_TRUE(record.IsOpen());
    EXPECT_EQ(CSharedMemInt::GlobalName(kName), record.GetObjectName());
    EXPECT_EQ(0, record.Read());

    // Read the access list back: present, and write only for trusted accounts.
    HANDLE h = OpenFileMappingA(READ_CONTROL, FALSE, record.GetObjectName().c_str());
    ASSERT_NE(nullptr, h);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0, reinterpret_cast<LPDWORD>(&sd)) ||
        GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    DWORD size = 0;
    GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    ASSERT_TRUE(GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, buffer.data(), size, &size));
    char* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        buffer.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string sddl = text;
    LocalFree(text);
    CloseHandle(h);
    EXPECT_NE(std::string::npos, sddl.find("D:P")) << sddl;
    EXPECT_NE(std::string::npos, sddl.find(";;;WD)")) << sddl << ": everyone may read";
    EXPECT_EQ(std::string::npos, sddl.find("(A;;0xf001f;;;WD)")) << sddl;
    EXPECT_EQ(std::string::npos, sddl.find("(A;;GA;;;WD)")) << sddl;

    // Its publisher mutex: readers of every account may query it (so that
    // they can see a live publisher) and do nothing else.
    ASSERT_TRUE(record.Write(28324));
    HANDLE mutex = OpenMutexA(READ_CONTROL, FALSE, (record.GetObjectName() + ".publisher").c_str());
    ASSERT_NE(nullptr, mutex);
    size = 0;
    GetKernelObjectSecurity(mutex, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    buffer.assign(size, 0);
    ASSERT_TRUE(GetKernelObjectSecurity(mutex, DACL_SECURITY_INFORMATION, buffer.data(), size, &size));
    CloseHandle(mutex);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr);
    PSID everyone = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("WD", &everyone));
    DWORD everyoneMask = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i)
    {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
            ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&ace->SidStart, everyone))
            everyoneMask |= ace->Mask;
    }
    LocalFree(everyone);
    EXPECT_EQ(static_cast<DWORD>(MUTANT_QUERY_STATE | READ_CONTROL), everyoneMask);
    EXPECT_TRUE(record.Write(0));
}

TEST_F(WinSharedMemTest, PlantedGlobalSectionsSendTheRecordToLocal)
{
    struct Case
    {
        const char* name;
        const char* sddl;
    } cases[] = {
        {"empty access list: nobody may open it", "D:P"},
        {"null access list: anyone may rewrite the port", ""},
        {"everyone may write", "D:P(A;;0xF001F;;;WD)"},
    };
    for (const Case& c : cases)
    {
        SetUp();
        Plant(CSharedMemInt::GlobalName(kName), c.sddl);
        if (HasFatalFailure())
            return;
        CSharedMemInt publisher(SMS_GLOBAL_OR_LOCAL, kName, false);
        ASSERT_TRUE(publisher.IsOpen()) << c.name;
        EXPECT_EQ(CSharedMemInt::LocalName(kName), publisher.GetObjectName()) << c.name;
        EXPECT_TRUE(publisher.Write(28324)) << c.name;
        CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
        EXPECT_EQ(CSharedMemInt::LocalName(kName), reader.GetObjectName()) << c.name;
        EXPECT_EQ(28324, reader.Read()) << c.name;
        EXPECT_TRUE(publisher.Write(0));
        TearDown();
        m_vecPlanted.clear();
    }
}

// SYSTEM's machine-wide record, which this user may only read, holds port
// 28340. Its port is handed out only while a publisher mutex that every
// reader can test and that no other account can hold shows a live owner: a
// missing, planted, untrusted, untestable or abandoned mutex proves nothing.
TEST_F(WinSharedMemTest, ReadOnlyRecordNeedsAPublisherEveryReaderCanTest)
{
    enum Holder
    {
        NONE,  // nobody owns the mutex
        LIVE,  // a thread owns it
        ENDED, // its owner ended without releasing it
    };
    struct Case
    {
        const char* name;
        const char* mutexSddl; // null: no mutex
        Holder holder;
        int expected;
    } cases[] = {
        {"no publisher mutex", nullptr, NONE, 0},
        {"SYSTEM's mutex that nobody may open", "O:SYD:P", NONE, 0},
        {"SYSTEM's mutex that nobody may open, owned", "O:SYD:P", LIVE, 0},
        {"SYSTEM's mutex that everyone may query, owned", "O:SYD:P(A;;0x20001;;;WD)", LIVE, 28340},
        {"SYSTEM's mutex that everyone may query, not owned", "O:SYD:P(A;;0x20001;;;WD)", NONE, 0},
        {"SYSTEM's mutex that everyone may query, abandoned", "O:SYD:P(A;;0x20001;;;WD)", ENDED, 0},
        {"SYSTEM's mutex that everyone may wait on, owned", "O:SYD:P(A;;0x120001;;;WD)", LIVE, 0},
        {"another user's mutex, owned", "O:S-1-5-21-1-2-3-1001D:P(A;;0x20001;;;WD)", LIVE, 0},
    };
    for (const Case& c : cases)
    {
        SetUp();
        const std::string global = CSharedMemInt::GlobalName(kName);
        ASSERT_NE(nullptr, PlantSection(global, "O:SYD:P(A;;0x20005;;;WD)", 28340)) << c.name;
        std::unique_ptr<CMutexHolder> holder;
        if (c.mutexSddl != nullptr)
        {
            HANDLE mutex = PlantMutex(global + ".publisher", c.mutexSddl);
            ASSERT_NE(nullptr, mutex) << c.name;
            if (c.holder != NONE)
            {
                holder.reset(new CMutexHolder(mutex));
                ASSERT_TRUE(holder->Owns()) << c.name;
                if (c.holder == ENDED)
                    holder->Abandon();
            }
        }
        CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
        EXPECT_EQ(c.expected, reader.Read()) << c.name;
        EXPECT_EQ(c.expected != 0 ? global : CSharedMemInt::LocalName(kName), reader.GetObjectName())
            << c.name;
        if (c.holder == LIVE && c.expected != 0)
        {
            // A reader that holds the record and has tested the mutex: its
            // owner's end shows at once.
            holder->Abandon();
            EXPECT_EQ(0, reader.Read()) << c.name;
        }
        holder.reset();
        TearDown();
        m_vecPlanted.clear();
    }
}

// A publisher mutex that another account put under the machine-wide name,
// before the client opened the record or between its open and its publishing,
// would stop it from ever publishing there: the record goes to "Local", for
// the client and its callers, as for an untrusted section.
TEST_F(WinSharedMemTest, PlantedPublisherMutexSendsTheRecordToLocal)
{
    struct Case
    {
        const char* name;
        const char* sddl;
    } cases[] = {
        {"SYSTEM's mutex that nobody may open", "O:SYD:P"},
        {"SYSTEM's mutex that everyone may take", "O:SYD:P(A;;0x1F0001;;;WD)"},
        {"another user's mutex that everyone may take", "O:S-1-5-21-1-2-3-1001D:P(A;;0x1F0001;;;WD)"},
    };
    for (const Case& c : cases)
    {
        for (bool bBeforeOpen : {true, false})
        {
            SetUp();
            const std::string mutexName = CSharedMemInt::GlobalName(kName) + ".publisher";
            if (bBeforeOpen)
            {
                ASSERT_NE(nullptr, PlantMutex(mutexName, c.sddl)) << c.name;
            }
            CSharedMemInt publisher(SMS_GLOBAL_OR_LOCAL, kName, false);
            ASSERT_TRUE(publisher.IsOpen()) << c.name;
            if (!bBeforeOpen)
            {
                ASSERT_NE(nullptr, PlantMutex(mutexName, c.sddl)) << c.name;
            }
            EXPECT_TRUE(publisher.Write(28324)) << c.name << (bBeforeOpen ? ", before the open" : "");
            EXPECT_EQ(CSharedMemInt::LocalName(kName), publisher.GetObjectName()) << c.name;
            CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
            EXPECT_EQ(CSharedMemInt::LocalName(kName), reader.GetObjectName()) << c.name;
            EXPECT_EQ(28324, reader.Read()) << c.name;
            EXPECT_TRUE(publisher.Write(0)) << c.name;
            TearDown();
            m_vecPlanted.clear();
        }
    }
}

} // namespace
