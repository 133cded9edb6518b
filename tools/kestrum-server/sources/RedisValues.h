// What a fleet of servers keeps in Redis and how its replies are read: the
// address of the Redis server, the key and channel names, the checks that a URL
// or a response from Redis must pass before the server takes it, the writers'
// stamps with the scripts that write and read by them and the rule of which
// write an instance serves, and the reconnection back-off. No connection and no
// clock here, so every rule can be tested on its own; any thread may call these
// functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct redisReply;

// One Redis server or Sentinel.
struct CRedisEndpoint
{
    std::string m_strHost;
    uint16_t m_wPort = 0;
    bool operator==(const CRedisEndpoint& o) const
    {
        return m_strHost == o.m_strHost && m_wPort == o.m_wPort;
    }
    bool operator!=(const CRedisEndpoint& o) const { return !(*this == o); }
};

// redis://[USER@]HOST[:PORT][/DB], or
// redis+sentinel://[USER@]HOST[:PORT][,HOST[:PORT]...]/MASTER[/DB]: a set of
// Sentinels and the name of the master they watch. The password is never part
// of the address (other users can read a command line).
struct CRedisAddress
{
    std::string m_strHost; // a single Redis; empty with Sentinels
    uint16_t m_wPort = 6379;
    unsigned m_nDb = 0;
    std::string m_strUser;                      // an ACL user; empty: the default user
    std::vector<CRedisEndpoint> m_vecSentinels; // empty: a single Redis
    std::string m_strMaster;                    // the master's name, with Sentinels

    bool IsSentinel() const { return !m_vecSentinels.empty(); }
};

// What a fleet's server presents to Redis and its Sentinels: the address's user
// and the password from the environment or a file. Never logged.
struct CRedisCredentials
{
    std::string m_strUser;     // empty: AUTH with the password alone
    std::string m_strPassword; // empty: no AUTH
};

// The password: the file's content without one trailing line feed when path is
// not empty, else envValue (null or empty: none). False with the reason (never
// the password) when the file cannot be read or holds an empty password.
bool LoadRedisPassword(const std::string& path, const char* envValue, std::string* pPassword,
                       std::string* pError);

namespace redis_keys
{
// Hash: URL -> response, the responses that writers (and operators) set.
constexpr const char kResponses[] = "kestrum:responses";
// Channel: each message is one URL whose response changed in kResponses or
// under kFetchedPrefix.
constexpr const char kChanges[] = "kestrum:changes";
// String per URL: the response that an instance fetched from the URL's origin.
constexpr const char kFetchedPrefix[] = "kestrum:fetched:";
// String per URL: held by the instance that may fetch the URL now.
constexpr const char kLeasePrefix[] = "kestrum:lease:";
// Hash: URL -> the stamp (CWriteStamp) of the last write of the URL in
// kResponses by a writer: a response put or removed.
constexpr const char kStamps[] = "kestrum:stamps";
// String: a random name that the first instance to find it missing sets, so a
// Redis that lost its data (restarted without it) is told from one that kept it.
constexpr const char kGeneration[] = "kestrum:generation";
} // namespace redis_keys

// When a writer read a value of an entry from its response file (milliseconds
// since 1970 by its own clock) and which writer it is. Of two writes of one
// URL the newer stays, whichever reaches Redis last; the writer's name breaks
// a tie, so two writes are never equal unless they are the same one.
struct CWriteStamp
{
    int64_t m_nMs = 0;
    std::string m_strWriter;

    bool operator<(const CWriteStamp& other) const
    {
        return m_nMs != other.m_nMs ? m_nMs < other.m_nMs : m_strWriter < other.m_strWriter;
    }
    bool operator==(const CWriteStamp& other) const
    {
        return m_nMs == other.m_nMs && m_strWriter == other.m_strWriter;
    }
};

// "MS WRITER", as kStamps holds it.
std::string WriteStampText(const CWriteStamp& stamp);
// False for anything else than digits, one space and a name.
bool ParseWriteStamp(const std::string& text, CWriteStamp* pOut);

// What a writer puts for one URL of its file.
enum class ERedisPut
{
    Response, // its response
    Removal,  // that it has none (the URL left the file)
    Stamp,    // only the stamp: Redis holds the same already, without a stamp
};

// The command that writes one URL of kResponses, its response (pText, with
// ERedisPut::Response) or its removal, with its stamp into kStamps and a
// message on kChanges, all at once and only when kStamps holds no newer write
// of the URL (a Lua script, run by Redis as one step); ERedisPut::Stamp sets the
// stamp alone. Its reply is the integer 1 when it wrote, 0 when a newer write
// stays.
std::vector<std::string> RedisPutCommand(const std::string& url, ERedisPut put, const std::string* pText,
                                         const CWriteStamp& stamp);

// The command that reads one URL's response and its stamp at once; its reply
// is an array of the two, each a string or nil. ReadRedisWrite reads it.
std::vector<std::string> RedisReadCommand(const std::string& url);

// What an instance does with the write it read from Redis for one URL (stamp
// redis: zero when there is none), given the write whose response it serves
// now (pServed; null: none or one without a stamp) and, for a writer's own
// URL, its own write (pOwn) and whether Redis holds the same response (or,
// for a removal, none):
enum class ERedisTake
{
    Take,      // serve what Redis holds: the newer write, or the same one changed by an operator
    Keep,      // keep what it serves: Redis holds an older write, put back after it lost its data
    PutOwn,    // keep serving its own write, newer than Redis's, and put it again
    SameAsOwn, // Redis holds its own response already
};
ERedisTake DecideRedisWrite(const CWriteStamp& redis, const CWriteStamp* pServed, const CWriteStamp* pOwn,
                            bool bSameAsOwn);

