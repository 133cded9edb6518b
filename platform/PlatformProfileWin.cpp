// Windows profile files: GetPrivateProfileStringA and
// WritePrivateProfileStringA. The file is checked before a write as the
// Linux writer checks it (a plain file that can be read whole, or none), so
// a write never goes through a link or into something that is not a file.
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformProfile.h"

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

} // namespace

std::string ReadProfileValue(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& defaultValue, size_t bufferSize, std::string* pError)
{
    if (bufferSize == 0)
        return std::string();
    // The system's reader would follow a link and read whatever is there:
    // the file is checked first, as the Linux reader checks it.
    std::string content;
    int error = 0;
    if (!ReadWholeFile(ProfilePath(path).c_str(), false, content, &error))
    {
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && pError != nullptr)
            *pError = ErrorText(error);
        std::string result = defaultValue;
        if (result.size() > bufferSize - 1)
            result.resize(bufferSize - 1);
        return result;
    }
    const DWORD size = bufferSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(bufferSize);
    std::vector<char> buf(size, '\0');
    DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(), buf.data(), size,
                                       ProfilePath(path).c_str());
    if (n >= size)
        n = size - 1;
    return std::string(buf.data(), n);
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
    if (!WritePrivateProfileStringA(section.c_str(), key.c_str(), written.c_str(), file.c_str()))
    {
        if (pError != nullptr)
            *pError = ErrorText(static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

} // namespace platform
