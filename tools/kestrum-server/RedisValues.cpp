/*
 * Turns addresses, URLs and write stamps into Redis text and commands, and turns hiredis replies
 * back into checked values. Readers only look at the reply they are given: a bad entry becomes a
 * problem text instead of ending the whole read, and freeing the reply is left to the caller. Each
 * write carries a stamp of time and writer, which a Lua script compares inside Redis and
 * DecideRedisWrite compares here, so both sides must order stamps alike. A write through
 * RedisPutCommand comes back through RedisReadCommand and ReadRedisWrite, whose stamp then feeds
 * DecideRedisWrite.
 */
#include "RedisValues.h"

#include "ServerLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <hiredis/hiredis.h>

namespace
{

// Sets *pOut only on success. Leading zeros count towards the ten characters, so "0080" gives 80
// while an eleven-character zero-padded number is refused.
bool ParseDecimal(const std::string& text, unsigned long lo, unsigned long hi, unsigned long* pOut)
{
    // The digit test comes first because strtoul itself would skip leading blanks and accept a
    // sign, turning "-1" into a huge value.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Ten digits can exceed a 32-bit unsigned long, for example 9999999999. strtoul reports that
    // only through errno, which it never resets on success, hence the clearing beforehand.
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (errno != 0 || value < lo || value > hi)
        return false;
    *pOut = value;
    return true;
}

// Checks length and characters only, which is why a dotted IPv4 address passes too. No name is
// looked up here.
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

// Takes the length from the reply rather than stopping at the first zero byte, so the checks for
// zero bytes further down can still see them.
std::string ReplyText(const redisReply* pReply)
{
    return std::string(pReply->str != nullptr ? pReply->str : "", pReply->len);
}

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
    // Callers pass -1 for a null element, which ends up here.
    default:
        return "an unknown reply";
    }
}

} // namespace

bool ParseRedisAddress(const std::string& text, CRedisAddress* pOut, std::string* pError)
{
    static const std::string kScheme = "redis://";
    if (text.compare(0, kScheme.size(), kScheme) != 0)
    {
        *pError = text.compare(0, 9, "rediss://") == 0 ? "TLS (rediss://) is not supported"
                                                       : "the address must start with redis://";
        return false;
    }
    std::string rest = text.substr(kScheme.size());
    // Must precede the search for a colon, since the one between user name and password would
    // otherwise be reported as a bad port.
    if (rest.find('@') != std::string::npos)
    {
        *pError = "user names and passwords are not supported";
        return false;
    }
    // IPv6 addresses contain colons as well, so they are also caught before the port is split off.
    if (!rest.empty() && rest[0] == '[')
    {
        *pError = "IPv6 addresses are not supported; give a host name or a dotted IPv4 address";
        return false;
    }
    CRedisAddress address;
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos)
    {
        unsigned long db = 0;
        const std::string dbText = rest.substr(slash + 1);
        // A bare trailing slash is allowed and means database 0.
        if (!dbText.empty() && !ParseDecimal(dbText, 0, 2147483647, &db))
        {
            *pError = "the database after / must be a number from 0 to 2147483647";
            return false;
        }
        address.m_nDb = static_cast<unsigned>(db);
        rest.erase(slash);
    }
    // Without a colon the port keeps the default that CRedisAddress gives it.
    const std::size_t colon = rest.find(':');
    if (colon != std::string::npos)
    {
        unsigned long port = 0;
        if (!ParseDecimal(rest.substr(colon + 1), 1, 65535, &port))
        {
            *pError = "the port must be a number from 1 to 65535";
            return false;
        }
        address.m_wPort = static_cast<uint16_t>(port);
        rest.erase(colon);
    }
    if (!IsHostName(rest))
    {
        *pError = "the host must be a name or a dotted IPv4 address";
        return false;
    }
    address.m_strHost = rest;
    *pOut = address;
    return true;
}

std::string RedisAddressText(const CRedisAddress& address)
{
    std::string text = address.m_strHost + ":" + std::to_string(address.m_wPort);
    if (address.m_nDb != 0)
        text += "/" + std::to_string(address.m_nDb);
    return text;
}