// Parses either form of CRedisAddress: HOST a name or dotted IPv4 address, PORT
// 1 to 65535 (6379 for Redis, 26379 for a Sentinel by default), DB 0 to
// 2147483647 (0 by default), USER and MASTER of letters, digits and "-_.:".
// False with the reason in *pError.
bool ParseRedisAddress(const std::string& text, CRedisAddress* pOut, std::string* pError);

// "HOST:PORT" or "HOST:PORT/DB" for log lines; with Sentinels
// "MASTER (Sentinels HOST:PORT,...)".
std::string RedisAddressText(const CRedisAddress& address);

// "HOST:PORT".
std::string RedisEndpointText(const CRedisEndpoint& endpoint);

// The reply of SENTINEL get-master-addr-by-name: true with the master's
// address; false with the reason (the Sentinel does not know the name, an
// error, an unexpected reply).
bool ReadSentinelMaster(const redisReply* pReply, CRedisEndpoint* pOut, std::string* pWhy);

// A +switch-master message: "MASTER OLD-HOST OLD-PORT NEW-HOST NEW-PORT". True
// with the new address when it is about master.
bool ReadSwitchMaster(const std::string& payload, const std::string& master, CRedisEndpoint* pOut);

// The reply of ROLE: true when the server says it is a master; else false
// with what it said.
bool ReadRoleIsMaster(const redisReply* pReply, std::string* pRole);

// Whether an error reply is a refusal of the credentials or of the user's
// rights (WRONGPASS, NOAUTH, NOPERM, or AUTH refused with ERR).
bool IsRedisAuthError(const std::string& error);

// Why a URL from Redis cannot be served, or empty when it can: the response
// file and a client's URL list must be able to hold it (not empty, no tab, line
// feed, carriage return or zero byte, not starting with '#', at most nMax bytes).
std::string RedisUrlProblem(const std::string& url, std::size_t nMax);

// Why a response from Redis cannot be served, or empty when it can: a client
// returns it as a C string (no zero byte) and it must fit one push (nMax bytes).
std::string RedisResponseProblem(const std::string& text, std::size_t nMax);

// A reply that lists a hash's fields and values (a page of HSCAN kResponses,
// or the whole hash), read. Entries that cannot be served are left
// out, their URLs put in m_setRefused (when the URL itself is readable) and each
// described in m_vecProblems.
struct CRedisHashRead
{
    bool m_bOk = false;     // false: no hash came back; m_strError says why
    std::string m_strError; // a Redis error (WRONGTYPE ...) or an unexpected reply
    std::map<std::string, std::string> m_mapEntries;
    std::set<std::string> m_setRefused;
    std::vector<std::string> m_vecProblems;
};
CRedisHashRead ReadRedisHash(const redisReply* pReply, std::size_t nMax);

// The reply of one HSCAN page: the cursor of the next page ("0" after the
// last) and the page's entries, read as ReadRedisHash reads a whole hash.
struct CRedisScanPage
{
    std::string m_strCursor;
    CRedisHashRead m_read; // m_bOk false: the reply is an error or no page
};
CRedisScanPage ReadRedisScanPage(const redisReply* pReply, std::size_t nMax);

// The reply to a read of one response (HGET, GET).
enum class ERedisValue
{
    Absent,  // nil: there is no response
    Text,    // *pText holds the response
    Refused, // an error or a value that cannot be served; *pProblem says why
};
ERedisValue ReadRedisValue(const redisReply* pReply, std::size_t nMax, std::string* pText,
                           std::string* pProblem);

// A response read with its stamp: ERedisValue as ReadRedisValue tells it, and
// the stamp (zero, the oldest, when Redis holds none or one it cannot read).
struct CRedisWrite
{
    ERedisValue m_value = ERedisValue::Absent;
    std::string m_strText;
    std::string m_strProblem;
    CWriteStamp m_stamp;
};
CRedisWrite ReadRedisWrite(const redisReply* pReply, std::size_t nMax);

// What the subscription connection received.
enum class ERedisPush
{
    Subscribed, // the confirmation of SUBSCRIBE
    Message,    // *pPayload holds the message
    Other,      // anything else (another kind of push, an error); *pPayload describes it
};
ERedisPush ReadRedisPush(const redisReply* pReply, std::string* pPayload);

// The delays between attempts to reach Redis: 250 ms, doubled after each failed
// attempt up to 5 s, and back to 250 ms once an attempt succeeded.
class CRedisBackoff
{
public:
    static constexpr int64_t kFirstMs = 250;
    static constexpr int64_t kMaxMs = 5000;

    explicit CRedisBackoff(int64_t nFirstMs = kFirstMs, int64_t nMaxMs = kMaxMs)
        : m_nFirstMs(nFirstMs), m_nMaxMs(nMaxMs), m_nNextMs(nFirstMs)
    {
    }

    // The delay before the next attempt; each call counts one failed attempt.
    int64_t NextDelayMs();
    void Reset() { m_nNextMs = m_nFirstMs; }

private:
    int64_t m_nFirstMs;
    int64_t m_nMaxMs;
    int64_t m_nNextMs;
};

// The expiry of a fetch lease taken for one refresh interval: a tenth shorter
// than the interval, so that the holder's own next refresh, due one interval
// after it took the lease, finds it expired and takes it again; never below
// 500 ms.
int64_t FetchLeaseMs(uint32_t nRefreshSec);

// How long a fetched response stays in Redis without being fetched again:
// three refresh intervals and a minute, so that a URL that no instance lists
// any more disappears by itself.
int64_t FetchedExpiryMs(uint32_t nRefreshSec);
