// Windows sections: named file mappings backed by the paging file in the
// "Global\" and "Local\" namespaces, each created with an explicit access
// list (never the null list, which lets any user rewrite the port), trusted
// only when nobody but this user, SYSTEM and Administrators may write it.
// The publisher's claim is a named mutex "<section>.publisher" that the
// publishing thread owns. Readers never wait on it: they query whether it is
// owned (NtQueryMutant), which the owner's death ends at once. Only the
// creator, SYSTEM and Administrators may wait on it, so no other user can own
// it and keep a dead publisher's port alive; every reader of a machine-wide
// record may query it. Any user may create a mutex in "Global\", so a mutex
// under the name proves nothing unless it is trusted as a section would be.
#include "platform/PlatformLock.h"
#include "platform/PlatformSharedMem.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <windows.h>
// These need windows.h first.
#include <aclapi.h>
#include <sddl.h>

namespace platform
{

struct ShmSection
{
    HANDLE hMapping = nullptr;
    bool bWritable = false;
    void* pView = nullptr;
    std::string strName;
    bool bMachineWide = false; // every reader may query its publisher mutex
    HANDLE hClaim = nullptr;   // the owned publisher mutex, or null
    // The publisher mutex as a reader queries it, opened and judged once: a
    // reader asks at every request, and the host threads of a process share
    // one record. Holding it keeps the mutex in being, which changes nothing:
    // liveness is its being owned, never waited for by a reader.
    mutable std::atomic<HANDLE> hProbe{nullptr};
};

namespace
{

// Rights that let a holder change what readers see: write a section's bytes
// or grow it, take or release a mutex, rewrite an object's access list or owner.
const DWORD kSectionChangeRights = SECTION_MAP_WRITE | SECTION_EXTEND_SIZE | WRITE_DAC | WRITE_OWNER |
                                   DELETE | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// The query right (MUTANT_QUERY_STATE, which the headers also name
// MUTEX_MODIFY_STATE) is not among them: it shows whether the mutex is owned,
// and a release through it works only on the owning thread, which had to wait
// (SYNCHRONIZE) to become one.
const DWORD kMutexChangeRights = SYNCHRONIZE | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE |
                                 GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED;
// What a reader opens the publisher mutex with: query it, read its access list.
const DWORD kMutexProbeRights = MUTANT_QUERY_STATE | READ_CONTROL;

// A publisher's claim waits this long for a process of this user that owns
// the mutex for a moment to test it (as earlier builds of the library did).
const DWORD kClaimWaitMs = 50;

// ntdll's NtQueryMutant with its basic information class: the one way to learn
// whether a mutex is owned without waiting on it (and so without owning it).
struct SMutantBasicInformation
{
    LONG nCurrentCount; // 1 when free, 0 or less while a thread owns it
    BOOLEAN bOwnedByCaller;
    BOOLEAN bAbandoned;
};
typedef LONG(NTAPI* QueryMutantFunction)(HANDLE, int, void*, ULONG, ULONG*);
const int kMutantBasicInformation = 0;

QueryMutantFunction QueryMutant()
{
    static QueryMutantFunction s_pfn = nullptr;
    static std::once_flag s_once;
    std::call_once(s_once,
                   []
                   {
                       HMODULE ntdll = GetModuleHandleA("ntdll.dll");
                       if (ntdll != nullptr)
                           s_pfn = reinterpret_cast<QueryMutantFunction>(
                               reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryMutant")));
                   });
    return s_pfn;
}

// Whether a thread owns the mutex now. False when that cannot be learnt.
bool IsOwned(HANDLE mutex)
{
    QueryMutantFunction query = QueryMutant();
    SMutantBasicInformation info = {};
    ULONG length = 0;
    if (query == nullptr || query(mutex, kMutantBasicInformation, &info, sizeof(info), &length) < 0)
        return false;
    return info.nCurrentCount <= 0;
}

// The claims held in this process, by mutex name: the mutex counts an owning
// thread's second wait as success, so one process's sections ask here first.
StaticLock g_claimsLock = {};
std::map<std::string, const ShmSection*>& Claims() KESTRUM_REQUIRES(g_claimsLock)
{
    static std::map<std::string, const ShmSection*>* claims = new std::map<std::string, const ShmSection*>;
    return *claims;
}

std::string ClaimName(const std::string& sectionName)
{
    return sectionName + ".publisher";
}

// The SID of this process's user, or null.
PSID SelfSid()
{
    static BYTE s_buffer[256];
    static PSID s_pSid = nullptr;
    static std::once_flag s_once;
    std::call_once(s_once,
                   []
                   {
                       HANDLE token = nullptr;
                       if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
                           return;
                       DWORD size = sizeof(s_buffer);
                       if (GetTokenInformation(token, TokenUser, s_buffer, size, &size))
                           s_pSid = reinterpret_cast<TOKEN_USER*>(s_buffer)->User.Sid;
                       CloseHandle(token);
                   });
    return s_pSid;
}

std::string SidText(PSID sid)
{
    char* text = nullptr;
    std::string result = "(unknown)";
    if (sid != nullptr && ConvertSidToStringSidA(sid, &text) && text != nullptr)
    {
        result = text;
        LocalFree(text);
    }
    return result;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(buffer);
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// This user, SYSTEM or Administrators.
bool IsTrustedSid(PSID sid)
{
    if (sid == nullptr || !IsValidSid(sid))
        return false;
    PSID self = SelfSid();
    if (self != nullptr && EqualSid(sid, self))
        return true;
    return IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid);
}

// Whether the object's owner is trusted and its access list grants none of
// changeRights to anyone else.
bool IsTrustedObject(HANDLE object, DWORD changeRights, std::string* pWhy)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc =
        GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS)
    {
        if (pWhy != nullptr)
            *pWhy = "an access list that cannot be read (error " + std::to_string(rc) + ")";
        return false;
    }
    bool trusted = true;
    std::string why;
    if (!IsTrustedSid(owner))
    {
        trusted = false;
        why = "owner " + SidText(owner);
    }
    else if (dacl == nullptr)
    {
        trusted = false;
        why = "owner " + SidText(owner) + " with a null access list";
    }
    else
    {
        for (DWORD i = 0; i < dacl->AceCount && trusted; ++i)
        {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace))
            {
                trusted = false;
                why = "an access list that cannot be read";
                break;
            }
            const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
            if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE)
                continue;
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            {
                trusted = false;
                why = "owner " + SidText(owner) + " with an access entry of type " +
                      std::to_string(header->AceType);
                break;
            }
            const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            if ((allowed->Mask & changeRights) != 0 && !IsTrustedSid(sid))
            {
                trusted = false;
                why = "owner " + SidText(owner) + " with write access for " + SidText(sid);
            }
        }
    }
    LocalFree(sd);
    if (!trusted && pWhy != nullptr)
        *pWhy = why;
    return trusted;
}

