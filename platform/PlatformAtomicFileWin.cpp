// Windows whole-file reads and replacement with CreateFileA, ReadFile,
// WriteFile, FlushFileBuffers and MoveFileExA, and system error texts from
// FormatMessageA. Error values are GetLastError codes.
#include "platform/PlatformAtomicFile.h"

#include <cstdio>
#include <string>
#include <windows.h>

namespace platform
{

namespace
{

void SetError(int* pError, DWORD value)
{
    if (pError != nullptr)
        *pError = static_cast<int>(value);
}

// A plain file on a disk: not a directory, not a reparse point (a symbolic
// link or junction opened as itself), not a device or pipe.
bool IsRegularFile(HANDLE file)
{
    if (GetFileType(file) != FILE_TYPE_DISK)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool WriteAll(HANDLE file, const char* data, size_t len)
{
    while (len > 0)
    {
        const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        len -= written;
    }
    return true;
}

} // namespace

bool ReadWholeFile(const char* path, bool followLinks, std::string& out, int* pError)
{
    out.clear();
    if (path == nullptr)
    {
        SetError(pError, ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        SetError(pError, GetLastError());
        return false;
    }
    if (!IsRegularFile(file))
    {
        CloseHandle(file);
        SetError(pError, static_cast<DWORD>(kErrorNotRegularFile));
        return false;
    }
    char buf[4096];
    for (;;)
    {
        DWORD n = 0;
        if (!ReadFile(file, buf, sizeof(buf), &n, nullptr))
        {
            SetError(pError, GetLastError());
            CloseHandle(file);
            out.clear();
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, n);
    }
    CloseHandle(file);
    return true;
}

bool ReplaceFileAtomically(const char* path, const std::string& content, int* pError)
{
    if (path == nullptr || path[0] == '\0')
    {
        SetError(pError, ERROR_INVALID_PARAMETER);
        return false;
    }
    // The temporary file sits beside the target, so the move stays on one volume.
    char temp[64];
    static LONG s_nCounter = 0;
    std::snprintf(temp, sizeof(temp), ".%lu.%ld.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<long>(InterlockedIncrement(&s_nCounter)));
    std::string target(path);
    size_t slash = target.find_last_of("\\/");
    std::string tempPath = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                           (slash == std::string::npos ? target : target.substr(slash + 1)) + temp;
    // Anything but a plain file at path (a directory, say) is refused; a
    // symbolic link is replaced, never followed.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    {
        SetError(pError, static_cast<DWORD>(kErrorNotRegularFile));
        return false;
    }
    HANDLE file =
        CreateFileA(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        SetError(pError, GetLastError());
        return false;
    }
    bool ok = WriteAll(file, content.data(), content.size()) && FlushFileBuffers(file);
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(file);
    // A symbolic link at path is replaced, never followed.
    if (ok && !MoveFileExA(tempPath.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        ok = false;
        error = GetLastError();
    }
    if (!ok)
    {
        DeleteFileA(tempPath.c_str());
        SetError(pError, error);
        return false;
    }
    return true;
}

std::string ErrorText(int error)
{
    if (error == kErrorNotRegularFile)
        return "not a regular file";
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result;
    if (n > 0 && text != nullptr)
        result.assign(text, n);
    if (text != nullptr)
        LocalFree(text);
    while (!result.empty() &&
           (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' || result.back() == '.'))
        result.pop_back();
    // Not every code has a text (DNS codes under wine, for one): the number
    // then stands in for it.
    if (result.empty())
    {
        char number[32];
        std::snprintf(number, sizeof(number), "error %lu",
                      static_cast<unsigned long>(static_cast<DWORD>(error)));
        result = number;
    }
    return result;
}

} // namespace platform
