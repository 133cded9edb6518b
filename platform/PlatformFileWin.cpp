// Windows file services: CreateFileW and WriteFile for the marker test and
// the log's appends, GetModuleFileNameW for the host executable's path. Paths
// are UTF-8 here (PlatformTextWin.h); one that is not is refused.
#include "platform/PlatformFile.h"
#include "platform/PlatformTextWin.h"

#include <vector>
#include <windows.h>

namespace platform
{

namespace
{

bool IsRegularFile(HANDLE file)
{
    if (GetFileType(file) != FILE_TYPE_DISK)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

} // namespace

const char kPathSeparator = '\\';

bool FileIsReadable(const char* path)
{
    std::wstring widePath;
    if (!Utf8ToWide(path, widePath))
        return false;
    // A directory fails here (no backup semantics asked for), so a folder of
    // the marker's name, which ordinary users may make in C:\, switches nothing on.
    HANDLE file =
        CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool regular = IsRegularFile(file);
    CloseHandle(file);
    return regular;
}

bool AppendToFile(const char* path, const char* data, size_t len)
{
    std::wstring widePath;
    if (len > 0xFFFFFFFFu || !Utf8ToWide(path, widePath))
        return false;
    // FILE_APPEND_DATA alone: every write goes to the end in one piece, so
    // lines of all threads and processes stay whole. The reparse point itself
    // is opened, and refused below, so a symbolic link is not followed.
    HANDLE file = CreateFileW(widePath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = IsRegularFile(file);
    DWORD written = 0;
    if (ok)
        ok = WriteFile(file, data, static_cast<DWORD>(len), &written, nullptr) && written == len;
    CloseHandle(file);
    return ok;
}

std::string ExecutablePath()
{
    // A buffer that is too small is filled to the brim without a terminator:
    // grow until the path fits with room to spare. Long paths ("\\?\" and
    // beyond MAX_PATH) go up to 32,767 characters.
    std::vector<wchar_t> buf(MAX_PATH);
    for (int i = 0; i < 8; ++i)
    {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::string();
        if (n < buf.size())
        {
            std::string path;
            if (!WideToUtf8(buf.data(), n, path))
                return std::string(); // a name with a lone surrogate has no UTF-8 form
            return path;
        }
        buf.resize(buf.size() * 2);
    }
    return std::string();
}

bool EndsWithPathSeparator(const std::string& path)
{
    return !path.empty() && (path.back() == '\\' || path.back() == '/');
}

std::string DirectoryOfPath(const std::string& path)
{
    size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash + 1);
}

} // namespace platform
