/*
 * Reads and writes single values of a profile file through the platform layer and turns its error
 * texts into debug log lines. A read returns what the platform layer gave, even after an error was
 * logged. A write first passes the names and the value through a check, and a refused one returns
 * false before the file is touched.
 */
#include "support/ProfileFile.h"

#include "platform/PlatformProfile.h"
#include "support/DebugLog.h"

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool HasAny(const std::string& text, const char* chars)
{
    // The explicit count takes in the terminator: 4 for "=\r\n".
    return text.find_first_of(chars, 0, std::char_traits<char>::length(chars) + 1) != std::string::npos;
}

bool ReadsBack(const std::string& section, const std::string& key, const std::string& value)
{
    // The character lists end in the terminating NUL, so NUL is refused too.
    if (section.empty() || Trim(section) != section || HasAny(section, "]\r\n"))
        return false;
    // A key must stay one plain name on its line. Key "a=b" with value "c" would give "a=b=c",
    // which reads as key "a"; a leading "[" or ";" would look like a section header or a comment.
    if (key.empty() || Trim(key) != key || HasAny(key, "=\r\n") || key[0] == '[' || key[0] == ';')
        return false;
    // A line break would end the value early and turn its rest into a line of its own.
    if (HasAny(value, "\r\n"))
        return false;
    return true;
}

} // namespace

std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              const std::string& defaultValue, size_t bufferSize)
{
    std::string error;
    std::string value = platform::ReadProfileValue(path, section, key, defaultValue, bufferSize, &error);
    if (!error.empty())
        DebugLog("Profile file %s not read: %s\n", path.c_str(), error.c_str());
    return value;
}

bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value)
{
    if (!ReadsBack(section, key, value))
    {
        DebugLog("Profile file %s not written: a name or value would not read back as given\n", path.c_str());
        return false;
    }
    std::string error;
    if (!platform::WriteProfileValue(path, section, key, value, &error))
    {
        DebugLog("Profile file %s not written: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}