// Security attributes with this user as the owner (not the token's default
// owner, which may be a group: wine makes it the users' group) and an
// explicit access list: all rights for SYSTEM, Administrators and this user,
// readRights (may be 0) for everyone.
class CExplicitSecurity
{
public:
    CExplicitSecurity(DWORD allRights, DWORD readRights)
    {
        char sddl[512];
        const std::string self = SidText(SelfSid());
        if (SelfSid() == nullptr)
            return;
        if (readRights != 0)
            std::snprintf(
                sddl, sizeof(sddl), "O:%sD:P(A;;0x%lX;;;SY)(A;;0x%lX;;;BA)(A;;0x%lX;;;%s)(A;;0x%lX;;;WD)",
                self.c_str(), static_cast<unsigned long>(allRights), static_cast<unsigned long>(allRights),
                static_cast<unsigned long>(allRights), self.c_str(), static_cast<unsigned long>(readRights));
        else
            std::snprintf(sddl, sizeof(sddl), "O:%sD:P(A;;0x%lX;;;SY)(A;;0x%lX;;;BA)(A;;0x%lX;;;%s)",
                          self.c_str(), static_cast<unsigned long>(allRights),
                          static_cast<unsigned long>(allRights), static_cast<unsigned long>(allRights),
                          self.c_str());
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &m_pDescriptor,
                                                                  nullptr))
            m_pDescriptor = nullptr;
        m_attributes.nLength = sizeof(m_attributes);
        m_attributes.lpSecurityDescriptor = m_pDescriptor;
        m_attributes.bInheritHandle = FALSE;
    }
    ~CExplicitSecurity()
    {
        if (m_pDescriptor != nullptr)
            LocalFree(m_pDescriptor);
    }
    CExplicitSecurity(const CExplicitSecurity&) = delete;
    CExplicitSecurity& operator=(const CExplicitSecurity&) = delete;

    // Null when the list could not be built: then nothing is created.
    SECURITY_ATTRIBUTES* Get() { return m_pDescriptor != nullptr ? &m_attributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR m_pDescriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes = {};
};

ShmSection* Adopt(HANDLE mapping, const char* name, bool bWritable, ShmScope scope)
{
    ShmSection* section = new (std::nothrow) ShmSection;
    if (section == nullptr)
    {
        CloseHandle(mapping);
        return nullptr;
    }
    section->hMapping = mapping;
    section->bWritable = bWritable;
    section->strName = name;
    section->bMachineWide = scope == SHM_SCOPE_MACHINE;
    return section;
}

