/*
 * Turns text and hiredis replies into checked values, and builds the EVAL commands that write and
 * read one response. Redis addresses, Sentinel answers, hash pages, single values and pushes each
 * have a reader that tests type and shape before using the content and reports a refusal through
 * its result or a message. Replies are borrowed: nothing here frees them or opens a connection.
 * Write stamps tie the rest together: the put script refuses a write older than the one held,
 * ReadRedisWrite returns a value with its stamp, and DecideRedisWrite weighs that stamp against
 * what the instance serves and wrote itself.
 */
#include "RedisValues.h"

#include "ServerLog.h"
#include "platform/PlatformAtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <hiredis/hiredis.h>

namespace
{

// Accepts plain digits within lo..hi, both ends included, and leaves *pOut alone on failure.
// Leading zeros pass, so "0080" gives 80.
bool ParseDecimal(const std::string& text, unsigned long lo, unsigned long hi, unsigned long* pOut)
{
    // strtoul by itself would accept leading blanks and a sign, and would wrap "-1" to a huge
    // number, so anything but digits is turned away first. Ten characters are enough for
    // 2147483647, the largest bound used here.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // strtoul reports overflow through errno and never clears it, so a stale value would reject a
    // good number. Ten digits can overflow where unsigned long has 32 bits, for example
    // 9999999999.
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (errno != 0 || value < lo || value > hi)
        return false;
    *pOut = value;
    return true;
}

// Checks characters and length only; nothing is resolved, and a dotted IPv4 address passes as a
// name. Colons fail, which keeps IPv6 addresses out of Sentinel replies too. The leading '-' or
// '.' is refused separately because both are allowed further in.
bool IsHostName(const std::string& host)
{
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.')
        return false;
    return std::all_of(host.begin(), host.end(),
                       [](char c)
                       {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.';
                       });
}

// Builds the string from the reply's length instead of stopping at a terminator, so zero bytes
// inside a value survive and RedisUrlProblem and RedisResponseProblem can find them. The reply
// itself must not be null.
std::string ReplyText(const redisReply* pReply)
{
    return std::string(pReply->str != nullptr ? pReply->str : "", pReply->len);
}

// The wording completes sentences such as "the reply is ...". The default also serves
// ReadRedisHash, which passes -1 for a null element.
const char* TypeName(int type)
{
    switch (type)
    {
    case REDIS_REPLY_STRING:
        return "a string";
    case REDIS_REPLY_ARRAY:
        return "an array";
    case REDIS_REPLY_INTEGER:
        return "an integer";
    case REDIS_REPLY_NIL:
        return "nil";
    case REDIS_REPLY_STATUS:
        return "a status";
    case REDIS_REPLY_ERROR:
        return "an error";
    default:
        return "an unknown reply";
    }
}

} // namespace

namespace
{

// Used for the user and the master's name. It admits ':' but no space, '/', ',' or '@', so a name
// cannot be confused with the separators of an address or with the space-separated words of a
// switch message.
bool IsNameWord(const std::string& word)
{
    return !word.empty() && word.size() <= 128 &&
           std::all_of(word.begin(), word.end(),
                       [](char c)
                       {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
                       });
}

// "HOST[:PORT]".
bool ParseEndpoint(std::string text, uint16_t defaultPort, CRedisEndpoint* pOut, std::string* pError)
{
    // Tested before the search for a colon; otherwise "[::1]:6379" would be split at its first
    // colon and blamed on the port.
    if (!text.empty() && text[0] == '[')
    {
        *pError = "IPv6 addresses are not supported; give a host name or a dotted IPv4 address";
        return false;
    }
    CRedisEndpoint endpoint;
    endpoint.m_wPort = defaultPort;
    // Splits at the first colon, so "a:1:2" leaves "1:2" as the port and fails. "a:" fails as
    // well, since an empty port is not a number; leaving out the colon is what selects the default
    // port.
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos)
    {
        unsigned long port = 0;
        if (!ParseDecimal(text.substr(colon + 1), 1, 65535, &port))
        {
            *pError = "the port must be a number from 1 to 65535";
            return false;
        }
        endpoint.m_wPort = static_cast<uint16_t>(port);
        text.erase(colon);
    }
    if (!IsHostName(text))
    {
        *pError = "the host must be a name or a dotted IPv4 address";
        return false;
    }
    endpoint.m_strHost = text;
    *pOut = endpoint;
    return true;
}

