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
const int64_t kValueOffset = 4;
const int64_t kValueLength = 4;

const char kDefaultName[] = "DefaultSharedMemIntName";

// Test-only seam: tests set this to keep their records apart from a real
// client's and from each other. Only [A-Za-z0-9._-], at most 64 bytes.
const char kTestPrefixVariable[] = "KESTRUM_TEST_SHM_PREFIX";

bool IsNameText(const char* text, size_t maxLength)
{
    size_t n = std::strlen(text);
    if (n > maxLength)
        return false;
    for (size_t i = 0; i < n; ++i)
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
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

// Formats into a buffer of (length of the base name + 64) bytes, cut to fit.
std::string FormatName(const std::string& base, const char* format, const char* a, const char* b,
                       const char* c)
{
    std::vector<char> buffer(base.size() + 64);
    std::snprintf(buffer.data(), buffer.size(), format, a, b, c);
    return std::string(buffer.data());
}

// A section is trusted when root or this user owns it and nobody else may
// write it; anything else may have been planted by another user.
bool IsTrusted(const platform::ShmInfo& info)
{
    uint32_t self = platform::EffectiveUserId();
    if (info.nOwner != 0 && info.nOwner != self)
        return false;
    return (info.nMode & 022) == 0;
}

} // namespace

std::string CSharedMemInt::GlobalName(const char* name)
{
    std::string n = BaseName(name);
    std::string prefix = TestPrefix();
    return FormatName(n, "/%sglobal.%s%s", prefix.c_str(), n.c_str(), "");
}

std::string CSharedMemInt::LocalName(const char* name)
{
    std::string n = BaseName(name);
    std::string prefix = TestPrefix();
    char uid[16];
    std::snprintf(uid, sizeof(uid), "%u", platform::EffectiveUserId());
    return FormatName(n, "/%slocal.%s.%s", prefix.c_str(), n.c_str(), uid);
}

std::string CSharedMemInt::SessionName(const char* name, const char* sessionText)
{
    std::string n = BaseName(name);
    std::string prefix = TestPrefix();
    std::string session = sessionText ? sessionText : "";
    char uid[16];
    std::snprintf(uid, sizeof(uid), "%u", platform::EffectiveUserId());
    // The user id ends the name, so one user cannot name another's section.
    std::string tail = n + session + "." + uid;
    return FormatName(n, "/%ssession.%s.%s", prefix.c_str(), session.c_str(), tail.c_str());
}

CSharedMemInt::CSharedMemInt(SharedMemScope scope, const char* name, bool useEvent, const char* sessionText)
    : m_nFd(-1), m_pValue(nullptr), m_pView(nullptr), m_bUseEvent(useEvent), m_bWritable(false),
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
        TryOpen(LocalName(name), OPEN_OR_CREATE, false, false);
        break;
    case SMS_GLOBAL_OR_LOCAL:
    {
        std::string global = GlobalName(name);
        std::string local = LocalName(name);
        // Another user takes root's machine-wide record only while root's
        // client publishes in it; otherwise it keeps to its own record.
        bool bRoot = platform::EffectiveUserId() == 0;
        if (TryOpen(global, OPEN_EXISTING, true, !bRoot))
            break;
        if (TryOpen(local, OPEN_EXISTING, false, false))
            break;
        if (TryOpen(global, OPEN_OR_CREATE, true, !bRoot))
            break;
        TryOpen(local, OPEN_OR_CREATE, false, false);
        break;
    }
    case SMS_SESSION:
        if (sessionText == nullptr || !IsNameText(sessionText, 64))
        {
            DebugLog("Shared memory integer: refused session text (letters, digits and ._- only)\n");
            return;
        }
        TryOpen(SessionName(name, sessionText), OPEN_OR_CREATE, false, false);
        break;
    case SMS_GLOBAL:
    default:
        TryOpen(GlobalName(name), OPEN_OR_CREATE, true, false);
        break;
    }
}

CSharedMemInt::~CSharedMemInt()
{
    Close();
}