// The publisher mutex of a section opened for a reader's questions, when it
// is trusted; null otherwise, with *pWhy (if given) telling why, and with
// *pbMissing set when there is no object of that name at all.
HANDLE OpenTrustedClaim(const std::string& name, bool* pbMissing, std::string* pWhy)
{
    *pbMissing = false;
    HANDLE mutex = OpenMutexA(kMutexProbeRights, FALSE, name.c_str());
    if (mutex == nullptr)
    {
        const DWORD error = GetLastError();
        *pbMissing = error == ERROR_FILE_NOT_FOUND;
        if (pWhy != nullptr)
            // ERROR_INVALID_HANDLE: the name belongs to an object of another kind.
            *pWhy = name + (error == ERROR_INVALID_HANDLE ? ", not a mutex" : ", which cannot be queried") +
                    " (error " + std::to_string(error) + ")";
        return nullptr;
    }
    std::string why;
    if (!IsTrustedObject(mutex, kMutexChangeRights, &why))
    {
        CloseHandle(mutex);
        if (pWhy != nullptr)
            *pWhy = name + ", " + why;
        return nullptr;
    }
    return mutex;
}

} // namespace

std::string ShmObjectName(ShmScope scope, const std::string& prefix, const std::string& base,
                          const std::string& session)
{
    switch (scope)
    {
    case SHM_SCOPE_MACHINE:
        return "Global\\" + prefix + base;
    case SHM_SCOPE_USER:
    {
        DWORD sessionId = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &sessionId))
            sessionId = 0;
        return "Local\\" + prefix + base + std::to_string(sessionId);
    }
    case SHM_SCOPE_SESSION:
    default:
        return "Session\\" + session + "\\" + prefix + base + session;
    }
}

ShmSection* ShmCreate(const char* name, ShmScope scope, size_t size)
{
    if (name == nullptr || size > 0xFFFFFFFFu)
        return nullptr;
    CExplicitSecurity security(SECTION_ALL_ACCESS, scope == SHM_SCOPE_MACHINE
                                                       ? (SECTION_QUERY | SECTION_MAP_READ | READ_CONTROL)
                                                       : 0);
    if (security.Get() == nullptr)
        return nullptr;
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, security.Get(), PAGE_READWRITE, 0,
                                        static_cast<DWORD>(size), name);
    if (mapping == nullptr)
        return nullptr; // "Global\" without the privilege, a name of another kind of object
    if (GetLastError() == ERROR_ALREADY_EXISTS)
    {
        // Someone else's section, with someone else's access list: opened
        // and judged as an existing one instead.
        CloseHandle(mapping);
        return nullptr;
    }
    return Adopt(mapping, name, true, scope);
}

ShmSection* ShmOpenExisting(const char* name, ShmScope scope, int* pError)
{
    if (name == nullptr)
        return nullptr;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, name);
    if (mapping != nullptr)
        return Adopt(mapping, name, true, scope);
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED)
    {
        mapping = OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, name);
        if (mapping != nullptr)
            return Adopt(mapping, name, false, scope);
        error = GetLastError();
    }
    if (pError != nullptr)
        // ERROR_INVALID_HANDLE: the name belongs to an object of another kind.
        *pError = error == ERROR_INVALID_HANDLE ? kErrorNotRegularFile : static_cast<int>(error);
    return nullptr;
}

bool ShmIsWritable(const ShmSection* section)
{
    return section != nullptr && section->bWritable;
}

bool ShmIsTrusted(const ShmSection* section, std::string* pWhy)
{
    return section != nullptr && IsTrustedObject(section->hMapping, kSectionChangeRights, pWhy);
}

void* ShmMap(ShmSection* section, size_t size)
{
    if (section == nullptr || section->pView != nullptr)
        return nullptr;
    // A view longer than the section fails: a section is sized at creation.
    void* view = MapViewOfFile(
        section->hMapping, section->bWritable ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
    if (view == nullptr)
        return nullptr;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof(info)) == 0 || info.RegionSize < size)
    {
        UnmapViewOfFile(view);
        return nullptr;
    }
    section->pView = view;
    return view;
}

void ShmClose(ShmSection* section)
{
    if (section == nullptr)
        return;
    ShmUnclaim(section);
    if (HANDLE probe = section->hProbe.load())
        CloseHandle(probe);
    if (section->pView != nullptr)
        UnmapViewOfFile(section->pView);
    CloseHandle(section->hMapping);
    delete section;
}

bool ShmNameExists(const char* name)
{
    if (name == nullptr)
        return false;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (mapping != nullptr)
    {
        CloseHandle(mapping);
        return true;
    }
    return GetLastError() == ERROR_ACCESS_DENIED;
}

bool ShmIsStillNamed(const ShmSection* section)
{
    // A named object cannot be renamed or removed while a handle is open: the
    // name leads to this section for as long as it is held.
    return section != nullptr;
}