bool ParseDb(const std::string& text, unsigned* pOut, std::string* pError)
{
    unsigned long db = 0;
    if (!text.empty() && !ParseDecimal(text, 0, 2147483647, &db))
    {
        *pError = "the database after / must be a number from 0 to 2147483647";
        return false;
    }
    *pOut = static_cast<unsigned>(db);
    return true;
}

} // namespace

bool ParseRedisAddress(const std::string& text, CRedisAddress* pOut, std::string* pError)
{
    static const std::string kScheme = "redis://";
    static const std::string kSentinelScheme = "redis+sentinel://";
    const bool sentinel = text.compare(0, kSentinelScheme.size(), kSentinelScheme) == 0;
    if (!sentinel && text.compare(0, kScheme.size(), kScheme) != 0)
    {
        *pError = text.compare(0, 9, "rediss://") == 0
                      ? "TLS (rediss://) is not supported; reach Redis through a TLS tunnel"
                      : "the address must start with redis:// or redis+sentinel://";
        return false;
    }
    std::string rest = text.substr(sentinel ? kSentinelScheme.size() : kScheme.size());
    CRedisAddress address;
    const std::size_t at = rest.find('@');
    if (at != std::string::npos)
    {
        const std::string user = rest.substr(0, at);
        // Must come before the IsNameWord test, which allows ':' and would take "user:secret" as
        // one user name. The message does not repeat the text, so the password is not echoed.
        if (user.find(':') != std::string::npos)
        {
            *pError = "passwords are never taken from the address (other users can read a command line); "
                      "give it in KESTRUM_REDIS_PASSWORD or --redis-password-file";
            return false;
        }
        if (!IsNameWord(user))
        {
            *pError = "the user before @ must be letters, digits, '-', '_' or '.'";
            return false;
        }
        address.m_strUser = user;
        rest.erase(0, at + 1);
    }
    // The path is cut off before the endpoints are parsed. In the plain form all of it must be the
    // database number, so "/0/1" is refused; the Sentinel form splits it once more below.
    const std::size_t slash = rest.find('/');
    std::string path = slash != std::string::npos ? rest.substr(slash + 1) : std::string();
    if (slash != std::string::npos)
        rest.erase(slash);
    if (!sentinel)
    {
        CRedisEndpoint endpoint;
        if (!ParseDb(path, &address.m_nDb, pError) || !ParseEndpoint(rest, 6379, &endpoint, pError))
            return false;
        address.m_strHost = endpoint.m_strHost;
        address.m_wPort = endpoint.m_wPort;
        *pOut = address;
        return true;
    }
    std::size_t begin = 0;
    for (;;)
    {
        // Each pass takes the text up to the next comma, or to the end when there is none. An
        // empty piece from "a,,b", a trailing comma or a missing list reaches ParseEndpoint as an
        // empty host and fails, so success means at least one Sentinel.
        const std::size_t comma = rest.find(',', begin);
        CRedisEndpoint endpoint;
        if (!ParseEndpoint(rest.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin),
                           26379, &endpoint, pError))
            return false;
        address.m_vecSentinels.push_back(endpoint);
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    // The path is MASTER[/DB] here. The database has to be cut off first, since IsNameWord refuses
    // '/'.
    const std::size_t dbSlash = path.find('/');
    if (dbSlash != std::string::npos)
    {
        if (!ParseDb(path.substr(dbSlash + 1), &address.m_nDb, pError))
            return false;
        path.erase(dbSlash);
    }
    if (!IsNameWord(path))
    {
        *pError =
            "the master's name must follow the Sentinels: redis+sentinel://HOST:PORT[,HOST:PORT...]/MASTER";
        return false;
    }
    address.m_strMaster = path;
    // The address names no port for the master itself; the ports given belong to the Sentinels.
    // ReadSentinelMaster and ReadSwitchMaster are what yield the master's endpoint.
    address.m_wPort = 0;
    *pOut = address;
    return true;
}

std::string RedisEndpointText(const CRedisEndpoint& endpoint)
{
    return endpoint.m_strHost + ":" + std::to_string(endpoint.m_wPort);
}