// Returns an empty string when the URL is acceptable, otherwise a phrase that callers put into a
// longer message.
std::string RedisUrlProblem(const std::string& url, std::size_t nMax)
{
    if (url.empty())
        return "an empty URL";
    if (url.size() > nMax)
        return "a URL of " + std::to_string(url.size()) + " bytes, over " + std::to_string(nMax);
    if (url[0] == '#')
        return "a URL starting with #, which the response file takes for a comment";
    // The explicit length 4 keeps the zero byte in the search set; built from the bare literal,
    // the string would end before it.
    if (url.find_first_of(std::string("\t\n\r\0", 4)) != std::string::npos)
        return "a URL holding a tab, line feed, carriage return or zero byte";
    return std::string();
}

// An empty result means the text is usable. A text of exactly nMax bytes still passes, and so does
// an empty one.
std::string RedisResponseProblem(const std::string& text, std::size_t nMax)
{
    if (text.size() > nMax)
        return "a response of " + std::to_string(text.size()) + " bytes, over the " + std::to_string(nMax) +
               " that one push holds";
    if (text.find('\0') != std::string::npos)
        return "a response holding a zero byte, which a client cannot return";
    return std::string();
}

// Expects a flat array of alternating fields and values. nMax limits each URL and each value
// separately, not their sum. m_bOk says that the reply had the shape of a hash; single entries may
// still have been dropped, with the reason in m_vecProblems.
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
            // Counts pairs from one: the field at element 4 is reported as field 3.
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
            // The URL is good but its value is not, so it is recorded as refused; a caller can
            // thus tell it from a URL the hash does not hold.
            read.m_setRefused.insert(url);
            read.m_vecProblems.push_back("\"" + Printable(url) + "\": " + problem);
            continue;
        }
        read.m_mapEntries[url] = std::move(text);
    }
    return read;
}