bool ShmClaim(ShmSection* section)
{
    if (section == nullptr || !section->bWritable)
        return false;
    if (section->hClaim != nullptr)
        return true;
    const std::string name = ClaimName(section->strName);
    {
        CStaticLockGuard guard(g_claimsLock);
        if (Claims().count(name) != 0)
            return false;
    }
    // Every reader of a machine-wide record may query the mutex, nothing more.
    CExplicitSecurity security(MUTEX_ALL_ACCESS, section->bMachineWide ? kMutexProbeRights : 0);
    if (security.Get() == nullptr)
        return false;
    HANDLE mutex = CreateMutexA(security.Get(), FALSE, name.c_str());
    if (mutex == nullptr)
        return false; // someone else's mutex (error 5), an object of another kind
    if (GetLastError() == ERROR_ALREADY_EXISTS && !IsTrustedObject(mutex, kMutexChangeRights, nullptr))
    {
        CloseHandle(mutex);
        return false;
    }
    DWORD wait = WaitForSingleObject(mutex, kClaimWaitMs);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
    {
        CloseHandle(mutex);
        return false;
    }
    {
        CStaticLockGuard guard(g_claimsLock);
        Claims()[name] = section;
    }
    section->hClaim = mutex;
    return true;
}

void ShmUnclaim(ShmSection* section)
{
    if (section == nullptr || section->hClaim == nullptr)
        return;
    // Only the claiming thread can release; from any other thread the mutex
    // stays owned until that thread ends, and then shows as abandoned.
    ReleaseMutex(section->hClaim);
    CloseHandle(section->hClaim);
    section->hClaim = nullptr;
    CStaticLockGuard guard(g_claimsLock);
    Claims().erase(ClaimName(section->strName));
}

bool ShmIsClaimTrusted(const ShmSection* section, std::string* pWhy)
{
    if (section == nullptr)
        return false;
    bool bMissing = false;
    HANDLE mutex = OpenTrustedClaim(ClaimName(section->strName), &bMissing, pWhy);
    if (mutex == nullptr)
        return bMissing;
    CloseHandle(mutex);
    return true;
}

bool ShmClaimedByOther(const ShmSection* section)
{
    if (section == nullptr)
        return false;
    const std::string name = ClaimName(section->strName);
    {
        CStaticLockGuard guard(g_claimsLock);
        auto it = Claims().find(name);
        if (it != Claims().end())
            return it->second != section;
    }
    HANDLE probe = section->hProbe.load();
    if (probe == nullptr)
    {
        // Missing, planted, untrusted or not to be queried: no publisher shown.
        bool bMissing = false;
        probe = OpenTrustedClaim(name, &bMissing, nullptr);
        if (probe == nullptr)
            return false;
        HANDLE expected = nullptr;
        if (!section->hProbe.compare_exchange_strong(expected, probe))
        {
            // Another host thread kept its probe first.
            CloseHandle(probe);
            probe = expected;
        }
    }
    return IsOwned(probe);
}

ShmSection* ShmOpenReadOnly(const char* name, int* pError)
{
    if (name == nullptr)
        return nullptr;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, name);
    if (mapping == nullptr)
    {
        const DWORD error = GetLastError();
        if (pError != nullptr)
            // ERROR_INVALID_HANDLE: the name belongs to an object of another kind.
            *pError = error == ERROR_INVALID_HANDLE ? kErrorNotRegularFile : static_cast<int>(error);
        return nullptr;
    }
    const bool bMachineWide = std::string(name).compare(0, 7, "Global\\") == 0;
    return Adopt(mapping, name, false, bMachineWide ? SHM_SCOPE_MACHINE : SHM_SCOPE_USER);
}

const void* ShmMapReadOnly(ShmSection* section, size_t* pSize)
{
    if (section == nullptr || section->pView != nullptr || pSize == nullptr)
        return nullptr;
    // The whole section; its size is what the view's region spans.
    void* view = MapViewOfFile(section->hMapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr)
        return nullptr;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof(info)) == 0 || info.RegionSize == 0)
    {
        UnmapViewOfFile(view);
        return nullptr;
    }
    section->pView = view;
    *pSize = info.RegionSize;
    return view;
}

size_t ShmCurrentSize(const ShmSection* section)
{
    if (section == nullptr || section->pView == nullptr)
        return 0;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(section->pView, &info, sizeof(info)) == 0)
        return 0;
    return info.RegionSize;
}

bool ShmGuardedRead(const void*, size_t, void (*fn)(void*), void* context)
{
    // A section keeps the size it was made with while any view of it is
    // mapped: nothing can shrink under the read.
    if (fn == nullptr)
        return false;
    fn(context);
    return true;
}

} // namespace platform