// Gives a form for people to read, not one that ParseRedisAddress accepts: the scheme and the user
// are left out, and database 0 is not shown. Examples are "host:6379/2" and "main/2 (Sentinels
// a:26379,b:26380)".
std::string RedisAddressText(const CRedisAddress& address)
{
    std::string text;
    if (address.IsSentinel())
    {
        text = address.m_strMaster;
        if (address.m_nDb != 0)
            text += "/" + std::to_string(address.m_nDb);
        text += " (Sentinels ";
        for (std::size_t i = 0; i < address.m_vecSentinels.size(); ++i)
            text += (i == 0 ? "" : ",") + RedisEndpointText(address.m_vecSentinels[i]);
        return text + ")";
    }
    text = address.m_strHost + ":" + std::to_string(address.m_wPort);
    if (address.m_nDb != 0)
        text += "/" + std::to_string(address.m_nDb);
    return text;
}

// A file path takes precedence: once it is given, envValue is not consulted, even if reading
// fails. Without a path, a null or empty envValue succeeds with an empty password, whereas an
// empty file is an error.
bool LoadRedisPassword(const std::string& path, const char* envValue, std::string* pPassword,
                       std::string* pError)
{
    if (path.empty())
    {
        *pPassword = envValue != nullptr ? envValue : "";
        return true;
    }
    std::string content;
    int error = 0;
    if (!platform::ReadWholeFile(path.c_str(), true, content, &error))
    {
        *pError = "cannot read the Redis password file " + path + ": " + platform::ErrorText(error);
        return false;
    }
    // Drops a single final line feed, as editors add one. Other white space, a carriage return
    // included, stays part of the password.
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    if (content.empty())
    {
        *pError = "the Redis password file " + path + " is empty";
        return false;
    }
    *pPassword = std::move(content);
    return true;
}

// Expects an array of two strings, host and port, and takes nil to mean an unknown master. *pOut
// changes only on success; on failure *pWhy holds the reason, phrased to follow a mention of the
// Sentinel.
bool ReadSentinelMaster(const redisReply* pReply, CRedisEndpoint* pOut, std::string* pWhy)
{
    if (pReply == nullptr)
    {
        *pWhy = "no reply";
        return false;
    }
    if (pReply->type == REDIS_REPLY_NIL)
    {
        *pWhy = "it knows no master of that name";
        return false;
    }
    if (pReply->type == REDIS_REPLY_ERROR)
    {
        *pWhy = "it answered " + Printable(ReplyText(pReply));
        return false;
    }
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements != 2 || pReply->element[0] == nullptr ||
        pReply->element[1] == nullptr || pReply->element[0]->type != REDIS_REPLY_STRING ||
        pReply->element[1]->type != REDIS_REPLY_STRING)
    {
        *pWhy = std::string("the reply is ") + TypeName(pReply->type) + ", not a host and a port";
        return false;
    }
    const std::string host = ReplyText(pReply->element[0]);
    unsigned long port = 0;
    // The port arrives as a string, so it goes through the same range check as a typed one. Host
    // and port come from the network, hence Printable around both in the message.
    if (!IsHostName(host) || !ParseDecimal(ReplyText(pReply->element[1]), 1, 65535, &port))
    {
        *pWhy = "it named \"" + Printable(host) + "\" port \"" + Printable(ReplyText(pReply->element[1])) +
                "\", not an IPv4 address or name and a port";
        return false;
    }
    pOut->m_strHost = host;
    pOut->m_wPort = static_cast<uint16_t>(port);
    return true;
}

bool ReadSwitchMaster(const std::string& payload, const std::string& master, CRedisEndpoint* pOut)
{
    std::vector<std::string> words;
    std::size_t begin = 0;
    // The bound includes payload.size() so that a trailing space yields an empty last word. That
    // word, like one from a double space, raises the count above five and makes the payload fail
    // instead of being quietly tolerated.
    while (begin <= payload.size())
    {
        const std::size_t space = payload.find(' ', begin);
        words.push_back(
            payload.substr(begin, space == std::string::npos ? std::string::npos : space - begin));
        if (space == std::string::npos)
            break;
        begin = space + 1;
    }
    unsigned long port = 0;
    if (words.size() != 5 || words[0] != master || !IsHostName(words[3]) ||
        !ParseDecimal(words[4], 1, 65535, &port))
        return false;
    pOut->m_strHost = words[3];
    pOut->m_wPort = static_cast<uint16_t>(port);
    return true;
}

