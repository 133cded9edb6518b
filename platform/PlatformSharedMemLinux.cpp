// Linux sections: POSIX shared memory (shm_open, files in /dev/shm), trust by
// owner and permission bits, and the publisher's claim as an
// open-file-description write lock on the value word, which the kernel drops
// when the holder closes the section or dies. Only a descriptor open for
// writing can take a write lock, and the trust rule leaves writing to the
// owner; a read lock, which anyone who may read the section can take, proves
// no publisher. A child forked without exec would share every open file
// description of its parent, and with it any lock its parent takes on one,
// then or later: the child gives up its share of every section at once.
#include "platform/PlatformFilePosix.h"
#include "platform/PlatformFork.h"
#include "platform/PlatformLock.h"
#include "platform/PlatformSharedMem.h"

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{

namespace
{

// Guards the list of the sections this process holds open, for the fork handler.
StaticLock g_openLock = {};

} // namespace

struct ShmSection
{
    int nFd = -1;
    bool bWritable = false;
    void* pView = nullptr;
    size_t nViewSize = 0;
    std::string strName;
    dev_t nDevice = 0; // with nInode: which section this is
    ino_t nInode = 0;
    bool bListed KESTRUM_GUARDED_BY(g_openLock) = false;            // listed among the open sections
    ShmSection* pNextOpen KESTRUM_GUARDED_BY(g_openLock) = nullptr; // that list
};

namespace
{

// The claim covers bytes 4 to 8 of the section: the value word of the record,
// the range every version of the library locks.
const off_t kClaimOffset = 4;
const off_t kClaimLength = 4;

bool IsTrustedStat(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return false;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return false;
    return (st.st_mode & 022) == 0;
}

// glibc keeps named sections as files here; a name is "/" and a flat file name.
const char kShmDir[] = "/dev/shm";

bool IsSectionName(const char* name)
{
    if (name == nullptr || name[0] != '/' || name[1] == '\0' || std::strchr(name + 1, '/') != nullptr)
        return false;
    return std::strcmp(name, "/.") != 0 && std::strcmp(name, "/..") != 0 && std::strlen(name + 1) <= NAME_MAX;
}

// The file that glibc keeps a section's name as; "" for a name it cannot be.
std::string ShmPath(const char* name)
{
    if (!IsSectionName(name))
        return std::string();
    return std::string(kShmDir) + name;
}

// The sections this process holds open, for the fork handler.
ShmSection* g_pFirstOpen KESTRUM_GUARDED_BY(g_openLock) = nullptr;

// Held across a fork, so that the child finds the list whole and no section
// is between its open and its listing.
void OnForkPrepare() KESTRUM_ACQUIRE(g_openLock)
{
    LockStatic(&g_openLock);
}

void OnForkParent() KESTRUM_RELEASE(g_openLock)
{
    UnlockStatic(&g_openLock);
}

// The child's descriptor of a section and its mapping are further references
// to its parent's open file description: they would share any claim the
// parent holds or takes later, and with it keep the parent's value alive
// after the parent's process has gone (and keep every other publisher out).
// The descriptor is pointed at /dev/null instead (the number stays taken, so
// the section's later close closes nothing else; no lock can be taken
// through it) and the mapping replaced by zeroed private memory at the same
// place, where the child's objects read no magic and so no value.
void OnForkChild() KESTRUM_RELEASE(g_openLock)
{
    for (ShmSection* section = g_pFirstOpen; section != nullptr;)
    {
        ShmSection* next = section->pNextOpen;
        if (section->pView != nullptr)
            mmap(section->pView, section->nViewSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0)
        {
            dup3(null, section->nFd, O_CLOEXEC);
            close(null);
        }
        section->bListed = false;
        section->pNextOpen = nullptr;
        section = next;
    }
    g_pFirstOpen = nullptr;
    UnlockStatic(&g_openLock);
}

void RegisterForkHandlingOnce()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] { RegisterForkHandlers(OnForkPrepare, OnForkParent, OnForkChild); });
}

// Opens path (OpenRegularPath's flags and mode) as the section name and lists
// it among the open sections, all under the list's lock, so that no fork
// comes between the open and the listing. Null on failure, with *pError set
// as OpenRegularPath sets it.
ShmSection* OpenListed(const char* path, int flags, unsigned mode, const char* name, bool bWritable,
                       int* pError)
{
    RegisterForkHandlingOnce();
    ShmSection* section = new (std::nothrow) ShmSection;
    if (section == nullptr)
        return nullptr;
    CStaticLockGuard guard(g_openLock);
    int fd = OpenRegularPath(path, flags, mode, pError);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
    {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
    {
        delete section;
        return nullptr;
    }
    section->nFd = fd;
    section->bWritable = bWritable;
    section->strName = name;
    section->nDevice = st.st_dev;
    section->nInode = st.st_ino;
    section->bListed = true;
    section->pNextOpen = g_pFirstOpen;
    g_pFirstOpen = section;
    return section;
}

struct flock MakeLock(short type)
{
    struct flock lk;
    std::memset(&lk, 0, sizeof(lk));
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = kClaimOffset;
    lk.l_len = kClaimLength;
    lk.l_pid = 0; // required by open-file-description locks
    return lk;
}

} // namespace

