#include "http/LocalApiQuery.h"

#include <cstring>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

namespace
{

// How a byte reads in a path, query or fragment. Plain: unreserved, sub-delimiters,
// ':', '@' and '/', of which '&' and '=' also split a query into parameters; '%' must
// start a two-digit escape; '?' is plain except in a path; anything else ends the part.
enum ECharClass : unsigned char
{
    kStop = 0,
    kPlain,
    kAmpersand,
    kEquals,
    kPercent,
    kQuestionMark,
};

struct CCharTables
{
    unsigned char m_nClass[256] = {};         // in a path
    unsigned char m_nFragmentClass[256] = {}; // in a fragment: '?' is plain
    unsigned char m_nQueryClass[256] = {};    // in a query: '?' is plain, '&' and '=' split it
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
        for (int c = 0; c < 256; ++c)
            m_nFragmentClass[c] = m_nQueryClass[c] = m_nClass[c];
        m_nFragmentClass[static_cast<unsigned char>('?')] = kPlain;
        m_nQueryClass[static_cast<unsigned char>('?')] = kPlain;
        m_nQueryClass[static_cast<unsigned char>('&')] = kAmpersand;
        m_nQueryClass[static_cast<unsigned char>('=')] = kEquals;
    }
};
constexpr CCharTables kTables;

inline int Hex(char c)
{
    return kTables.m_nHex[static_cast<unsigned char>(c)];
}

inline bool IsEscape(const char* p)
{
    return Hex(p[1]) >= 0 && Hex(p[2]) >= 0;
}

// The end of the longest run of plain characters and escapes from p, in a path
// (which ends at '?') or in a fragment.
const char* EndOfPart(const char* p, const unsigned char (&classes)[256])
{
    for (;;)
    {
        unsigned char cls;
        while ((cls = classes[static_cast<unsigned char>(*p)]) == kPlain)
            ++p;
        if (cls == kPercent && IsEscape(p))
            p += 3;
        else
            return p;
    }
}

// Whether [key, keyEnd) is the lower-case name, without regard to ASCII case.
bool KeyIs(const char* key, const char* keyEnd, const char* name, size_t nameLength)
{
    if (static_cast<size_t>(keyEnd - key) != nameLength)
        return false;
    for (; key != keyEnd; ++key, ++name)
    {
        unsigned char c = static_cast<unsigned char>(*key);
        if (c >= 'A' && c <= 'Z')
            c |= 0x20;
        if (c != static_cast<unsigned char>(*name))
            return false;
    }
    return true;
}

// The two values wanted, as found in the raw query (the first of each key).
struct SRawParams
{
    const char* m_pURL = nullptr;
    const char* m_pURLEnd = nullptr;
    const char* m_pClient = nullptr;
    const char* m_pClientEnd = nullptr;

    // One "key=value" parameter [arg, end) whose first '=' is at equals (null
    // without one). False when the parameter breaks the query.
    bool Take(const char* arg, const char* equals, const char* end)
    {
        if (equals == nullptr || equals == arg)
            return false;
        if (m_pURL == nullptr && KeyIs(arg, equals, "url", 3))
        {
            m_pURL = equals + 1;
            m_pURLEnd = end;
        }
        else if (m_pClient == nullptr && KeyIs(arg, equals, "clientid", 8))
        {
            m_pClient = equals + 1;
            m_pClientEnd = end;
        }
        return true;
    }
};

// Reads the query from p in one pass: the grammar, the parameters and the escaped-NUL
// check. Returns the end of the query (where '#' or the end must follow), or null when
// the query is refused.
const char* ScanQuery(const char* p, SRawParams& params)
{
    const char* arg = p;
    const char* equals = nullptr;
    for (;;)
    {
        unsigned char cls;
        while ((cls = kTables.m_nQueryClass[static_cast<unsigned char>(*p)]) == kPlain)
            ++p;
        switch (cls)
        {
        case kEquals:
            if (equals == nullptr)
                equals = p;
            ++p;
            break;
        case kAmpersand:
            if (!params.Take(arg, equals, p))
                return nullptr;
            arg = ++p;
            equals = nullptr;
            break;
        case kPercent:
            if (!IsEscape(p) || (p[1] == '0' && p[2] == '0'))
                return nullptr;
            p += 3;
            break;
        default:
            // A trailing '&' leaves an empty last parameter, which is allowed.
            if (arg != p && !params.Take(arg, equals, p))
                return nullptr;
            return p;
        }
    }
}

// The grammar guarantees every '%' in [p, end) starts a two-digit escape. Decoded in
// place: the text never grows.
void DecodeValue(const char* p, const char* end, std::string& out)
{
    out.assign(p, end);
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
    const char* p = EndOfPart(target, kTables.m_nClass);
    if (*p != '?')
        return false;
    SRawParams params;
    p = ScanQuery(p + 1, params);
    if (p == nullptr)
        return false;
    if (*p == '#')
        p = EndOfPart(p + 1, kTables.m_nFragmentClass);
    if (*p != '\0' || params.m_pURL == params.m_pURLEnd || params.m_pClient == params.m_pClientEnd)
        return false;
    DecodeValue(params.m_pURL, params.m_pURLEnd, url);
    DecodeValue(params.m_pClient, params.m_pClientEnd, clientId);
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
