// Windows tests and the Windows sources of the test helpers: files named by
// UTF-8 paths, opened with the wide functions and the test's own conversion,
// so that a fault in the library's conversion shows instead of being
// repeated.
#pragma once

#include <string>
#include <windows.h>

// The UTF-16 form of a UTF-8 text ("" when it is not UTF-8).
inline std::wstring Wide(const std::string& utf8)
{
    std::wstring out(utf8.size(), L'\0');
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                &out[0], static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The bytes of the file at path, or "<missing>" when it cannot be opened.
inline std::string ReadAllWide(const std::wstring& path)
{
    std::string content;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "<missing>";
    char buf[512];
    DWORD n = 0;
    while (ReadFile(file, buf, sizeof(buf), &n, nullptr) && n > 0)
        content.append(buf, n);
    CloseHandle(file);
    return content;
}
