// Windows whole-file reads and replacement with CreateFileW, ReadFile,
// WriteFile, FlushFileBuffers and MoveFileExW, and system error texts from
// FormatMessageW. Paths and texts are UTF-8 (PlatformTextWin.h); a path that
// is not is refused with ERROR_NO_UNICODE_TRANSLATION. Error values are
// GetLastError codes.
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformTextWin.h"

#include <cstdio>
#include <cwchar>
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
    std::wstring widePath;
    if (!Utf8ToWide(path, widePath))
    {
        SetError(pError, GetLastError());
        return false;
    }
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so that it is
    // refused as not a regular file (as on Linux), not with the access error
    // an open without it gives.
    DWORD flags =
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE file =
        CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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
    std::wstring target;
    if (!Utf8ToWide(path, target))
    {
        SetError(pError, GetLastError());
        return false;
    }
    // The temporary file sits beside the target (its name with a suffix), so
    // the move stays on one volume.
    wchar_t temp[64];
    static LONG s_nCounter = 0;
    std::swprintf(temp, sizeof(temp) / sizeof(temp[0]), L".%lu.%ld.tmp",
                  static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<long>(InterlockedIncrement(&s_nCounter)));
    const std::wstring tempPath = target + temp;
    // Anything but a plain file at path (a directory, say) is refused; a
    // symbolic link is replaced, never followed.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    {
        SetError(pError, static_cast<DWORD>(kErrorNotRegularFile));
        return false;
    }
    HANDLE file =
        CreateFileW(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        SetError(pError, GetLastError());
        return false;
    }
    bool ok = WriteAll(file, content.data(), content.size()) && FlushFileBuffers(file);
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(file);
    // A symbolic link at path is replaced, never followed.
    if (ok &&
        !MoveFileExW(tempPath.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        ok = false;
        error = GetLastError();
    }
    if (!ok)
    {
        DeleteFileW(tempPath.c_str());
        SetError(pError, error);
        return false;
    }
    return true;
}

std::string ErrorText(int error)
{
    if (error == kErrorNotRegularFile)
        return "not a regular file";
    // The wide text, in UTF-8 like every other text of the library: the ANSI
    // one would be in the system's code page, which the log does not use.
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string result;
    if (n > 0 && text != nullptr && !WideToUtf8(text, n, result))
        result.clear();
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
