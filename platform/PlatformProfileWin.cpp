// Windows profile files: GetPrivateProfileStringW and
// WritePrivateProfileStringW, with the path, the names and the values in
// UTF-8 above. The file is checked before a write as the Linux writer checks
// it (a plain file that can be read whole, or none), so a write never goes
// through a link or into something that is not a file.
//
// The file itself stays in the ANSI code page: the system writes a new file
// so (in UTF-16 only a file that begins with a UTF-16 byte-order mark), and
// every reader of host.ini, older ones with the A functions included, reads
// it so. A name or value that this code page cannot hold would be written as
// '?' and never found again, so it is refused before the write.
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformProfile.h"
#include "platform/PlatformTextWin.h"

#include <vector>
#include <windows.h>

namespace platform
{

namespace
{

// The profile functions look for a bare file name in the Windows directory:
// such a name means the current directory here, as on Linux.
std::string ProfilePath(const std::string& path)
{
    if (path.find_first_of("\\/") == std::string::npos)
        return ".\\" + path;
    return path;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// text cut to at most size bytes, at the start of a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t size)
{
    if (text.size() <= size)
        return text;
    size_t end = size;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

const char kNotInCodePage[] = "a name or value has letters that the file's code page cannot hold";

} // namespace

std::string ReadProfileValue(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& defaultValue, size_t bufferSize, std::string* pError)
{
    if (bufferSize == 0)
        return std::string();
    const std::string fallback = CutUtf8(defaultValue, bufferSize - 1);
    // The system's reader would follow a link and read whatever is there:
    // the file is checked first, as the Linux reader checks it.
    std::string content;
    int error = 0;
    if (!ReadWholeFile(ProfilePath(path).c_str(), false, content, &error))
    {
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && pError != nullptr)
            *pError = ErrorText(error);
        return fallback;
    }
    std::wstring widePath;
    std::wstring wideSection;
    std::wstring wideKey;
    std::wstring wideDefault;
    if (!Utf8ToWide(ProfilePath(path), widePath) || !Utf8ToWide(section, wideSection) ||
        !Utf8ToWide(key, wideKey) || !Utf8ToWide(defaultValue, wideDefault))
    {
        if (pError != nullptr)
            *pError = ErrorText(static_cast<int>(GetLastError()));
        return fallback;
    }
    // A UTF-8 text has at least as many bytes as UTF-16 units, so a buffer of
    // bufferSize units holds all that the cut below keeps.
    const DWORD size = bufferSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(bufferSize);
    std::vector<wchar_t> buf(size, L'\0');
    DWORD n = GetPrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideDefault.c_str(), buf.data(),
                                       size, widePath.c_str());
    if (n >= size)
        n = size - 1;
    if (n > 0 && buf[n - 1] >= 0xD800 && buf[n - 1] <= 0xDBFF)
        --n; // cut inside a surrogate pair
    std::string value;
    if (!WideToUtf8(buf.data(), n, value))
        return fallback;
    return CutUtf8(value, bufferSize - 1);
}

bool WriteProfileValue(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& value, std::string* pError)
{
    const std::string file = ProfilePath(path);
    std::string content;
    int error = 0;
    if (!ReadWholeFile(file.c_str(), false, content, &error) && error != ERROR_FILE_NOT_FOUND)
    {
        if (pError != nullptr)
            *pError = ErrorText(error);
        return false;
    }
    // The reader trims the value and drops one pair of enclosing quotes: a
    // value that has either is written inside a pair of its own.
    const bool quote =
        (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) ||
        (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]);
    const std::string written = quote ? "\"" + value + "\"" : value;
    std::wstring widePath;
    std::wstring wideSection;
    std::wstring wideKey;
    std::wstring wideValue;
    if (!Utf8ToWide(file, widePath) || !Utf8ToWide(section, wideSection) || !Utf8ToWide(key, wideKey) ||
        !Utf8ToWide(written, wideValue))
    {
        if (pError != nullptr)
            *pError = ErrorText(static_cast<int>(GetLastError()));
        return false;
    }
    // A file that begins with a UTF-16 byte-order mark the system keeps in
    // UTF-16, which holds every letter.
    const bool utf16 = content.size() >= 2 &&
                       ((content.compare(0, 2, "\xFF\xFE") == 0) || (content.compare(0, 2, "\xFE\xFF") == 0));
    if (!utf16 &&
        (!FitsAnsiCodePage(wideSection) || !FitsAnsiCodePage(wideKey) || !FitsAnsiCodePage(wideValue)))
    {
        if (pError != nullptr)
            *pError = kNotInCodePage;
        return false;
    }
    if (!WritePrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideValue.c_str(),
                                    widePath.c_str()))
    {
        if (pError != nullptr)
            *pError = ErrorText(static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

} // namespace platform
