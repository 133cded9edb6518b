/*
 * Puts each open by path through OpenRegularPath, which yields a blocking descriptor on a regular
 * file or -1. The readability test and the append build on it and close that descriptor
 * themselves. The other functions only ask /proc or cut path text.
 */
#include "platform/PlatformFile.h"
#include "platform/PlatformFilePosix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform
{

namespace
{

void SetError(int* pError, int value)
{
    if (pError != nullptr)
        *pError = value;
}

} // namespace

int OpenRegularPath(const char* path, int flags, unsigned mode, int* pError)
{
    int fd;
    // A signal can interrupt the open before it has done anything, so EINTR means try again.
    do
        fd = open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        // A FIFO without a reader (opened for writing), a socket or a device
        // without a driver; a directory opened for writing.
        SetError(pError, errno == ENXIO || errno == EISDIR ? kErrorNotRegularFile : errno);
        return -1;
    }
    struct stat st;
    // Asks about the open descriptor, not the path, so a file swapped in at the path meanwhile
    // cannot pass for the one opened.
    if (fstat(fd, &st) != 0)
    {
        // Saved first, since close may overwrite errno.
        int error = errno;
        close(fd);
        SetError(pError, error);
        return -1;
    }
    if (!S_ISREG(st.st_mode))
    {
        close(fd);
        SetError(pError, kErrorNotRegularFile);
        return -1;
    }
    int status = fcntl(fd, F_GETFL);
    // Clears this one flag and writes the rest back, so O_APPEND stays in force for AppendToFile.
    if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
    {
        int error = errno;
        close(fd);
        SetError(pError, error);
        return -1;
    }
    return fd;
}

bool FileIsReadable(const char* path)
{
    int fd = OpenRegularPath(path, O_RDONLY, 0, nullptr);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool AppendToFile(const char* path, const char* data, size_t len)
{
    int fd = OpenRegularPath(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644, nullptr);
    if (fd < 0)
        return false;
    bool ok = true;
    // A write may take only part: 60 of 100 bytes leaves data 60 further on and len at 40.
    while (len > 0)
    {
        ssize_t n = write(fd, data, len);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

std::string ExecutablePath()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    // readlink adds no terminator, so the count sets the length.
    return std::string(buf, static_cast<size_t>(n));
}

const char kPathSeparator = '/';

bool EndsWithPathSeparator(const std::string& path)
{
    return !path.empty() && path.back() == '/';
}

std::string DirectoryOfPath(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // "/a/b" gives "/a/", and "b" gives "".
    return path.substr(0, slash + 1);
}

} // namespace platform
