/*
 * Reads whole files and replaces them through a temporary file renamed into place. Replacement
 * keeps a fixed order: check the target, create the temporary, write, set the mode, flush, close,
 * rename, then flush the directory. Once the temporary exists, a failure up to the rename removes
 * it and reports the first errno.
 */
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFilePosix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform
{

namespace
{

void SetError(int* pError, int value)
{
    if (pError != nullptr)
        *pError = value;
}

bool WriteAll(int fd, const char* data, size_t len)
{
    // write may take fewer bytes than asked, so the loop advances by what was taken; on failure
    // errno is left for the caller.
    while (len > 0)
    {
        ssize_t n = write(fd, data, len);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool ReadWholeFile(const char* path, bool followLinks, std::string& out, int* pError)
{
    out.clear();
    int fd = OpenRegularPath(path, followLinks ? O_RDONLY : O_RDONLY | O_NOFOLLOW, 0, pError);
    if (fd < 0)
        return false;
    char buf[4096];
    for (;;)
    {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            SetError(pError, errno);
            close(fd);
            out.clear();
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool ReplaceFileAtomically(const char* path, const std::string& content, int* pError)
{
    std::string target(path);
    size_t slash = target.rfind('/');
    // "conf/a.txt" splits into "conf/" and "a.txt"; a bare "a.txt" gets ".", which the directory
    // flush needs.
    std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // An empty path, or one ending in a slash, names no file.
    if (base.empty())
    {
        SetError(pError, EISDIR);
        return false;
    }

    mode_t mode = 0644;
    struct stat st;
    // lstat examines a link itself, so a link passes and keeps the 0644 default rather than
    // lending its own mode bits.
    if (lstat(path, &st) == 0)
    {
        if (S_ISREG(st.st_mode))
        {
            mode = st.st_mode & 07777;
        }
        else if (!S_ISLNK(st.st_mode))
        {
            SetError(pError, kErrorNotRegularFile);
            return false;
        }
    }

    // The target's own directory keeps the rename within one file system; "conf/a.txt" gives
    // "conf/.a.txt.XXXXXX".
    std::string pattern = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
    {
        SetError(pError, errno);
        return false;
    }
    // mkostemp creates the file as 0600, so the mode is set explicitly. Flushing before the rename
    // keeps the new name from reaching the disk ahead of its data.
    bool ok = WriteAll(fd, content.data(), content.size()) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // Saved now because close and unlink can overwrite errno.
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (ok && rename(temp.data(), path) != 0)
    {
        ok = false;
        error = errno;
    }
    if (!ok)
    {
        unlink(temp.data());
        SetError(pError, error);
        return false;
    }
    // Make the rename itself durable.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The replacement is already in place, so failing to open or flush the directory does not
    // change the result.
    if (dirFd >= 0)
    {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

std::string ErrorText(int error)
{
    if (error == kErrorNotRegularFile)
        return "not a regular file";
    char buf[256] = {};
    // The GNU strerror_r returns the text, which may not be buf.
    const char* text = strerror_r(error, buf, sizeof(buf));
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace platform
