// The files helper on Linux.
#include "common/TestDir.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Wraps each helper around direct POSIX calls and reports failure through the returned bool or an
// empty string, leaving the caller to act on it. Existence and FIFO checks use lstat and so look
// at a link itself, while the mode-bit check uses stat and follows the link. The capability
// questions answer true, so cases that ask them first go on to run here.
CTestDir::CTestDir()
{
    char pattern[] = "/tmp/kestrum-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    m_strPath = made ? made : "/tmp";
}

CTestDir::~CTestDir()
{
    std::system(("rm -rf '" + m_strPath + "'").c_str());
}

bool TestRemoveFile(const std::string& path)
{
    // A file that was already absent counts as removed: unlink fails, but the path check then
    // finds nothing.
    return unlink(path.c_str()) == 0 || !TestPathExists(path);
}

bool TestPathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string TestCurrentDirectory()
{
    char cwd[4096];
    return getcwd(cwd, sizeof(cwd)) ? std::string(cwd) : std::string();
}

bool TestChangeDirectory(const std::string& path)
{
    return chdir(path.c_str()) == 0;
}

bool TestSystemHasFifos()
{
    return true;
}

bool TestMakeFifo(const std::string& path)
{
    return mkfifo(path.c_str(), 0666) == 0;
}

bool TestIsFifo(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool TestUsersMayPlantSymlinks()
{
    return true;
}

bool TestMakeSymlink(const std::string& target, const std::string& link)
{
    return symlink(target.c_str(), link.c_str()) == 0;
}

bool TestFilesHaveModeBits()
{
    return true;
}

bool TestOthersMayWrite(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

bool TestStandardErrorIsOpen()
{
    return fcntl(2, F_GETFD) != -1;
}
