// The files helper on Windows: folders in the system's temporary folder,
// wide-character calls for UTF-8 paths.
#include "common/TestDir.h"

#include <filesystem>
#include <io.h>
#include <random>
#include <windows.h>
// After windows.h.
#include "common/WinWideFiles.h"

// Does the file helpers' work with std::filesystem and wide Win32 calls, keeping folder paths in
// the forward-slash form that File() extends. The questions about FIFOs, planted links and mode
// bits answer false, and the matching makers fail without touching the disk. A case therefore asks
// the question first and skips itself.
CTestDir::CTestDir()
{
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    // create_directory returns false when the name is already taken, so a collision just draws
    // another number. The loop ends at the first folder really created.
    for (int attempt = 0; attempt < 100 && m_strPath.empty(); ++attempt)
    {
        std::filesystem::path candidate = base / ("kestrum-test-" + std::to_string(seed()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec))
            m_strPath = candidate.generic_string();
    }
    if (m_strPath.empty())
        m_strPath = base.generic_string();
}

CTestDir::~CTestDir()
{
    // With an error_code, a removal that fails, say on a file still open, does not throw out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

bool TestRemoveFile(const std::string& path)
{
    return DeleteFileW(Wide(path).c_str()) || !TestPathExists(path);
}

bool TestPathExists(const std::string& path)
{
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string TestCurrentDirectory()
{
    std::error_code ec;
    return std::filesystem::current_path(ec).generic_string();
}

bool TestChangeDirectory(const std::string& path)
{
    return SetCurrentDirectoryW(Wide(path).c_str()) != 0;
}

bool TestSystemHasFifos()
{
    return false;
}

bool TestMakeFifo(const std::string&)
{
    return false;
}

bool TestIsFifo(const std::string&)
{
    return false;
}

bool TestUsersMayPlantSymlinks()
{
    return false;
}

bool TestMakeSymlink(const std::string&, const std::string&)
{
    return false;
}

bool TestFilesHaveModeBits()
{
    return false;
}

bool TestOthersMayWrite(const std::string&)
{
    return false;
}

bool TestStandardErrorIsOpen()
{
    return _get_osfhandle(2) != -1;
}