// Looks only at the first element of the array, the role's name, and ignores what follows. *pRole
// is filled whatever the result, with the role or with the reason none could be read, so the
// caller can report it.
bool ReadRoleIsMaster(const redisReply* pReply, std::string* pRole)
{
    if (pReply == nullptr)
    {
        *pRole = "no reply";
        return false;
    }
    if (pReply->type == REDIS_REPLY_ERROR)
    {
        *pRole = "an error: " + Printable(ReplyText(pReply));
        return false;
    }
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements == 0 || pReply->element[0] == nullptr ||
        pReply->element[0]->type != REDIS_REPLY_STRING)
    {
        *pRole = std::string("the reply is ") + TypeName(pReply->type);
        return false;
    }
    *pRole = Printable(ReplyText(pReply->element[0]));
    return *pRole == "master";
}

// Needs the error text as Redis sent it, because the codes are matched at the very start. Text
// with words in front, such as the "Redis answered ..." of ReadRedisValue, would never match.
bool IsRedisAuthError(const std::string& error)
{
    for (const char* prefix : {"WRONGPASS", "NOAUTH", "NOPERM"})
        if (error.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    // Redis before 6, and any Redis asked with a password it does not have;
    // and a command of a script (the writer's put, the read of one URL) that
    // the user may not run, or whose key or channel it may not use.
    return error.compare(0, 4, "ERR ") == 0 &&
           (error.find("invalid password") != std::string::npos ||
            error.find("without any password configured") != std::string::npos ||
            error.find("invalid username-password") != std::string::npos ||
            error.find("The user executing the script can't") != std::string::npos);
}

// Returns an empty string for a usable URL, otherwise a phrase that callers put into their own
// message. A URL of exactly nMax bytes is still accepted.
std::string RedisUrlProblem(const std::string& url, std::size_t nMax)
{
    if (url.empty())
        return "an empty URL";
    if (url.size() > nMax)
        return "a URL of " + std::to_string(url.size()) + " bytes, over " + std::to_string(nMax);
    if (url[0] == '#')
        return "a URL starting with #, which the response file takes for a comment";
    // The explicit length 4 is needed: built from the literal alone, the set would end at the zero
    // byte and that byte would go unnoticed.
    if (url.find_first_of(std::string("\t\n\r\0", 4)) != std::string::npos)
        return "a URL holding a tab, line feed, carriage return or zero byte";
    return std::string();
}

std::string RedisResponseProblem(const std::string& text, std::size_t nMax)
{
    if (text.size() > nMax)
        return "a response of " + std::to_string(text.size()) + " bytes, over the " + std::to_string(nMax) +
               " that one push holds";
    if (text.find('\0') != std::string::npos)
        return "a response holding a zero byte, which a client cannot return";
    return std::string();
}

// Reads a flat array of alternating fields and values. A wrong overall shape fails the whole read,
// while a bad entry is noted in m_vecProblems and the rest still loads, so m_bOk can be true
// alongside problems. An empty array is a good, empty hash. If a field occurs twice, the later
// usable value replaces the earlier one.
CRedisHashRead ReadRedisHash(const redisReply* pReply, std::size_t nMax)
{
    CRedisHashRead read;
    if (pReply == nullptr)
    {
        read.m_strError = "no reply";
        return read;
    }
    if (pReply->type == REDIS_REPLY_ERROR)
    {
        read.m_strError = Printable(ReplyText(pReply));
        return read;
    }
    if (pReply->type != REDIS_REPLY_ARRAY || pReply->elements % 2 != 0)
    {
        read.m_strError = std::string("the reply is ") + TypeName(pReply->type) + ", not a hash";
        return read;
    }
    read.m_bOk = true;
    for (std::size_t i = 0; i + 1 < pReply->elements; i += 2)
    {
        const redisReply* pField = pReply->element[i];
        const redisReply* pValue = pReply->element[i + 1];
        if (pField == nullptr || pField->type != REDIS_REPLY_STRING)
        {
            // Counts pairs from 1, not array elements: the field at index 4 is reported as field
            // 3.
            read.m_vecProblems.push_back("field " + std::to_string(i / 2 + 1) + " is " +
                                         TypeName(pField != nullptr ? pField->type : -1) + "; skipped");
            continue;
        }
        const std::string url = ReplyText(pField);
        std::string problem = RedisUrlProblem(url, nMax);
        if (!problem.empty())
        {
            read.m_vecProblems.push_back("\"" + Printable(url) + "\": " + problem + "; skipped");
            continue;
        }
        std::string text;
        if (ReadRedisValue(pValue, nMax, &text, &problem) != ERedisValue::Text)
        {
            // The URL is valid but its value is not usable. Recording it separately lets the
            // caller tell it from a URL that Redis does not hold; entries skipped above have no
            // usable URL to record.
            read.m_setRefused.insert(url);
            read.m_vecProblems.push_back("\"" + Printable(url) + "\": " + problem);
            continue;
        }
        read.m_mapEntries[url] = std::move(text);
    }
    return read;
}

// Expects a two-element array: a cursor and the flat list of fields and values that ReadRedisHash
// reads. The cursor stays text, so its size does not matter, and Redis ends a scan with "0".
CRedisScanPage ReadRedisScanPage(const redisReply* pReply, std::size_t nMax)
{
    CRedisScanPage page;
    if (pReply == nullptr || pReply->type != REDIS_REPLY_ARRAY)
    {
        page.m_read = ReadRedisHash(pReply, nMax); // no reply, the error, or the type named
        return page;
    }
    // With any other element count both pointers stay null, and the test below refuses the page
    // without touching missing elements.
    const redisReply* pCursor = pReply->elements == 2 ? pReply->element[0] : nullptr;
    const redisReply* pEntries = pReply->elements == 2 ? pReply->element[1] : nullptr;
    const std::string cursor =
        pCursor != nullptr && pCursor->type == REDIS_REPLY_STRING ? ReplyText(pCursor) : "";
    if (cursor.empty() ||
        !std::all_of(cursor.begin(), cursor.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pEntries == nullptr || pEntries->type != REDIS_REPLY_ARRAY)
    {
        page.m_read.m_strError = "the reply is not a page of a hash";
        return page;
    }
    // Set before the entries are read, so a cursor can accompany a failed m_read, for instance
    // when the entry count is odd. Check m_read.m_bOk before going on with the scan.
    page.m_strCursor = cursor;
    page.m_read = ReadRedisHash(pEntries, nMax);
    return page;
}

std::string WriteStampText(const CWriteStamp& stamp)
{
    return std::to_string(stamp.m_nMs) + " " + stamp.m_strWriter;
}

// Reverses WriteStampText: "12 alpha" gives time 12 and writer "alpha". Only the first space
// separates, so the writer may contain spaces or be empty. *pOut is untouched on failure.
bool ParseWriteStamp(const std::string& text, CWriteStamp* pOut)
{
    const std::size_t space = text.find(' ');
    // At most 15 digits, so the largest time is 999999999999999. The sum below cannot overflow,
    // and the put script can hold the same number exactly in a double.
    if (space == std::string::npos || space == 0 || space > 15)
        return false;
    unsigned long long ms = 0;
    for (std::size_t i = 0; i < space; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        ms = ms * 10 + static_cast<unsigned>(text[i] - '0');
    }
    pOut->m_nMs = static_cast<int64_t>(ms);
    pOut->m_strWriter = text.substr(space + 1);
    return true;
}

namespace
{

// KEYS: the hash, the stamps; ARGV: URL, stamp time, writer, channel, what
// ("response", "removal" or "stamp") and the response. The held stamp is
// compared as CWriteStamp compares: by time, then by the writer's name byte by
// byte (Lua's own string order follows the locale). Up to 15 digits, so a
// double holds the time exactly.
const char kPutScript[] = R"(local held = redis.call('HGET', KEYS[2], ARGV[1])
if held then
  local ms, writer = string.match(held, '^(%d+) (.*)$')
  if ms then
    local t, mine = tonumber(ms), tonumber(ARGV[2])
    local newer = t > mine
    if t == mine then
      newer = #writer > #ARGV[3]
      for i = 1, math.min(#writer, #ARGV[3]) do
        local x, y = string.byte(writer, i), string.byte(ARGV[3], i)
        if x ~= y then
          newer = x > y
          break
        end
      end
    end
    if newer then return 0 end
  end
end
redis.call('HSET', KEYS[2], ARGV[1], ARGV[2] .. ' ' .. ARGV[3])
if ARGV[5] == 'stamp' then return 1 end
if ARGV[5] == 'response' then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[6])
else
  redis.call('HDEL', KEYS[1], ARGV[1])
end
redis.call('PUBLISH', ARGV[4], ARGV[1])
return 1
)";

// KEYS: the hash, the stamps; ARGV: URL. Lua's false stands for nil in the reply.
const char kReadScript[] =
    "return {redis.call('HGET', KEYS[1], ARGV[1]), redis.call('HGET', KEYS[2], ARGV[1])}";

} // namespace

// The order is fixed by kPutScript: "2" announces two keys, then ARGV[1] to ARGV[5] are URL, time,
// writer, channel and kind, with the response as ARGV[6]. Redis runs a script as one step, so no
// other write can slip between the stamp check and the change. The script answers 0 if the held
// stamp is newer; an equal stamp is written again and answers 1. pText matters only for a
// Response.
std::vector<std::string> RedisPutCommand(const std::string& url, ERedisPut put, const std::string* pText,
                                         const CWriteStamp& stamp)
{
    // Indexed by the value of ERedisPut, so the order here must follow the enum. The script
    // compares these exact words and treats any other than "stamp" and "response" as a removal.
    static const char* const kWhat[] = {"response", "removal", "stamp"};
    std::vector<std::string> command = {"EVAL",
                                        kPutScript,
                                        "2",
                                        redis_keys::kResponses,
                                        redis_keys::kStamps,
                                        url,
                                        std::to_string(stamp.m_nMs),
                                        stamp.m_strWriter,
                                        redis_keys::kChanges,
                                        kWhat[static_cast<int>(put)]};
    if (put == ERedisPut::Response && pText != nullptr)
        command.push_back(*pText);
    return command;
}

// Fetches response and stamp in one script, so both belong to the same moment; two separate
// commands could straddle a write. ReadRedisWrite reads the reply.
std::vector<std::string> RedisReadCommand(const std::string& url)
{
    return {"EVAL", kReadScript, "2", redis_keys::kResponses, redis_keys::kStamps, url};
}

// Reads the reply to RedisReadCommand. The two halves are independent: an absent value can still
// carry a stamp, which is how a removal looks after the put script has run.
CRedisWrite ReadRedisWrite(const redisReply* pReply, std::size_t nMax)
{
    CRedisWrite write;
    if (pReply == nullptr || pReply->type != REDIS_REPLY_ARRAY || pReply->elements != 2)
    {
        // An error (the script cannot run, a key of the wrong type) or another reply.
        write.m_value = ReadRedisValue(pReply, nMax, &write.m_strText, &write.m_strProblem);
        // ReadRedisValue would report a bare nil as Absent and a bare string as Text, but neither
        // is a valid answer to the script, so both become Refused. An error keeps the message it
        // already has.
        if (write.m_value != ERedisValue::Refused)
        {
            write.m_value = ERedisValue::Refused;
            write.m_strProblem = "the reply is not a response and its stamp";
        }
        return write;
    }
    write.m_value = ReadRedisValue(pReply->element[0], nMax, &write.m_strText, &write.m_strProblem);
    const redisReply* pStamp = pReply->element[1];
    // The result is deliberately not tested: with no stamp, or one that does not parse, m_stamp
    // keeps its initial value and the response still counts.
    if (pStamp != nullptr && pStamp->type == REDIS_REPLY_STRING)
        ParseWriteStamp(ReplyText(pStamp), &write.m_stamp);
    return write;
}

// Equal content settles the matter before any stamp is compared. Otherwise the stamp from Redis is
// set against the newer of pServed and pOwn, either of which may be null. With Redis at 5, served
// 7 and own 9 the result is PutOwn; with own 6 it is Keep; with Redis at 7, served 7 and own 6 it
// is Take.
ERedisTake DecideRedisWrite(const CWriteStamp& redis, const CWriteStamp* pServed, const CWriteStamp* pOwn,
                            bool bSameAsOwn)
{
    if (pOwn != nullptr && bSameAsOwn)
        return ERedisTake::SameAsOwn;
    // The newest write this instance knows of: what it serves, or its own.
    CWriteStamp best = pServed != nullptr ? *pServed : CWriteStamp();
    if (pOwn != nullptr && best < *pOwn)
        best = *pOwn;
    // A tie goes to Redis, because only a strictly older stamp is turned down.
    if (!(redis < best))
        return ERedisTake::Take;
    // Redis is behind here. Our own write is put again only if it is the newest known; if the
    // served one is newer, putting ours would bring back an older response.
    return pOwn != nullptr && *pOwn == best ? ERedisTake::PutOwn : ERedisTake::Keep;
}

// *pText is written only for Text. *pProblem is set for Refused, emptied for Text and left
// untouched for Absent, so the return value must be looked at first. An empty string is a valid
// response, distinct from nil.
ERedisValue ReadRedisValue(const redisReply* pReply, std::size_t nMax, std::string* pText,
                           std::string* pProblem)
{
    if (pReply == nullptr)
    {
        *pProblem = "no reply";
        return ERedisValue::Refused;
    }
    if (pReply->type == REDIS_REPLY_NIL)
        return ERedisValue::Absent;
    if (pReply->type == REDIS_REPLY_ERROR)
    {
        *pProblem = "Redis answered " + Printable(ReplyText(pReply));
        return ERedisValue::Refused;
    }
    if (pReply->type != REDIS_REPLY_STRING)
    {
        *pProblem = std::string("the value is ") + TypeName(pReply->type) + ", not a string";
        return ERedisValue::Refused;
    }
    std::string text = ReplyText(pReply);
    *pProblem = RedisResponseProblem(text, nMax);
    if (!pProblem->empty())
        return ERedisValue::Refused;
    *pText = std::move(text);
    return ERedisValue::Text;
}

// A push is an array of kind, channel and a last element. The last must be a string for "message"
// but is not checked for "subscribe", where Redis sends a count. The channel is not examined.
// *pPayload holds the message, or a description for Other, and is left alone for Subscribed.
ERedisPush ReadRedisPush(const redisReply* pReply, std::string* pPayload)
{
    if (pReply == nullptr)
    {
        *pPayload = "no reply";
        return ERedisPush::Other;
    }
    if (pReply->type == REDIS_REPLY_ARRAY && pReply->elements == 3 && pReply->element[0] != nullptr &&
        pReply->element[0]->type == REDIS_REPLY_STRING)
    {
        const std::string kind = ReplyText(pReply->element[0]);
        const redisReply* pLast = pReply->element[2];
        if (kind == "subscribe")
            return ERedisPush::Subscribed;
        if (kind == "message" && pLast != nullptr && pLast->type == REDIS_REPLY_STRING)
        {
            *pPayload = ReplyText(pLast);
            return ERedisPush::Message;
        }
        *pPayload = "a \"" + Printable(kind) + "\" push";
        return ERedisPush::Other;
    }
    *pPayload = pReply->type == REDIS_REPLY_ERROR ? "Redis answered " + Printable(ReplyText(pReply))
                                                  : std::string(TypeName(pReply->type));
    return ERedisPush::Other;
}

// Returns the current delay and doubles the next one up to m_nMaxMs. Starting at 500 with a
// maximum of 5000 gives 500, 1000, 2000, 4000, 5000, 5000. The lower bound of 1 keeps a start of 0
// from staying at 0 for good.
int64_t CRedisBackoff::NextDelayMs()
{
    const int64_t delay = m_nNextMs;
    m_nNextMs = std::min(m_nMaxMs, std::max<int64_t>(1, m_nNextMs * 2));
    return delay;
}

// Nine tenths of the refresh period in milliseconds, so 10 seconds gives 9000. The floor of 500
// takes effect only for 0, as 1 second already gives 900. Widening before the multiplication
// avoids 32-bit overflow, which would begin above 4772185 seconds.
int64_t FetchLeaseMs(uint32_t nRefreshSec)
{
    return std::max<int64_t>(500, int64_t(nRefreshSec) * 900);
}

// Three refresh periods plus one minute, so 10 seconds gives 90000 and 0 still gives 60000. For
// the same period this is always longer than FetchLeaseMs.
int64_t FetchedExpiryMs(uint32_t nRefreshSec)
{
    return int64_t(nRefreshSec) * 3000 + 60000;
}