// A page is a two-element array: the cursor for the next call, then the flat field and value list
// that ReadRedisHash understands. Redis ends a scan with cursor "0".
CRedisScanPage ReadRedisScanPage(const redisReply* pReply, std::size_t nMax)
{
    CRedisScanPage page;
    if (pReply == nullptr || pReply->type != REDIS_REPLY_ARRAY)
    {
        page.m_read = ReadRedisHash(pReply, nMax); // no reply, the error, or the type named
        return page;
    }
    const redisReply* pCursor = pReply->elements == 2 ? pReply->element[0] : nullptr;
    const redisReply* pEntries = pReply->elements == 2 ? pReply->element[1] : nullptr;
    const std::string cursor =
        pCursor != nullptr && pCursor->type == REDIS_REPLY_STRING ? ReplyText(pCursor) : "";
    // The cursor stays text because Redis sends it as an unsigned 64-bit number and it only has to
    // be handed back. Requiring digits rejects any other two-element reply.
    if (cursor.empty() ||
        !std::all_of(cursor.begin(), cursor.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pEntries == nullptr || pEntries->type != REDIS_REPLY_ARRAY)
    {
        page.m_read.m_strError = "the reply is not a page of a hash";
        return page;
    }
    page.m_strCursor = cursor;
    page.m_read = ReadRedisHash(pEntries, nMax);
    return page;
}

// Must give the same form as the put script stores, time, one space, writer, because
// ParseWriteStamp reads both.
std::string WriteStampText(const CWriteStamp& stamp)
{
    return std::to_string(stamp.m_nMs) + " " + stamp.m_strWriter;
}

// Splits at the first space, so "1500 node a" gives time 1500 and writer "node a"; an empty writer
// is accepted. *pOut is unchanged on failure.
bool ParseWriteStamp(const std::string& text, CWriteStamp* pOut)
{
    const std::size_t space = text.find(' ');
    // At most 15 digits keeps the sum below far from overflow and within what a Lua number holds
    // exactly.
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

// The order of the arguments is fixed by the KEYS and ARGV positions in kPutScript. The script
// answers 0 when the held stamp is newer, changing nothing, and 1 otherwise. An equal stamp is not
// newer, so repeating a write applies it again. With held "1500 b", a write stamped 1500 by "a"
// loses. A "stamp" write stores the stamp alone and publishes nothing.
std::vector<std::string> RedisPutCommand(const std::string& url, ERedisPut put, const std::string* pText,
                                         const CWriteStamp& stamp)
{
    // Indexed by the numeric value of ERedisPut, so the order here must follow that of the
    // enumerators.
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
    // This becomes ARGV[6], which the script reads only for "response"; pText must therefore be
    // set for that kind.
    if (put == ERedisPut::Response && pText != nullptr)
        command.push_back(*pText);
    return command;
}

// One script fetches both values because Redis runs a script as a unit. With two separate HGET
// calls, a write in between could pair an old response with a new stamp.
std::vector<std::string> RedisReadCommand(const std::string& url)
{
    return {"EVAL", kReadScript, "2", redis_keys::kResponses, redis_keys::kStamps, url};
}

CRedisWrite ReadRedisWrite(const redisReply* pReply, std::size_t nMax)
{
    CRedisWrite write;
    if (pReply == nullptr || pReply->type != REDIS_REPLY_ARRAY || pReply->elements != 2)
    {
        // An error (the script cannot run, a key of the wrong type) or another reply.
        write.m_value = ReadRedisValue(pReply, nMax, &write.m_strText, &write.m_strProblem);
        // A lone string or nil is a valid value to ReadRedisValue but not a valid answer to the
        // read script, so it is turned into a refusal as well.
        if (write.m_value != ERedisValue::Refused)
        {
            write.m_value = ERedisValue::Refused;
            write.m_strProblem = "the reply is not a response and its stamp";
        }
        return write;
    }
    write.m_value = ReadRedisValue(pReply->element[0], nMax, &write.m_strText, &write.m_strProblem);
    // The stamp is read even if the value is absent, since a removal deletes the response but
    // leaves its stamp. A missing or malformed stamp leaves m_stamp at its default.
    const redisReply* pStamp = pReply->element[1];
    if (pStamp != nullptr && pStamp->type == REDIS_REPLY_STRING)
        ParseWriteStamp(ReplyText(pStamp), &write.m_stamp);
    return write;
}

// pServed and pOwn may each be null. Say Redis holds time 1000: with 1200 served and an own write
// at 1500 the result is PutOwn, but with 1500 served and an own write at 1200 it is Keep.
ERedisTake DecideRedisWrite(const CWriteStamp& redis, const CWriteStamp* pServed, const CWriteStamp* pOwn,
                            bool bSameAsOwn)
{
    // Equal content settles the matter before any stamp is compared.
    if (pOwn != nullptr && bSameAsOwn)
        return ERedisTake::SameAsOwn;
    // The newest write this instance knows of: what it serves, or its own.
    CWriteStamp best = pServed != nullptr ? *pServed : CWriteStamp();
    if (pOwn != nullptr && best < *pOwn)
        best = *pOwn;
    // A tie counts as Take, so Redis wins unless something strictly newer is known here.
    if (!(redis < best))
        return ERedisTake::Take;
    return pOwn != nullptr && *pOwn == best ? ERedisTake::PutOwn : ERedisTake::Keep;
}

// *pText is set only for Text, and *pProblem is filled for Refused. Absent touches neither.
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

// *pPayload holds the published text for Message, which is the changed URL when the put script
// sent it, and a description for Other. Subscribed leaves it alone.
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
        // The last element is a string only in a message; a subscribe confirmation carries a count
        // there, which is why its type is not tested above.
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

// Returns the current delay and doubles the next one up to m_nMaxMs. Starting at 100 with a
// maximum of 1000 it gives 100, 200, 400, 800, 1000, 1000.
int64_t CRedisBackoff::NextDelayMs()
{
    const int64_t delay = m_nNextMs;
    // The lower bound of 1 gets a start value of 0 moving, as doubling zero would stay at zero.
    m_nNextMs = std::min(m_nMaxMs, std::max<int64_t>(1, m_nNextMs * 2));
    return delay;
}

// Nine tenths of the refresh interval in milliseconds, so a lease ends before the next refresh is
// due: 60 seconds give 54000. The floor of 500 applies only to an interval of 0.
int64_t FetchLeaseMs(uint32_t nRefreshSec)
{
    return std::max<int64_t>(500, int64_t(nRefreshSec) * 900);
}

int64_t FetchedExpiryMs(uint32_t nRefreshSec)
{
    // Three intervals plus one minute, so 60 seconds give 240000 and 0 gives 60000. Widening
    // before multiplying avoids 32-bit overflow for long intervals.
    return int64_t(nRefreshSec) * 3000 + 60000;
}
