// Linux profile files: a small reader of the Windows ini format and a
// whole-file rewrite that replaces the file atomically, keeping every other
// line as it was.
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformProfile.h"

#include <cerrno>
#include <cstddef>
#include <vector>

namespace platform
{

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

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// One line of the file as the profile functions see it.
struct ParsedLine
{
    enum Kind
    {
        Other, // blank or comment
        Section,
        Key
    } kind = Other;
    std::string strName;    // section or key name, trimmed
    std::string strValue;   // key value, trimmed, quotes removed
    bool bHasValue = false; // the line has a '=': a key line without one names a key but gives no value
};

ParsedLine ParseLine(std::string line)
{
    ParsedLine parsed;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::string text = Trim(line);
    if (text.empty() || text[0] == ';')
        return parsed;
    if (text[0] == '[')
    {
        size_t close = text.find(']');
        parsed.kind = ParsedLine::Section;
        parsed.strName = Trim(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        return parsed;
    }
    parsed.kind = ParsedLine::Key;
    size_t eq = text.find('=');
    if (eq == std::string::npos)
    {
        parsed.strName = text;
        return parsed;
    }
    parsed.strName = Trim(text.substr(0, eq));
    parsed.bHasValue = true;
    std::string value = Trim(text.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    parsed.strValue = value;
    return parsed;
}

// The lines of text, each without its '\n' (a '\r' before it is kept).
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

} // namespace

std::string ReadProfileValue(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& defaultValue, size_t bufferSize, std::string* pError)
{
    if (bufferSize == 0)
        return std::string();
    std::string result = defaultValue;
    std::string content;
    int error = 0;
    const bool read = ReadWholeFile(path.c_str(), false, content, &error);
    if (!read && error != ENOENT && pError != nullptr)
        *pError = ErrorText(error);
    if (read)
    {
        bool inSection = false;
        for (const std::string& line : SplitLines(content))
        {
            ParsedLine parsed = ParseLine(line);
            if (parsed.kind == ParsedLine::Section)
            {
                if (inSection)
                    break; // only the first section of that name counts
                inSection = EqualNoCase(parsed.strName, section);
            }
            else if (inSection && parsed.kind == ParsedLine::Key && EqualNoCase(parsed.strName, key))
            {
                // As GetPrivateProfileString reads it: a key without '=' has
                // no value, so the default stands.
                if (parsed.bHasValue)
                    result = parsed.strValue;
                break;
            }
        }
    }
    if (result.size() > bufferSize - 1)
        result.resize(bufferSize - 1);
    return result;
}

bool WriteProfileValue(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& value, std::string* pError)
{
    std::string content;
    int error = 0;
    if (!ReadWholeFile(path.c_str(), false, content, &error))
    {
        if (error != ENOENT)
        {
            if (pError != nullptr)
                *pError = ErrorText(error);
            return false;
        }
        content.clear();
    }

    std::vector<std::string> lines = SplitLines(content);
    bool crlf = !lines.empty() && !lines[0].empty() && lines[0].back() == '\r';
    // The reader trims the value and drops one pair of enclosing quotes: a value
    // that has either is written inside a pair of its own, so it reads back whole.
    const bool quote = Trim(value) != value || (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
                                                value.back() == value[0]);
    std::string keyLine = key + "=" + (quote ? "\"" + value + "\"" : value) + (crlf ? "\r" : "");

    size_t sectionAt = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
    {
        ParsedLine parsed = ParseLine(lines[i]);
        if (parsed.kind == ParsedLine::Section && EqualNoCase(parsed.strName, section))
        {
            sectionAt = i;
            break;
        }
    }

    if (sectionAt == lines.size())
    {
        lines.push_back("[" + section + "]" + (crlf ? "\r" : ""));
        lines.push_back(keyLine);
    }
    else
    {
        size_t lastContent = sectionAt; // last non-blank line of the section
        size_t keyAt = lines.size();
        for (size_t i = sectionAt + 1; i < lines.size(); ++i)
        {
            ParsedLine parsed = ParseLine(lines[i]);
            if (parsed.kind == ParsedLine::Section)
                break;
            if (parsed.kind == ParsedLine::Key && EqualNoCase(parsed.strName, key))
            {
                keyAt = i;
                break;
            }
            std::string trimmed = lines[i];
            if (!trimmed.empty() && trimmed.back() == '\r')
                trimmed.pop_back();
            if (!Trim(trimmed).empty())
                lastContent = i;
        }
        if (keyAt != lines.size())
            lines[keyAt] = keyLine;
        else
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastContent + 1), keyLine);
    }

    std::string out;
    for (const std::string& line : lines)
    {
        out += line;
        out += '\n';
    }
    if (!ReplaceFileAtomically(path.c_str(), out, &error))
    {
        if (pError != nullptr)
            *pError = ErrorText(error);
        return false;
    }
    return true;
}

} // namespace platform