bool CSharedMemInt::TryOpen(const std::string& objectName, OpenStep step, bool bGlobal, bool bOnlyIfPublished)
{
    // Machine-wide sections belong to root: only root writes or creates them.
    bool bMayWrite = !bGlobal || platform::EffectiveUserId() == 0;
    int fd = -1;
    int error = 0;
    if (step == OPEN_OR_CREATE && bMayWrite)
        fd = platform::ShmOpen(objectName.c_str(), platform::SHM_CREATE_READ_WRITE, bGlobal ? 0644 : 0600);
    if (fd < 0)
        fd =
            platform::ShmOpen(objectName.c_str(),
                              bMayWrite ? platform::SHM_OPEN_READ_WRITE : platform::SHM_OPEN_READ, 0, &error);
    if (fd < 0)
    {
        // Anyone may plant a FIFO or the like under a name; the open did not
        // wait on it, and it is refused here.
        if (error == platform::kErrorNotRegularFile)
            DebugLog("Shared memory integer: refused %s, not a regular shared-memory object\n",
                     objectName.c_str());
        return false;
    }
    if (!MapAndCheck(objectName, fd, bMayWrite, bOnlyIfPublished))
    {
        platform::ShmClose(fd);
        return false;
    }
    return true;
}

bool CSharedMemInt::MapAndCheck(const std::string& objectName, int fd, bool bWritable, bool bOnlyIfPublished)
{
    platform::ShmInfo info;
    if (!platform::ShmGetInfo(fd, &info))
        return false;
    if (!IsTrusted(info))
    {
        DebugLog("Shared memory integer: refused %s, owner %u mode %03o is not trusted\n", objectName.c_str(),
                 info.nOwner, info.nMode);
        return false;
    }
    if (info.nSize < static_cast<int64_t>(kSectionSize))
    {
        // Zero-filled by the system; a reader waits for the creator to size it.
        if (!bWritable || !platform::ShmResize(fd, kSectionSize))
            return false;
    }
    void* view = platform::ShmMap(fd, kSectionSize, bWritable);
    if (view == nullptr)
        return false;

    m_nFd = fd;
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
        platform::ShmUnmap(view, kSectionSize);
        m_nFd = -1;
        m_pView = nullptr;
        m_pValue = nullptr;
        m_bWritable = false;
        return false;
    }
    m_strObjectName = objectName;
    m_nDevice = info.nDevice;
    m_nInode = info.nInode;
    return true;
}

bool CSharedMemInt::IsStillNamed() const
{
    if (m_pValue == nullptr)
        return false;
    platform::ShmInfo info;
    if (!platform::ShmGetInfoByName(m_strObjectName.c_str(), &info))
        return false;
    return info.nDevice == m_nDevice && info.nInode == m_nInode && IsTrusted(info) &&
           info.nSize >= static_cast<int64_t>(kSectionSize);
}

bool CSharedMemInt::IsPublishedByOther() const
{
    if (m_pValue == nullptr || __atomic_load_n(m_pView, __ATOMIC_ACQUIRE) != kMagic)
        return false;
    if (__atomic_load_n(m_pValue, __ATOMIC_ACQUIRE) == 0)
        return false;
    return platform::ShmRangeLockedByOther(m_nFd, kValueOffset, kValueLength);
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
    if (!platform::ShmRangeLockedByOther(m_nFd, kValueOffset, kValueLength))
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
        // The lock first, then the value: a reader never sees a fresh value
        // without its publisher. A live publisher elsewhere keeps its value.
        if (!m_bPublisher)
            m_bPublisher = platform::ShmTryLockExclusive(m_nFd, kValueOffset, kValueLength);
        if (!m_bPublisher)
            return false;
        __atomic_store_n(m_pValue, v, __ATOMIC_RELEASE);
        return true;
    }
    if (!m_bPublisher)
        return false; // another object's value, or none: nothing of ours to withdraw
    __atomic_store_n(m_pValue, 0, __ATOMIC_RELEASE);
    platform::ShmUnlock(m_nFd, kValueOffset, kValueLength);
    m_bPublisher = false;
    return true;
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
    if (m_pView != nullptr)
        platform::ShmUnmap(const_cast<uint32_t*>(m_pView), kSectionSize);
    m_pView = nullptr;
    m_pValue = nullptr;
    platform::ShmClose(m_nFd); // also drops the publisher lock
    m_nFd = -1;
    m_bPublisher = false;
    m_bWritable = false;
    m_strObjectName.clear();
}