std::string ShmObjectName(ShmScope scope, const std::string& prefix, const std::string& base,
                          const std::string& session)
{
    const std::string uid = std::to_string(static_cast<unsigned>(geteuid()));
    switch (scope)
    {
    case SHM_SCOPE_MACHINE:
        return "/" + prefix + "global." + base;
    case SHM_SCOPE_USER:
        return "/" + prefix + "local." + base + "." + uid;
    case SHM_SCOPE_SESSION:
    default:
        // The user id ends the name, so one user cannot name another's section.
        return "/" + prefix + "session." + session + "." + base + session + "." + uid;
    }
}

ShmSection* ShmCreate(const char* name, ShmScope scope, size_t size)
{
    if (name == nullptr)
        return nullptr;
    // Machine-wide sections belong to root: only root creates or writes them.
    if (scope == SHM_SCOPE_MACHINE && geteuid() != 0)
        return nullptr;
    const mode_t mode = scope == SHM_SCOPE_MACHINE ? 0644 : 0600;
    // Opened as shm_open would, but through the one open that never waits on
    // what another user planted under the name.
    const std::string path = ShmPath(name);
    if (path.empty())
        return nullptr;
    ShmSection* section =
        OpenListed(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, name, true, nullptr);
    if (section == nullptr)
        return nullptr;
    int rc;
    do
        rc = ftruncate(section->nFd, static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    // The mode exactly as given, whatever the umask.
    if (rc != 0 || fchmod(section->nFd, mode) != 0)
    {
        ShmClose(section);
        shm_unlink(name);
        return nullptr;
    }
    return section;
}

ShmSection* ShmOpenExisting(const char* name, ShmScope scope, int* pError)
{
    const std::string path = ShmPath(name);
    if (path.empty())
    {
        if (pError != nullptr)
            *pError = EINVAL;
        return nullptr;
    }
    const bool bMayWrite = scope != SHM_SCOPE_MACHINE || geteuid() == 0;
    return OpenListed(path.c_str(), (bMayWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW, 0, name, bMayWrite, pError);
}

bool ShmIsWritable(const ShmSection* section)
{
    return section != nullptr && section->bWritable;
}

bool ShmIsTrusted(const ShmSection* section, std::string* pWhy)
{
    struct stat st;
    if (section == nullptr || fstat(section->nFd, &st) != 0)
        return false;
    if (IsTrustedStat(st))
        return true;
    if (pWhy != nullptr)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "owner %u mode %03o", static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(st.st_mode & 07777));
        *pWhy = text;
    }
    return false;
}

void* ShmMap(ShmSection* section, size_t size)
{
    if (section == nullptr || section->pView != nullptr)
        return nullptr;
    struct stat st;
    if (fstat(section->nFd, &st) != 0)
        return nullptr;
    if (st.st_size < static_cast<off_t>(size))
    {
        // Zero-filled by the system; a reader waits for the creator to size it.
        if (!section->bWritable)
            return nullptr;
        int rc;
        do
            rc = ftruncate(section->nFd, static_cast<off_t>(size));
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return nullptr;
    }
    // The mapping is another reference to the open file description: made
    // and noted with no fork in between, so a child always replaces it.
    CStaticLockGuard guard(g_openLock);
    void* p = mmap(nullptr, size, section->bWritable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                   section->nFd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    section->pView = p;
    section->nViewSize = size;
    return p;
}

void ShmClose(ShmSection* section)
{
    if (section == nullptr)
        return;
    {
        // Unmapped and closed with no fork in between: a child never keeps
        // an unlisted reference to the open file description.
        CStaticLockGuard guard(g_openLock);
        if (section->bListed)
        {
            for (ShmSection** p = &g_pFirstOpen; *p != nullptr; p = &(*p)->pNextOpen)
                if (*p == section)
                {
                    *p = section->pNextOpen;
                    break;
                }
            section->bListed = false;
        }
        if (section->pView != nullptr)
            munmap(section->pView, section->nViewSize);
        close(section->nFd); // also drops the claim
    }
    delete section;
}

bool ShmNameExists(const char* name)
{
    const std::string path = ShmPath(name);
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

bool ShmIsStillNamed(const ShmSection* section)
{
    if (section == nullptr)
        return false;
    const std::string path = ShmPath(section->strName.c_str());
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0)
        return false;
    return st.st_dev == section->nDevice && st.st_ino == section->nInode && IsTrustedStat(st) &&
           (section->nViewSize == 0 || st.st_size >= static_cast<off_t>(section->nViewSize));
}

bool ShmClaim(ShmSection* section)
{
    if (section == nullptr || !section->bWritable)
        return false;
    struct flock lk = MakeLock(F_WRLCK);
    return fcntl(section->nFd, F_OFD_SETLK, &lk) == 0;
}

void ShmUnclaim(ShmSection* section)
{
    if (section == nullptr)
        return;
    struct flock lk = MakeLock(F_UNLCK);
    fcntl(section->nFd, F_OFD_SETLK, &lk);
}

namespace
{

// The lock that another open of the section holds on the value word
// (F_UNLCK: none), or -1 when that cannot be read.
int OtherLockType(const ShmSection* section)
{
    struct flock lk = MakeLock(F_WRLCK);
    if (section == nullptr || fcntl(section->nFd, F_OFD_GETLK, &lk) != 0)
        return -1;
    return lk.l_type;
}

} // namespace

bool ShmIsClaimTrusted(const ShmSection* section, std::string* pWhy)
{
    const int type = OtherLockType(section);
    if (type == F_UNLCK || type == F_WRLCK)
        return true;
    if (pWhy != nullptr)
        *pWhy = type == F_RDLCK ? "a read lock on its value, which any reader may take"
                                : "a lock state that cannot be read";
    return false;
}

bool ShmClaimedByOther(const ShmSection* section)
{
    return OtherLockType(section) == F_WRLCK;
}

} // namespace platform

