#include "http/LocalApiQuery.h"

#include <cstring>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

namespace
{

// How a byte reads in a path, query or fragment. Plain: unreserved, sub-delimiters,
// ':', '@' and '/'; '%' must start a two-digit escape; '?' is plain except in a path.
enum ECharClass : unsigned char
{
    kStop = 0,
    kPlain,
    kPercent,
    kQuestionMark,
};

struct CCharTables
{
    unsigned char m_nClass[256] = {};
    signed char m_nHex[256] = {};
    constexpr CCharTables()
    {
        for (int c = 0; c < 256; ++c)
            m_nHex[c] = -1;
        for (int c = '0'; c <= '9'; ++c)
            m_nHex[c] = static_cast<signed char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c)
            m_nHex[c] = m_nHex[c - 'a' + 'A'] = static_cast<signed char>(c - 'a' + 10);
        for (int c = 'a'; c <= 'z'; ++c)
            m_nClass[c] = m_nClass[c - 'a' + 'A'] = kPlain;
        for (int c = '0'; c <= '9'; ++c)
            m_nClass[c] = kPlain;
        const char others[] = "-._~!$&'()*+,;=:@/";
        for (const char* p = others; *p != '\0'; ++p)
            m_nClass[static_cast<unsigned char>(*p)] = kPlain;
        m_nClass[static_cast<unsigned char>('%')] = kPercent;
        m_nClass[static_cast<unsigned char>('?')] = kQuestionMark;
    }
};
constexpr CCharTables kTables;

inline int Hex(char c)
{
    return kTables.m_nHex[static_cast<unsigned char>(c)];
}

// The end of the longest run of plain characters and escapes from p ('?' included in a
// query or fragment). Sets escapedNul when the run holds "%00".
const char* EndOfPart(const char* p, bool allowQuestionMark, bool& escapedNul)
{
    for (;;)
    {
        unsigned char cls;
        while ((cls = kTables.m_nClass[static_cast<unsigned char>(*p)]) == kPlain)
            ++p;
        if (cls == kPercent && Hex(p[1]) >= 0 && Hex(p[2]) >= 0)
        {
            escapedNul = escapedNul || (p[1] == '0' && p[2] == '0');
            p += 3;
        }
        else if (cls == kQuestionMark && allowQuestionMark)
            ++p;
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

// The grammar guarantees every '%' in [p, end) starts a two-digit escape. Decoded in
// place: the text never grows.
void DecodeValue(const char* p, const char* end, std::string& out)
{
    out.assign(p, end);
    if (std::memchr(p, '%', static_cast<size_t>(end - p)) == nullptr &&
        std::memchr(p, '+', static_cast<size_t>(end - p)) == nullptr)
        return;
    char* o = &out[0];
    const char* in = o;
    const char* const inEnd = o + out.size();
    while (in != inEnd)
    {
        const char c = *in;
        if (c == '%')
        {
            *o++ = static_cast<char>(Hex(in[1]) * 16 + Hex(in[2]));
            in += 3;
            continue;
        }
        *o++ = c == '+' ? ' ' : c;
        ++in;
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
    bool pathNul = false;
    bool escapedNul = false;
    const char* p = EndOfPart(target, false, pathNul);
    const char* query = nullptr;
    const char* queryEnd = nullptr;
    if (*p == '?')
    {
        query = p + 1;
        p = queryEnd = EndOfPart(query, true, escapedNul);
    }
    if (*p == '#')
        p = EndOfPart(p + 1, true, pathNul);
    if (*p != '\0' || query == nullptr || escapedNul)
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
    if (urlValue == nullptr || urlValue == urlEnd || clientValue == nullptr || clientValue == clientEnd)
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
