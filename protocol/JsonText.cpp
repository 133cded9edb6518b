#include "protocol/JsonText.h"

namespace
{

// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0.
size_t Utf8SequenceLength(const unsigned char* p, size_t n)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
    {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    }
    else
        return 0;
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return len;
}

// FastWriter's quoted form of a well-formed string, quotes included.
std::string QuoteValid(const char* text, size_t len)
{
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    return writer.write(Json::Value(text, text + len));
}

// Printable ASCII other than the quote and the backslash: the writer copies
// such a string between its quotes unchanged.
bool NeedsNoEscape(const char* text, size_t len)
{
    for (size_t i = 0; i < len; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// How a byte outside well-formed UTF-8 is written.
enum InvalidBytes
{
    INVALID_Raw,          // as it is: the wire's JSON keeps its bytes
    INVALID_Latin1Escape, // as "\u00XX", the Latin-1 character of that byte
};

void AppendInvalidByte(std::string& out, char byte, InvalidBytes invalid)
{
    if (invalid == INVALID_Raw)
    {
        out += byte;
        return;
    }
    // Lower-case hexadecimal digits, as the writer's own "\u" escapes.
    static const char kHex[] = "0123456789abcdef";
    const unsigned char c = static_cast<unsigned char>(byte);
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

void AppendQuoted(std::string& out, const char* text, size_t len, InvalidBytes invalid)
{
    if (NeedsNoEscape(text, len))
    {
        out += '"';
        out.append(text, len);
        out += '"';
        return;
    }
    if (IsValidUtf8(text, len))
    {
        out += QuoteValid(text, len);
        return;
    }
    // Well-formed runs as the writer escapes them, the other bytes one by one.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    out += '"';
    size_t runStart = 0, i = 0;
    auto flushRun = [&](size_t end)
    {
        if (end > runStart)
        {
            const std::string quoted = QuoteValid(text + runStart, end - runStart);
            out.append(quoted, 1, quoted.size() - 2);
        }
    };
    while (i < len)
    {
        const size_t seq = Utf8SequenceLength(p + i, len - i);
        if (seq > 0)
        {
            i += seq;
            continue;
        }
        flushRun(i);
        AppendInvalidByte(out, text[i], invalid);
        runStart = ++i;
    }
    flushRun(len);
    out += '"';
}

void AppendValue(std::string& out, const Json::Value& value, InvalidBytes invalid)
{
    switch (value.type())
    {
    case Json::nullValue:
        out += "null";
        break;
    case Json::stringValue:
    {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end))
            AppendQuoted(out, begin, static_cast<size_t>(end - begin), invalid);
        break;
    }
    case Json::arrayValue:
    {
        // Walked with an iterator: indexing looks each element up afresh.
        // An index the array holds no element for is written as null.
        out += '[';
        const Json::ArrayIndex size = value.size();
        Json::ArrayIndex i = 0;
        for (auto it = value.begin(), end = value.end(); it != end; ++it, ++i)
        {
            for (; i < it.index(); ++i)
                out += i > 0 ? ",null" : "null";
            if (i > 0)
                out += ',';
            AppendValue(out, *it, invalid);
        }
        for (; i < size; ++i)
            out += i > 0 ? ",null" : "null";
        out += ']';
        break;
    }
    case Json::objectValue:
    {
        // Members in the writer's order: the object's own (byte) order.
        out += '{';
        bool first = true;
        for (auto it = value.begin(), end = value.end(); it != end; ++it)
        {
            if (!first)
                out += ',';
            first = false;
            const char* nameEnd = nullptr;
            const char* name = it.memberName(&nameEnd);
            if (name != nullptr)
                AppendQuoted(out, name, static_cast<size_t>(nameEnd - name), invalid);
            else
                AppendQuoted(out, "", 0, invalid);
            out += ':';
            AppendValue(out, *it, invalid);
        }
        out += '}';
        break;
    }
    default:
    {
        // Numbers and booleans: exactly the writer's text.
        Json::FastWriter writer;
        writer.omitEndingLineFeed();
        out += writer.write(value);
        break;
    }
    }
}

} // namespace

bool IsValidUtf8(const char* text, size_t len)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < len)
    {
        const size_t seq = Utf8SequenceLength(p + i, len - i);
        if (seq == 0)
            return false;
        i += seq;
    }
    return true;
}

std::string WriteCompactJson(const Json::Value& value)
{
    std::string out;
    AppendValue(out, value, INVALID_Raw);
    out += '\n';
    return out;
}

std::string WriteCompactUtf8Json(const Json::Value& value)
{
    std::string out;
    AppendValue(out, value, INVALID_Latin1Escape);
    out += '\n';
    return out;
}

size_t CompactJsonLength(const Json::Value& value)
{
    std::string out;
    AppendValue(out, value, INVALID_Raw);
    return out.size();
}
