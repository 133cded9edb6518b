#include "platform/PlatformFilePosix.h"
#include "platform/PlatformSharedMem.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{

namespace
{

// glibc keeps named sections as files here; a name is "/" and a flat file name.
const char kShmDir[] = "/dev/shm";

bool IsSectionName(const char* name)
{
    if (name == nullptr || name[0] != '/' || name[1] == '\0' || std::strchr(name + 1, '/') != nullptr)
        return false;
    return std::strcmp(name, "/.") != 0 && std::strcmp(name, "/..") != 0 && std::strlen(name + 1) <= NAME_MAX;
}

} // namespace

int ShmOpen(const char* name, ShmOpenMode how, unsigned mode, int* pError)
{
    if (!IsSectionName(name))
    {
        if (pError != nullptr)
            *pError = EINVAL;
        return -1;
    }
    int flags = O_RDONLY;
    if (how == SHM_OPEN_READ_WRITE)
        flags = O_RDWR;
    else if (how == SHM_CREATE_READ_WRITE)
        flags = O_RDWR | O_CREAT | O_EXCL;
    // Opened as shm_open would, but through the one open that never waits on
    // what another user planted under the name.
    std::string path = std::string(kShmDir) + name;
    int fd = OpenRegularPath(path.c_str(), flags | O_NOFOLLOW, mode, pError);
    if (fd < 0)
        return -1;
    if (how == SHM_CREATE_READ_WRITE && fchmod(fd, static_cast<mode_t>(mode)) != 0)
    {
        if (pError != nullptr)
            *pError = errno;
        close(fd);
        shm_unlink(name);
        return -1;
    }
    return fd;
}

bool ShmUnlink(const char* name)
{
    return name != nullptr && shm_unlink(name) == 0;
}

namespace
{

bool FillInfo(const struct stat& st, ShmInfo* pInfo)
{
    if (!S_ISREG(st.st_mode))
        return false;
    pInfo->nOwner = static_cast<uint32_t>(st.st_uid);
    pInfo->nMode = static_cast<unsigned>(st.st_mode & 07777);
    pInfo->nSize = static_cast<int64_t>(st.st_size);
    pInfo->nDevice = static_cast<uint64_t>(st.st_dev);
    pInfo->nInode = static_cast<uint64_t>(st.st_ino);
    return true;
}

} // namespace

bool ShmGetInfo(int fd, ShmInfo* pInfo)
{
    struct stat st;
    if (pInfo == nullptr || fstat(fd, &st) != 0)
        return false;
    return FillInfo(st, pInfo);
}

bool ShmGetInfoByName(const char* name, ShmInfo* pInfo)
{
    if (pInfo == nullptr || !IsSectionName(name))
        return false;
    std::string path = std::string(kShmDir) + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return FillInfo(st, pInfo);
}

bool ShmResize(int fd, size_t size)
{
    int rc;
    do
        rc = ftruncate(fd, static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void* ShmMap(int fd, size_t size, bool bWritable)
{
    void* p = mmap(nullptr, size, bWritable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void ShmUnmap(void* p, size_t size)
{
    if (p != nullptr)
        munmap(p, size);
}

void ShmClose(int fd)
{
    if (fd >= 0)
        close(fd);
}

namespace
{

struct flock MakeLock(short type, int64_t offset, int64_t length)
{
    struct flock lk;
    std::memset(&lk, 0, sizeof(lk));
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = static_cast<off_t>(offset);
    lk.l_len = static_cast<off_t>(length);
    lk.l_pid = 0; // required by open-file-description locks
    return lk;
}

} // namespace

bool ShmTryLockExclusive(int fd, int64_t offset, int64_t length)
{
    struct flock lk = MakeLock(F_WRLCK, offset, length);
    return fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

void ShmUnlock(int fd, int64_t offset, int64_t length)
{
    struct flock lk = MakeLock(F_UNLCK, offset, length);
    fcntl(fd, F_OFD_SETLK, &lk);
}

bool ShmRangeLockedByOther(int fd, int64_t offset, int64_t length)
{
    struct flock lk = MakeLock(F_WRLCK, offset, length);
    if (fcntl(fd, F_OFD_GETLK, &lk) != 0)
        return true; // cannot tell: do not hide a value that may be live
    return lk.l_type != F_UNLCK;
}

uint32_t EffectiveUserId()
{
    return static_cast<uint32_t>(geteuid());
}

} // namespace platform
