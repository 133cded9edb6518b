#include "api/SharedMemInt.h"

#include "platform/PlatformEnvironment.h"
#include "platform/PlatformSharedMem.h"
#include "support/DebugLog.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

const uint32_t kMagic = 0x12345678u;
const size_t kSectionSize = 8;
const size_t kValueOffset = 4;

const char kDefaultName[] = "DefaultSharedMemIntName";

// Test-only seam: tests set this to keep their records apart from a real
// client's and from each other. Only [A-Za-z0-9._-], at most 64 bytes.
const char kTestPrefixVariable[] = "KESTRUM_TEST_SHM_PREFIX";

// ASCII letters and digits whatever locale a host has set, so every object
// name is ASCII and means the same in every process and code page.
bool IsNameText(const char* text, size_t maxLength)
{
    size_t n = std::strlen(text);
    if (n > maxLength)
        return false;
    for (size_t i = 0; i < n; ++i)
    {
        const char c = text[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

std::string TestPrefix()
{
    std::string prefix = platform::GetEnvironmentSetting(kTestPrefixVariable);
    if (prefix.empty())
        return std::string();
    if (!IsNameText(prefix.c_str(), 64))
    {
        DebugLog("Ignoring %s: only letters, digits and ._- are allowed\n", kTestPrefixVariable);
        return std::string();
    }
    return prefix;
}

// The lower-cased name, or the default name when null or empty.
std::string BaseName(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return kDefaultName;
    std::string n(name);
    for (char& c : n)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

// The name as it would come out of a buffer of (length of the base name + 64)
// bytes: cut to fit.
std::string FitName(const std::string& base, std::string name)
{
    if (name.size() > base.size() + 63)
        name.resize(base.size() + 63);
    return name;
}

} // namespace

std::string CSharedMemInt::GlobalName(const char* name)
{
    std::string n = BaseName(name);
    return FitName(n, platform::ShmObjectName(platform::SHM_SCOPE_MACHINE, TestPrefix(), n, ""));
}

std::string CSharedMemInt::LocalName(const char* name)
{
    std::string n = BaseName(name);
    return FitName(n, platform::ShmObjectName(platform::SHM_SCOPE_USER, TestPrefix(), n, ""));
}

std::string CSharedMemInt::SessionName(const char* name, const char* sessionText)
{
    std::string n = BaseName(name);
    return FitName(n, platform::ShmObjectName(platform::SHM_SCOPE_SESSION, TestPrefix(), n,
                                              sessionText ? sessionText : ""));
}

CSharedMemInt::CSharedMemInt(SharedMemScope scope, const char* name, bool useEvent, const char* sessionText)
    : m_pSection(nullptr), m_pValue(nullptr), m_pView(nullptr), m_bUseEvent(useEvent), m_bWritable(false),
      m_bPublisher(false), m_nScope(scope), m_bNullName(name == nullptr), m_strName(name ? name : ""),
      m_bNullSession(sessionText == nullptr), m_strSessionText(sessionText ? sessionText : "")
{
    if (m_bUseEvent)
        DebugLog("Shared memory integer: the companion event is not offered, opening without it\n");
    Open();
}

void CSharedMemInt::Open()
{
    const char* name = m_bNullName ? nullptr : m_strName.c_str();
    const char* sessionText = m_bNullSession ? nullptr : m_strSessionText.c_str();
    if (name != nullptr && !IsNameText(name, 200))
    {
        DebugLog("Shared memory integer: refused name with characters other than letters, digits and ._-\n");
        return;
    }

    switch (m_nScope)
    {
    case SMS_LOCAL:
        TryOpen(LocalName(name), OPEN_OR_CREATE, false);
        break;
    case SMS_GLOBAL_OR_LOCAL:
    {
        std::string global = GlobalName(name);
        std::string local = LocalName(name);
        // A process that may not write the machine-wide record takes it only
        // while a client publishes in it; otherwise it keeps to its own record.
        if (TryOpen(global, OPEN_EXISTING, true))
            break;
        if (TryOpen(local, OPEN_EXISTING, false))
            break;
        if (TryOpen(global, OPEN_OR_CREATE, true))
            break;
        TryOpen(local, OPEN_OR_CREATE, false);
        break;
    }
    case SMS_SESSION:
        if (sessionText == nullptr || !IsNameText(sessionText, 64))
        {
            DebugLog("Shared memory integer: refused session text (letters, digits and ._- only)\n");
            return;
        }
        TryOpen(SessionName(name, sessionText), OPEN_OR_CREATE, false, platform::SHM_SCOPE_SESSION);
        break;
    case SMS_GLOBAL:
    default:
        TryOpen(GlobalName(name), OPEN_OR_CREATE, true);
        break;
    }
}

CSharedMemInt::~CSharedMemInt()
{
    Close();
}

bool CSharedMemInt::TryOpen(const std::string& objectName, OpenStep step, bool bGlobal, int scope)
{
    const platform::ShmScope shmScope = bGlobal      ? platform::SHM_SCOPE_MACHINE
                                        : scope >= 0 ? static_cast<platform::ShmScope>(scope)
                                                     : platform::SHM_SCOPE_USER;
    platform::ShmSection* section = nullptr;
    if (step == OPEN_OR_CREATE)
        section = platform::ShmCreate(objectName.c_str(), shmScope, kSectionSize);
    int error = 0;
    if (section == nullptr)
        section = platform::ShmOpenExisting(objectName.c_str(), shmScope, &error);
    if (section == nullptr)
    {
        // Anyone may plant a FIFO or the like under a name; the open did not
        // wait on it, and it is refused here.
        if (error == platform::kErrorNotRegularFile)
            DebugLog("Shared memory integer: refused %s, not a regular shared-memory object\n",
                     objectName.c_str());
        return false;
    }
    // A machine-wide record this process may only read is taken only while
    // another client publishes in it.
    const bool bOnlyIfPublished = bGlobal && !platform::ShmIsWritable(section);
    if (!MapAndCheck(objectName, section, bOnlyIfPublished))
    {
        platform::ShmClose(section);
        return false;
    }
    return true;
}

bool CSharedMemInt::MapAndCheck(const std::string& objectName, platform::ShmSection* section,
                                bool bOnlyIfPublished)
{
    std::string why;
    if (!platform::ShmIsTrusted(section, &why))
    {
        DebugLog("Shared memory integer: refused %s, %s is not trusted\n", objectName.c_str(), why.c_str());
        return false;
    }
    // A publisher's claim that another user made or can hold would keep a
    // dead publisher's value alive, or keep every publisher out.
    if (!platform::ShmIsClaimTrusted(section, &why))
    {
        DebugLog("Shared memory integer: refused %s, its publisher's claim (%s) is not trusted\n",
                 objectName.c_str(), why.c_str());
        return false;
    }
    void* view = platform::ShmMap(section, kSectionSize);
    if (view == nullptr)
        return false;

    const bool bWritable = platform::ShmIsWritable(section);
    m_pSection = section;
    m_pView = static_cast<volatile uint32_t*>(view);
    m_pValue = reinterpret_cast<volatile int32_t*>(static_cast<char*>(view) + kValueOffset);
    m_bWritable = bWritable;
    if (bWritable && __atomic_load_n(m_pView, __ATOMIC_ACQUIRE) != kMagic)
    {
        __atomic_store_n(m_pValue, 0, __ATOMIC_RELEASE);
        __atomic_store_n(m_pView, kMagic, __ATOMIC_RELEASE);
    }
    if (bOnlyIfPublished && !IsPublishedByOther())
    {
        // The caller closes the section, and with it the mapping.
        m_pSection = nullptr;
        m_pView = nullptr;
        m_pValue = nullptr;
        m_bWritable = false;
        return false;
    }
    m_strObjectName = objectName;
    return true;
}

bool CSharedMemInt::IsStillNamed() const
{
    return m_pValue != nullptr && platform::ShmIsStillNamed(m_pSection);
}

bool CSharedMemInt::IsPublishedByOther() const
{
    if (m_pValue == nullptr || __atomic_load_n(m_pView, __ATOMIC_ACQUIRE) != kMagic)
        return false;
    if (__atomic_load_n(m_pValue, __ATOMIC_ACQUIRE) == 0)
        return false;
    return platform::ShmClaimedByOther(m_pSection);
}

int32_t CSharedMemInt::Read() const
{
    if (m_pValue == nullptr)
        return 0;
    if (__atomic_load_n(m_pView, __ATOMIC_ACQUIRE) != kMagic)
        return 0;
    int32_t value = __atomic_load_n(m_pValue, __ATOMIC_ACQUIRE);
    if (value == 0 || m_bPublisher)
        return value;
    // A value whose publisher no longer holds the section is stale: its
    // process ended without clearing it.
    if (!platform::ShmClaimedByOther(m_pSection))
        return 0;
    return value;
}

bool CSharedMemInt::DiffersFrom(int v) const
{
    if (m_pValue == nullptr)
        return true;
    return Read() != v;
}

bool CSharedMemInt::Write(int v)
{
    if (m_pValue == nullptr)
        return false;
    if (!m_bWritable && (v == 0 || !ReopenWritable()))
        return false;
    if (v != 0)
    {
        // The claim first, then the value: a reader never sees a fresh value
        // without its publisher. A live publisher elsewhere keeps its value.
        if (!m_bPublisher)
            m_bPublisher = platform::ShmClaim(m_pSection) || ClaimAfresh();
        if (!m_bPublisher)
            return false;
        __atomic_store_n(m_pValue, v, __ATOMIC_RELEASE);
        return true;
    }
    if (!m_bPublisher)
        return false; // another object's value, or none: nothing of ours to withdraw
    __atomic_store_n(m_pValue, 0, __ATOMIC_RELEASE);
    platform::ShmUnclaim(m_pSection);
    m_bPublisher = false;
    return true;
}

bool CSharedMemInt::ClaimAfresh()
{
    // The claim was refused. A live publisher elsewhere keeps its value; but a
    // claim that another user planted after this object opened the section
    // would keep every publisher out for ever. That section is refused as an
    // opening would refuse it now, and the name opened afresh (the per-user
    // record, for a machine-wide name).
    if (platform::ShmIsClaimTrusted(m_pSection, nullptr))
        return false;
    Close();
    Open();
    return m_bWritable && platform::ShmClaim(m_pSection);
}

bool CSharedMemInt::ReopenWritable()
{
    // Only another user's machine-wide record is open read-only, and it was
    // taken because that user's client published there. While it still does,
    // this object keeps it; once it has withdrawn, opening the name afresh
    // picks the record that this user's callers now look in.
    if (Read() != 0)
        return false;
    Close();
    Open();
    return m_bWritable;
}

void CSharedMemInt::Close()
{
    m_pView = nullptr;
    m_pValue = nullptr;
    platform::ShmClose(m_pSection); // also unmaps and gives up the publisher's claim
    m_pSection = nullptr;
    m_bPublisher = false;
    m_bWritable = false;
    m_strObjectName.clear();
}