namespace platform
{

ShmSection* ShmOpenReadOnly(const char* name, int* pError)
{
    const std::string path = ShmPath(name);
    if (path.empty())
    {
        if (pError != nullptr)
            *pError = EINVAL;
        return nullptr;
    }
    return OpenListed(path.c_str(), O_RDONLY | O_NOFOLLOW, 0, name, false, pError);
}

const void* ShmMapReadOnly(ShmSection* section, size_t* pSize)
{
    if (section == nullptr || section->pView != nullptr || pSize == nullptr)
        return nullptr;
    struct stat st;
    if (fstat(section->nFd, &st) != 0 || st.st_size <= 0)
        return nullptr;
    const size_t size = static_cast<size_t>(st.st_size);
    if (static_cast<off_t>(size) != st.st_size)
        return nullptr;
    // Made and noted with no fork in between, as ShmMap does: a child
    // always replaces it.
    CStaticLockGuard guard(g_openLock);
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, section->nFd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    section->pView = p;
    section->nViewSize = size;
    *pSize = size;
    return p;
}

size_t ShmCurrentSize(const ShmSection* section)
{
    struct stat st;
    if (section == nullptr || fstat(section->nFd, &st) != 0 || st.st_size < 0)
        return 0;
    return static_cast<size_t>(st.st_size);
}

namespace
{

// A guarded read under way on this thread: the range whose faults it takes,
// and where to jump back to. Plain data, so no destructor runs at the
// thread's end (the library may be unloaded before).
struct SGuardedRead
{
    const char* pBegin;
    size_t nSize;
    sigjmp_buf env;
};
thread_local SGuardedRead* t_pGuardedRead = nullptr;

struct sigaction g_previousBus;
struct sigaction g_previousSegv;

bool InGuardedRange(const void* address)
{
    const SGuardedRead* guard = t_pGuardedRead;
    if (guard == nullptr)
        return false;
    const char* a = static_cast<const char*>(address);
    return a >= guard->pBegin && static_cast<size_t>(a - guard->pBegin) < guard->nSize;
}

// Hands a fault that is not ours to whatever handled it before.
void PassOn(const struct sigaction& previous, int signal, siginfo_t* info, void* ucontext)
{
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr)
    {
        previous.sa_sigaction(signal, info, ucontext);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
    {
        previous.sa_handler(signal);
        return;
    }
    // The default action: returning repeats the faulting access, which then
    // ends the process as it would have without us.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
}

void OnFault(int signal, siginfo_t* info, void* ucontext)
{
    if (info != nullptr && InGuardedRange(info->si_addr))
    {
        SGuardedRead* guard = t_pGuardedRead;
        t_pGuardedRead = nullptr;
        siglongjmp(guard->env, 1);
    }
    PassOn(signal == SIGBUS ? g_previousBus : g_previousSegv, signal, info, ucontext);
}

// SA_NODEFER: the jump out of the handler leaves the signal unblocked, so a
// later fault is caught again rather than ending the process.
void InstallFaultHandlerOnce()
{
    static std::once_flag s_once;
    std::call_once(s_once,
                   []
                   {
                       struct sigaction sa;
                       std::memset(&sa, 0, sizeof(sa));
                       sa.sa_sigaction = OnFault;
                       sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
                       sigemptyset(&sa.sa_mask);
                       sigaction(SIGBUS, &sa, &g_previousBus);
                       sigaction(SIGSEGV, &sa, &g_previousSegv);
                   });
}

} // namespace

bool ShmGuardedRead(const void* begin, size_t size, void (*fn)(void*), void* context)
{
    if (fn == nullptr || t_pGuardedRead != nullptr)
        return false;
    InstallFaultHandlerOnce();
    SGuardedRead guard;
    guard.pBegin = static_cast<const char*>(begin);
    guard.nSize = size;
    // No signal mask is saved or restored: that would be a system call on
    // every read, and the handler blocks nothing (SA_NODEFER).
    if (sigsetjmp(guard.env, 0) != 0)
        return false;
    t_pGuardedRead = &guard;
    fn(context);
    t_pGuardedRead = nullptr;
    return true;
}

} // namespace platform
