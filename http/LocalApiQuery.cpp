#include "http/LocalApiQuery.h"

#include <cstring>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

namespace
{

bool IsHexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(unsigned char c)
{
    if (c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Characters that stand for themselves in a path, query or fragment: unreserved,
// sub-delimiters, ':', '@' and '/'. '%' (an escape) and '?' are handled by the caller.
struct CPathChars
{
    bool m_bAllowed[256] = {};
    constexpr CPathChars()
    {
        for (int c = 'a'; c <= 'z'; ++c)
            m_bAllowed[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c)
            m_bAllowed[c] = true;
        for (int c = '0'; c <= '9'; ++c)
            m_bAllowed[c] = true;
        const char others[] = "-._~!$&'()*+,;=:@/";
        for (const char* p = others; *p != '\0'; ++p)
            m_bAllowed[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr CPathChars kPathChars;

// The end of the longest run of path characters and escapes from p; '?' belongs to the
// run in a query or fragment, not in a path.
const char* EndOfPart(const char* p, bool allowQuestionMark)
{
    for (;;)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (kPathChars.m_bAllowed[c] || (c == '?' && allowQuestionMark))
            ++p;
        else if (c == '%' && IsHexDigit(static_cast<unsigned char>(p[1])) &&
                 IsHexDigit(static_cast<unsigned char>(p[2])))
            p += 3;
        else
            return p;
    }
}

bool KeyIs(const char* key, const char* keyEnd, const char* name)
{
    for (; key != keyEnd; ++key, ++name)
    {
        unsigned char c = static_cast<unsigned char>(*key);
        if (c >= 'A' && c <= 'Z')
            c |= 0x20;
        if (*name == '\0' || c != static_cast<unsigned char>(*name))
            return false;
    }
    return *name == '\0';
}

// The grammar guarantees every '%' in [p, end) starts a two-digit escape.
void DecodeValue(const char* p, const char* end, std::string& out)
{
    out.resize(static_cast<size_t>(end - p));
    char* o = &out[0];
    while (p != end)
    {
        const char c = *p;
        if (c == '%')
        {
            *o++ = static_cast<char>(HexValue(static_cast<unsigned char>(p[1])) * 16 +
                                     HexValue(static_cast<unsigned char>(p[2])));
            p += 3;
            continue;
        }
        *o++ = c == '+' ? ' ' : c;
        ++p;
    }
    out.resize(static_cast<size_t>(o - &out[0]));
}

bool HasEscapedNul(const char* query, const char* queryEnd)
{
    for (const char* p = query; queryEnd - p >= 3; ++p)
        if (p[0] == '%' && p[1] == '0' && p[2] == '0')
            return true;
    return false;
}

bool ReadOriginForm(const char* target, std::string& url, std::string& clientId)
{
    const char* p = EndOfPart(target, false);
    const char* query = nullptr;
    const char* queryEnd = nullptr;
    if (*p == '?')
    {
        query = p + 1;
        p = queryEnd = EndOfPart(query, true);
    }
    if (*p == '#')
        p = EndOfPart(p + 1, true);
    if (*p != '\0' || query == nullptr)
        return false;

    const char* urlValue = nullptr;
    const char* urlEnd = nullptr;
    const char* clientValue = nullptr;
    const char* clientEnd = nullptr;
    for (const char* arg = query; arg < queryEnd;)
    {
        const char* argEnd = static_cast<const char*>(std::memchr(arg, '&', queryEnd - arg));
        if (argEnd == nullptr)
            argEnd = queryEnd;
        const char* equals = static_cast<const char*>(std::memchr(arg, '=', argEnd - arg));
        if (equals == nullptr || equals == arg)
            return false;
        if (urlValue == nullptr && KeyIs(arg, equals, "url"))
        {
            urlValue = equals + 1;
            urlEnd = argEnd;
        }
        else if (clientValue == nullptr && KeyIs(arg, equals, "clientid"))
        {
            clientValue = equals + 1;
            clientEnd = argEnd;
        }
        arg = argEnd + 1;
    }
    if (urlValue == nullptr || urlValue == urlEnd || clientValue == nullptr || clientValue == clientEnd ||
        HasEscapedNul(query, queryEnd))
        return false;
    DecodeValue(urlValue, urlEnd, url);
    DecodeValue(clientValue, clientEnd, clientId);
    return true;
}

} // namespace

bool ReadLocalApiParams(const char* target, std::string& url, std::string& clientId)
{
    url.clear();
    clientId.clear();
    if (target == nullptr)
        return false;
    // "//" would start an authority, and anything else a scheme or a relative reference.
    if (target[0] != '/' || target[1] == '/')
        return ReadLocalApiParamsWithLibevent(target, url, clientId);
    if (ReadOriginForm(target, url, clientId))
        return true;
    url.clear();
    clientId.clear();
    return false;
}

bool ReadLocalApiParamsWithLibevent(const char* target, std::string& url, std::string& clientId)
{
    url.clear();
    clientId.clear();
    if (target == nullptr)
        return false;
    // A target that breaks the grammar, or a parameter without "=", leaves the list empty.
    evkeyvalq params;
    evhttp_parse_query(target, &params);
    const char* urlValue = evhttp_find_header(&params, "url");
    const char* clientValue = evhttp_find_header(&params, "clientid");
    bool usable = urlValue != nullptr && *urlValue != '\0' && clientValue != nullptr && *clientValue != '\0';
    if (usable)
    {
        const char* query = std::strchr(target, '?');
        const char* queryEnd = query != nullptr ? std::strchr(query, '#') : nullptr;
        if (query != nullptr)
            usable = !HasEscapedNul(query, queryEnd != nullptr ? queryEnd : query + std::strlen(query));
    }
    if (usable)
    {
        url = urlValue;
        clientId = clientValue;
    }
    evhttp_clear_headers(&params);
    return usable;
}
