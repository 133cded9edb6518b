// What a fleet's server takes from Redis: the address, the checks of URLs and
// responses, and the reading of replies. The replies are built by hiredis's
// own protocol reader from bytes written here, as Redis would send them.
#include "RedisValues.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <memory>
#include <unistd.h>

namespace
{

// The size limit handed to the URL and response checks and to the hash, value, scan and write
// readers. It is inclusive: the tests accept a text of 48000 bytes and refuse one of 48001.
const std::size_t kMax = 48000;

// Lets a unique_ptr own a hiredis reply. freeReplyObject also frees the nested elements of an
// array reply, so an element must not be freed by itself or used after its parent is gone.
struct CReplyDeleter
{
    void operator()(redisReply* p) const { freeReplyObject(p); }
};
using ReplyPtr = std::unique_ptr<redisReply, CReplyDeleter>;

// One reply parsed from its wire form.
ReplyPtr Parse(const std::string& wire)
{
    // Reading real wire bytes gives the same redisReply structure, with its types, lengths and
    // nesting, that a connection would give, with no server needed.
    redisReader* pReader = redisReaderCreate();
    // The size is passed explicitly, so a zero byte inside a payload reaches the parser instead of
    // ending the text.
    redisReaderFeed(pReader, wire.data(), wire.size());
    void* pReply = nullptr;
    // hiredis returns REDIS_OK with a null reply when the bytes stop short of a whole reply. The
    // return code and the pointer are therefore checked separately below.
    const int rc = redisReaderGetReply(pReader, &pReply);
    // A finished reply is detached from its reader when it is handed out, so freeing the reader
    // here leaves the reply valid and owned by the caller.
    redisReaderFree(pReader);
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // After a failure here the test goes on, possibly with a null reply.
    EXPECT_EQ(REDIS_OK, rc);
    EXPECT_NE(nullptr, pReply) << "incomplete reply: " << wire;
    return ReplyPtr(static_cast<redisReply*>(pReply));
}

// Encodes a bulk string: Bulk("one") gives "$3\r\none\r\n". The length counts bytes, so texts
// holding zero bytes or line ends need no escaping.
std::string Bulk(const std::string& text)
{
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// The elements must already be in wire form, which lets bulk strings, integers like ":1\r\n",
// nulls and nested arrays be mixed. An empty list gives "*0\r\n".
std::string Array(const std::vector<std::string>& elements)
{
    std::string out = "*" + std::to_string(elements.size()) + "\r\n";
    for (const std::string& element : elements)
        out += element;
    return out;
}

} // namespace

TEST(RedisValuesTest, AddressesAreParsedAndBadOnesExplained)
{
    // The accepted rows fix the defaults, port 6379 and database 0, also when a slash is followed
    // by nothing. The refused rows sit next to the limits: port 0 and 65536, and database
    // 2147483648, one above the highest accepted.
    struct
    {
        const char* text;
        const char* host; // null: refused
        uint16_t port;
        unsigned db;
        // A fragment that the explanation must contain, so the rest of the wording can change
        // without breaking the test.
        const char* why;
    } cases[] = {
        {"redis://127.0.0.1", "127.0.0.1", 6379, 0, ""},
        {"redis://redis.example:6380", "redis.example", 6380, 0, ""},
        {"redis://10.0.0.5:6379/3", "10.0.0.5", 6379, 3, ""},
        {"redis://cache/", "cache", 6379, 0, ""},
        {"redis://cache/2147483647", "cache", 6379, 2147483647, ""},
        {"cache:6379", nullptr, 0, 0, "must start with redis://"},
        {"rediss://cache", nullptr, 0, 0, "TLS"},
        {"redis://:secret@cache", nullptr, 0, 0, "passwords"},
        {"redis://", nullptr, 0, 0, "host"},
        {"redis://cache:0", nullptr, 0, 0, "port"},
        {"redis://cache:65536", nullptr, 0, 0, "port"},
        {"redis://cache:63x", nullptr, 0, 0, "port"},
        {"redis://cache:", nullptr, 0, 0, "port"},
        {"redis://cache/2147483648", nullptr, 0, 0, "database"},
        {"redis://cache/-1", nullptr, 0, 0, "database"},
        {"redis://[::1]:6379", nullptr, 0, 0, "IPv6"},
        {"redis://ca che", nullptr, 0, 0, "host"},
    };
    for (const auto& c : cases)
    {
        CRedisAddress address;
        std::string why;
        const bool ok = ParseRedisAddress(c.text, &address, &why);
        EXPECT_EQ(c.host != nullptr, ok) << c.text;
        // A wrongly refused address has already failed the check above. Testing ok as well keeps
        // the fields of an address that was not parsed from being compared.
        if (c.host != nullptr && ok)
        {
            EXPECT_EQ(c.host, address.m_strHost) << c.text;
            EXPECT_EQ(c.port, address.m_wPort) << c.text;
            EXPECT_EQ(c.db, address.m_nDb) << c.text;
        }
        else
        {
            EXPECT_NE(std::string::npos, why.find(c.why)) << c.text << ": " << why;
        }
    }
    CRedisAddress address;
    std::string why;
    ASSERT_TRUE(ParseRedisAddress("redis://cache:6390/2", &address, &why));
    // The text leaves out the scheme and keeps the port and a database other than 0.
    EXPECT_EQ("cache:6390/2", RedisAddressText(address));
}

TEST(RedisValuesTest, OnlyWhatTheResponseFileAndAClientCanHoldIsTaken)
{
    EXPECT_EQ("", RedisUrlProblem("http://example.com/a?b=c d", kMax));
    // A # is refused as the first character of a URL, where it would read as a comment, but
    // accepted further on.
    EXPECT_EQ("", RedisUrlProblem("http://example.com/#frag", kMax));
    // The text with a zero byte is built with its length, 3. Built from the literal alone it would
    // end at the zero byte and become the acceptable URL "a".
    for (const std::string& url :
         {std::string(), std::string("#comment"), std::string("a\tb"), std::string("a\nb"),
          std::string("a\r"), std::string("a\0b", 3), std::string(kMax + 1, 'u')})
        EXPECT_NE("", RedisUrlProblem(url, kMax)) << url;
    EXPECT_EQ("", RedisUrlProblem(std::string(kMax, 'u'), kMax));

    EXPECT_EQ("", RedisResponseProblem("", kMax));
    // Responses are held to less than URLs: line feeds, tabs, carriage returns and bytes that are
    // not UTF-8 pass here, while the first three are refused in a URL above.
    EXPECT_EQ("", RedisResponseProblem("line\nwith\ttab\r\\ and \xFF bytes", kMax));
    EXPECT_EQ("", RedisResponseProblem(std::string(kMax, 'r'), kMax));
    EXPECT_NE("", RedisResponseProblem(std::string(kMax + 1, 'r'), kMax));
    EXPECT_NE("", RedisResponseProblem(std::string("a\0b", 3), kMax));
}

TEST(RedisValuesTest, HashReadKeepsGoodEntriesAndNamesTheRefusedOnes)
{
    // A hash arrives as one flat array of alternating fields and values. These twelve elements are
    // six pairs: a good one, a value with a zero byte, a value one byte too long, a comment as the
    // URL, an integer as the field, and an empty value, which is a good entry.
    ReplyPtr reply =
        Parse(Array({Bulk("http://a/1"), Bulk("one"), Bulk("http://a/2"), Bulk(std::string("t\0o", 3)),
                     Bulk("http://a/3"), Bulk(std::string(kMax + 1, 'x')), Bulk("#c"), Bulk("x"), ":5\r\n",
                     Bulk("int field"), Bulk("http://a/4"), Bulk("")}));
    const CRedisHashRead read = ReadRedisHash(reply.get(), kMax);
    ASSERT_TRUE(read.m_bOk);
    const std::map<std::string, std::string> want = {{"http://a/1", "one"}, {"http://a/4", ""}};
    EXPECT_EQ(want, read.m_mapEntries);
    // A refused value of a readable URL keeps what is held for it.
    EXPECT_EQ((std::set<std::string>{"http://a/2", "http://a/3"}), read.m_setRefused);
    // There are four problems but two refused URLs, because "#c" and the integer field give no
    // usable URL to remember. The count is asserted since the lines below index the vector, in the
    // order of the pairs in the reply.
    ASSERT_EQ(4u, read.m_vecProblems.size());
    EXPECT_NE(std::string::npos, read.m_vecProblems[0].find("zero byte"));
    EXPECT_NE(std::string::npos, read.m_vecProblems[1].find("48001 bytes"));
    EXPECT_NE(std::string::npos, read.m_vecProblems[2].find("comment"));
    EXPECT_NE(std::string::npos, read.m_vecProblems[3].find("an integer"));

    // The parsed reply is freed at the end of this statement, so the result has to hold its own
    // copies of what it read.
    const CRedisHashRead empty = ReadRedisHash(Parse("*0\r\n").get(), kMax);
    EXPECT_TRUE(empty.m_bOk);
    EXPECT_TRUE(empty.m_mapEntries.empty());
}

TEST(RedisValuesTest, ReplyThatIsNoHashIsAnErrorAndTakesNothing)
{
    // An error, a lone string, an integer, an array with a field but no value, and a null. Unlike
    // a single bad entry, each of these fails the whole read, and an empty array is not among
    // them: it is a valid empty hash.
    for (const std::string& wire :
         {std::string("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"),
          std::string("$3\r\nabc\r\n"), std::string(":1\r\n"), Array({Bulk("odd")}), std::string("$-1\r\n")})
    {
        const CRedisHashRead read = ReadRedisHash(Parse(wire).get(), kMax);
        EXPECT_FALSE(read.m_bOk) << wire;
        EXPECT_NE("", read.m_strError) << wire;
        EXPECT_TRUE(read.m_mapEntries.empty()) << wire;
    }
    const CRedisHashRead wrong = ReadRedisHash(
        Parse("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n").get(), kMax);
    EXPECT_NE(std::string::npos, wrong.m_strError.find("WRONGTYPE"));
    // hiredis returns a null reply when the connection fails, so the reader has to report null as
    // an error instead of following it.
    EXPECT_FALSE(ReadRedisHash(nullptr, kMax).m_bOk);
}

TEST(RedisValuesTest, SingleValuesAreAbsentTextOrRefused)
{
    // A null reply means the value is absent, while an empty bulk string is a text of length 0;
    // the two must not be mixed up. A status such as "+OK" is refused although it carries text
    // too.
    struct
    {
        std::string wire;
        ERedisValue value;
        const char* text;
    } cases[] = {
        {"$-1\r\n", ERedisValue::Absent, ""},
        {Bulk("hello"), ERedisValue::Text, "hello"},
        {Bulk(""), ERedisValue::Text, ""},
        {"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n", ERedisValue::Refused, ""},
        {":42\r\n", ERedisValue::Refused, ""},
        {"+OK\r\n", ERedisValue::Refused, ""},
        {Array({Bulk("a")}), ERedisValue::Refused, ""},
        {Bulk(std::string(kMax + 1, 'h')), ERedisValue::Refused, ""},
        {Bulk(std::string("a\0b", 3)), ERedisValue::Refused, ""},
    };
    for (const auto& c : cases)
    {
        // The preset shows that the output is written for Text alone: Absent and Refused must
        // leave the caller's string as it was.
        std::string text = "untouched";
        std::string problem;
        EXPECT_EQ(c.value, ReadRedisValue(Parse(c.wire).get(), kMax, &text, &problem)) << c.wire;
        if (c.value == ERedisValue::Text)
            EXPECT_EQ(c.text, text);
        else
            EXPECT_EQ("untouched", text) << c.wire;
        // The problem is filled exactly when the value is refused. An absent value is a normal
        // result and leaves it empty.
        EXPECT_EQ(c.value == ERedisValue::Refused, !problem.empty()) << c.wire;
    }
}

TEST(RedisValuesTest, SubscriptionPushesAreTold)
{
    std::string payload;
    // Redis confirms a subscription with an array of the word, the channel and an integer count of
    // subscriptions.
    EXPECT_EQ(
        ERedisPush::Subscribed,
        ReadRedisPush(Parse(Array({Bulk("subscribe"), Bulk("kestrum:changes"), ":1\r\n"})).get(), &payload));
    EXPECT_EQ(
        ERedisPush::Message,
        ReadRedisPush(Parse(Array({Bulk("message"), Bulk("kestrum:changes"), Bulk("http://a/1")})).get(),
                      &payload));
    EXPECT_EQ("http://a/1", payload);
    // The first word alone does not make a message: with an integer in place of the text payload
    // the push is told as Other.
    EXPECT_EQ(
        ERedisPush::Other,
        ReadRedisPush(Parse(Array({Bulk("message"), Bulk("kestrum:changes"), ":1\r\n"})).get(), &payload));
    // For an error reply the payload output carries the server's error text, so the caller can log
    // it.
    EXPECT_EQ(ERedisPush::Other, ReadRedisPush(Parse("-ERR unknown\r\n").get(), &payload));
    EXPECT_NE(std::string::npos, payload.find("ERR unknown"));
    EXPECT_EQ(ERedisPush::Other, ReadRedisPush(nullptr, &payload));
}

TEST(RedisValuesTest, BackoffDoublesToItsCapAndStartsOverAfterASuccess)
{
    CRedisBackoff backoff;
    // Each call returns the current delay and prepares the next. After 4000 the doubled value
    // would be 8000, so it is cut to 5000 and stays there.
    const std::vector<int64_t> want = {250, 500, 1000, 2000, 4000, 5000, 5000};
    std::vector<int64_t> got;
    for (std::size_t i = 0; i < want.size(); ++i)
        got.push_back(backoff.NextDelayMs());
    EXPECT_EQ(want, got);
    backoff.Reset();
    EXPECT_EQ(250, backoff.NextDelayMs());
}

TEST(RedisValuesTest, LeaseEndsBeforeItsHoldersNextRefreshAndFetchedResponsesOutliveSeveral)
{
    // The refresh time is in seconds and the lease in milliseconds, nine tenths of it: 300 s is
    // 300000 ms, which gives 270000.
    EXPECT_EQ(270000, FetchLeaseMs(300));
    EXPECT_EQ(1800, FetchLeaseMs(2));
    EXPECT_EQ(900, FetchLeaseMs(1));
    // The relations are checked from the shortest refresh, 1 s, to 604800 s. For 1 s the lease
    // must lie from 500 to below 1000 ms, and the expiry of a fetched response above 3000 ms.
    for (uint32_t refresh : {1u, 2u, 300u, 604800u})
    {
        EXPECT_LT(FetchLeaseMs(refresh), int64_t(refresh) * 1000);
        EXPECT_GE(FetchLeaseMs(refresh), 500);
        EXPECT_GT(FetchedExpiryMs(refresh), 3 * int64_t(refresh) * 1000);
    }
}

TEST(RedisValuesTest, SentinelAddressesAndUsersAreParsed)
{
    struct
    {
        const char* text;
        const char* sentinels; // "HOST:PORT,..."; null: refused
        const char* master;
        unsigned db;
        const char* user;
        const char* why;
    } cases[] = {
        {"redis+sentinel://10.0.0.1:26379/main", "10.0.0.1:26379", "main", 0, "", ""},
        {"redis+sentinel://s1,s2:26380,s3/main/4", "s1:26379,s2:26380,s3:26379", "main", 4, "", ""},
        {"redis+sentinel://fleet@s1:1/my-master.1", "s1:1", "my-master.1", 0, "fleet", ""},
        {"redis+sentinel://s1", nullptr, "", 0, "", "master's name"},
        {"redis+sentinel://s1/", nullptr, "", 0, "", "master's name"},
        {"redis+sentinel://s1,/main", nullptr, "", 0, "", "host"},
        {"redis+sentinel://s1:0/main", nullptr, "", 0, "", "port"},
        {"redis+sentinel://s1/main/x", nullptr, "", 0, "", "database"},
        {"redis+sentinel://s1/ma in", nullptr, "", 0, "", "master's name"},
        {"redis+sentinel://u:pw@s1/main", nullptr, "", 0, "", "passwords"},
        {"redis+sentinel://[::1]/main", nullptr, "", 0, "", "IPv6"},
    };
    for (const auto& c : cases)
    {
        CRedisAddress address;
        std::string why;
        const bool ok = ParseRedisAddress(c.text, &address, &why);
        // The loop stops at a wrong outcome, because the checks below depend on whether the
        // address was parsed.
        ASSERT_EQ(c.sentinels != nullptr, ok) << c.text << ": " << why;
        if (!ok)
        {
            EXPECT_NE(std::string::npos, why.find(c.why)) << c.text << ": " << why;
            continue;
        }
        // The endpoints are joined into one text so that their number, order and ports are
        // compared at once: "s1,s2:26380,s3" must become "s1:26379,s2:26380,s3:26379".
        std::string sentinels;
        for (const CRedisEndpoint& s : address.m_vecSentinels)
            sentinels += (sentinels.empty() ? "" : ",") + RedisEndpointText(s);
        EXPECT_TRUE(address.IsSentinel()) << c.text;
        EXPECT_EQ(c.sentinels, sentinels) << c.text;
        EXPECT_EQ(c.master, address.m_strMaster) << c.text;
        EXPECT_EQ(c.db, address.m_nDb) << c.text;
        EXPECT_EQ(c.user, address.m_strUser) << c.text;
    }
    CRedisAddress address;
    std::string why;
    ASSERT_TRUE(ParseRedisAddress("redis://reader@cache:6390", &address, &why)) << why;
    EXPECT_FALSE(address.IsSentinel());
    EXPECT_EQ("reader", address.m_strUser);
    EXPECT_EQ("cache:6390", RedisAddressText(address)) << "no user in log lines";
    ASSERT_TRUE(ParseRedisAddress("redis+sentinel://a:1,b:2/main/3", &address, &why)) << why;
    // With Sentinels the text starts with the master's name and database, as the master's own host
    // and port are not part of such an address.
    EXPECT_EQ("main/3 (Sentinels a:1,b:2)", RedisAddressText(address));
}

TEST(RedisValuesTest, PasswordComesFromTheFileWithoutItsLineFeedElseFromTheEnvironment)
{
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/redis-password.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string file = std::string(dir) + "/password";
    // One line feed is removed from the end and nothing else: "two\n\n" keeps its first, and
    // spaces and a carriage return stay. A file that is then empty is an error even with the
    // environment set. With neither a file nor the variable, loading succeeds with an empty
    // password.
    struct
    {
        const char* content; // null: no file
        const char* env;
        bool ok;
        const char* password;
    } cases[] = {
        {"s3cret\n", "from-env", true, "s3cret"},
        {"s3cret", nullptr, true, "s3cret"},
        {"two\n\n", nullptr, true, "two\n"},
        {" spaced \r\n", nullptr, true, " spaced \r"},
        {"\n", "from-env", false, ""},
        {"", nullptr, false, ""},
        {nullptr, "from-env", true, "from-env"},
        {nullptr, nullptr, true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        // Left empty when the case has no file, which is what sends LoadRedisPassword to the
        // environment value.
        std::string path;
        if (c.content != nullptr)
        {
            // Opening with "wb" empties the file left by the case before, and binary mode keeps
            // the line ends as written.
            FILE* f = std::fopen(file.c_str(), "wb");
            ASSERT_NE(nullptr, f);
            std::fputs(c.content, f);
            std::fclose(f);
            path = file;
        }
        // The preset makes the last case meaningful: success without a password has to overwrite
        // the string with an empty one.
        std::string password = "unchanged";
        std::string why;
        EXPECT_EQ(c.ok, LoadRedisPassword(path, c.env, &password, &why)) << why;
        if (c.ok)
            EXPECT_EQ(c.password, password);
        else
            EXPECT_NE(std::string::npos, why.find("empty")) << why;
    }
    std::string password;
    std::string why;
    // A path that is given but cannot be read is an error that names it. The environment value is
    // not used in its place, so a mistyped path does not go unnoticed.
    EXPECT_FALSE(LoadRedisPassword(std::string(dir) + "/missing", "from-env", &password, &why));
    EXPECT_NE(std::string::npos, why.find("/missing")) << why;
    // rmdir removes empty directories only, so the file has to go first.
    std::remove(file.c_str());
    rmdir(dir);
}

TEST(RedisValuesTest, SentinelAndRoleRepliesAreRead)
{
    CRedisEndpoint master;
    std::string why;
    EXPECT_TRUE(ReadSentinelMaster(Parse(Array({Bulk("10.0.0.7"), Bulk("6380")})).get(), &master, &why));
    EXPECT_EQ("10.0.0.7:6380", RedisEndpointText(master));
    // A null array and a null string both mean that the Sentinel knows no such master. The port
    // must be a bulk string, so the integer 6379 is refused as "not a host", while the text "0" is
    // refused for its port.
    struct
    {
        std::string wire;
        const char* why;
    } refused[] = {
        {"*-1\r\n", "no master"},
        {"$-1\r\n", "no master"},
        {"-IDONTKNOW No such master\r\n", "IDONTKNOW"},
        {Array({Bulk("10.0.0.7")}), "not a host"},
        {Array({Bulk("10.0.0.7"), Bulk("0")}), "port"},
        {Array({Bulk("bad host"), Bulk("6379")}), "bad host"},
        {Array({Bulk("h"), ":6379\r\n"}), "not a host"},
    };
    for (const auto& c : refused)
    {
        EXPECT_FALSE(ReadSentinelMaster(Parse(c.wire).get(), &master, &why)) << c.wire;
        EXPECT_NE(std::string::npos, why.find(c.why)) << c.wire << ": " << why;
    }

    EXPECT_TRUE(ReadSwitchMaster("main 10.0.0.1 6379 10.0.0.2 6380", "main", &master));
    EXPECT_EQ("10.0.0.2:6380", RedisEndpointText(master));
    // Another master's name, a missing field, a bare name, a port that is no number, and two
    // spaces in a row, which shows that fields are split at single spaces.
    for (const char* other : {"other 10.0.0.1 6379 10.0.0.2 6380", "main 10.0.0.1 6379 10.0.0.2", "main",
                              "main 10.0.0.1 6379 10.0.0.2 x", "main  10.0.0.1 6379 10.0.0.2 6380"})
        EXPECT_FALSE(ReadSwitchMaster(other, "main", &master)) << other;

    std::string role;
    // The first element decides, whatever follows it. The role is also handed out, so a caller can
    // say what it reached instead of a master; for an error reply it holds the error text.
    EXPECT_TRUE(ReadRoleIsMaster(Parse(Array({Bulk("master"), ":0\r\n", "*0\r\n"})).get(), &role));
    EXPECT_FALSE(ReadRoleIsMaster(
        Parse(Array({Bulk("slave"), Bulk("10.0.0.1"), ":6379\r\n", Bulk("connected"), ":1\r\n"})).get(),
        &role));
    EXPECT_EQ("slave", role);
    EXPECT_FALSE(ReadRoleIsMaster(Parse(Array({Bulk("sentinel"), "*0\r\n"})).get(), &role));
    EXPECT_FALSE(ReadRoleIsMaster(Parse("-NOPERM no rights\r\n").get(), &role));
    EXPECT_NE(std::string::npos, role.find("NOPERM"));

    // The error code alone is not enough to go by: several of these start with the general ERR,
    // and some wrap the refusal inside a script's error, so the rest of the text counts.
    for (const char* error :
         {"WRONGPASS invalid username-password pair or user is disabled.", "NOAUTH Authentication required.",
          "NOPERM this user has no permissions", "ERR invalid password",
          "ERR AUTH <password> called without any password configured for the default user.",
          "ERR The user executing the script can't run this command or subcommand script: e6a8, on "
          "@user_script:1.",
          "ERR Error running script (call to f_e6a8): @user_script:1: The user executing the script can't "
          "access at least one of the keys mentioned in the command"})
        EXPECT_TRUE(IsRedisAuthError(error)) << error;
    // The last one has the same script wrapper as an accepted error above but a different cause,
    // so the wrapper by itself must not count as a refused login.
    for (const char* error : {"ERR unknown command", "WRONGTYPE Operation against a key", "LOADING",
                              "ERR Error running script (call to f_e6a8): @user_script:1: WRONGTYPE"})
        EXPECT_FALSE(IsRedisAuthError(error)) << error;
}

TEST(RedisValuesTest, ScanPagesGiveTheNextCursorAndTheirEntries)
{
    // A page is an array of two: the cursor as text, then the flat list of fields and values,
    // whose bad entries are refused one by one as in a whole hash.
    const CRedisScanPage page =
        ReadRedisScanPage(Parse(Array({Bulk("17"), Array({Bulk("http://a/1"), Bulk("one"), Bulk("http://a/2"),
                                                          Bulk(std::string("t\0o", 3))})}))
                              .get(),
                          kMax);
    ASSERT_TRUE(page.m_read.m_bOk);
    EXPECT_EQ("17", page.m_strCursor);
    EXPECT_EQ((std::map<std::string, std::string>{{"http://a/1", "one"}}), page.m_read.m_mapEntries);
    EXPECT_EQ(std::set<std::string>{"http://a/2"}, page.m_read.m_setRefused);

    // Cursor "0" tells that the scan is complete. A page may have no entries and still be valid,
    // so the end must be judged by the cursor and not by an empty page.
    const CRedisScanPage last = ReadRedisScanPage(Parse(Array({Bulk("0"), Array({})})).get(), kMax);
    ASSERT_TRUE(last.m_read.m_bOk);
    EXPECT_EQ("0", last.m_strCursor);

    // What is no page is an error, named, with nothing taken from it.
    for (const std::string& wire :
         {std::string("-LOADING Redis is loading the dataset in memory\r\n"),
          std::string("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"),
          Array({Bulk("http://a/1"), Bulk("one")}), Array({Bulk("x1"), Array({})}),
          Array({Bulk(""), Array({})}), Array({Bulk("0"), Bulk("flat")}),
          Array({Bulk("0"), Array({Bulk("odd")})}), std::string("$-1\r\n")})
    {
        const CRedisScanPage bad = ReadRedisScanPage(Parse(wire).get(), kMax);
        EXPECT_FALSE(bad.m_read.m_bOk) << wire;
        EXPECT_NE("", bad.m_read.m_strError) << wire;
        EXPECT_TRUE(bad.m_read.m_mapEntries.empty()) << wire;
    }
    EXPECT_NE(std::string::npos, ReadRedisScanPage(Parse("-LOADING Redis is loading\r\n").get(), kMax)
                                     .m_read.m_strError.find("LOADING"));
    EXPECT_FALSE(ReadRedisScanPage(nullptr, kMax).m_read.m_bOk);
}

TEST(RedisValuesTest, StampsOrderWritesByTimeThenWriterAndReadBackAsWritten)
{
    // The later stamp has the writer that sorts first, "host-a:7" before "host-b:12", so the
    // comparison below shows that the time outranks the name.
    const CWriteStamp early{1767225600000, "host-b:12"};
    const CWriteStamp later{1767225600001, "host-a:7"};
    const CWriteStamp tie{1767225600000, "host-c:3"};
    EXPECT_TRUE(early < later);
    EXPECT_FALSE(later < early);
    EXPECT_TRUE(early < tie) << "the same time: the writer's name decides";
    EXPECT_FALSE(early < early);
    EXPECT_TRUE(CWriteStamp() < early) << "none is older than any";

    EXPECT_EQ("1767225600000 host-b:12", WriteStampText(early));
    // The stamp with time 0 and no writer is included because it has to survive the round trip as
    // well.
    for (const CWriteStamp& stamp : {early, later, tie, CWriteStamp{0, ""}})
    {
        CWriteStamp back;
        ASSERT_TRUE(ParseWriteStamp(WriteStampText(stamp), &back));
        EXPECT_EQ(stamp, back);
    }
    // Refused are an empty text, a number without a writer, a writer without a number, a letter
    // after the digits, a number of 16 digits and a negative one.
    for (const std::string& bad :
         {std::string(""), std::string("1767225600000"), std::string(" host"), std::string("12a host"),
          std::string("1234567890123456 host"), std::string("-5 host")})
    {
        CWriteStamp back{7, "untouched"};
        EXPECT_FALSE(ParseWriteStamp(bad, &back)) << bad;
    }
}

TEST(RedisValuesTest, ReadOfAResponseComesWithItsStamp)
{
    // The reply is a pair of response and stamp, judged separately. A missing or unreadable stamp
    // gives the default one without a problem, and an absent or refused response still delivers
    // its stamp. A bare string is refused, as it is no pair.
    struct
    {
        std::string wire;
        ERedisValue value;
        const char* text;
        CWriteStamp stamp;
    } cases[] = {
        {Array({Bulk("hello"), Bulk("2000 w")}), ERedisValue::Text, "hello", {2000, "w"}},
        {Array({Bulk("hello"), "$-1\r\n"}), ERedisValue::Text, "hello", {}},
        {Array({"$-1\r\n", Bulk("3000 w")}), ERedisValue::Absent, "", {3000, "w"}},
        {Array({Bulk("hello"), Bulk("not a stamp")}), ERedisValue::Text, "hello", {}},
        {Array({Bulk(std::string("a\0b", 3)), Bulk("2000 w")}), ERedisValue::Refused, "", {2000, "w"}},
        {"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n",
         ERedisValue::Refused,
         "",
         {}},
        {Bulk("hello"), ERedisValue::Refused, "", {}},
    };
    for (const auto& c : cases)
    {
        const CRedisWrite write = ReadRedisWrite(Parse(c.wire).get(), kMax);
        EXPECT_EQ(c.value, write.m_value) << c.wire;
        if (c.value == ERedisValue::Text)
        {
            EXPECT_EQ(c.text, write.m_strText) << c.wire;
        }
        EXPECT_EQ(c.value == ERedisValue::Refused, !write.m_strProblem.empty()) << c.wire;
        EXPECT_EQ(c.stamp, write.m_stamp) << c.wire;
    }
}

// What an instance does with a write read from Redis, against what it serves
// and, for a writer's own URL, its own write.
TEST(RedisValuesTest, TheNewerWriteOfAURLIsServed)
{
    const CWriteStamp none;
    const CWriteStamp t1{1000, "a"};
    const CWriteStamp t2{2000, "b"};
    // It has the same writer as t1, so it can stand for that writer's own newer write.
    const CWriteStamp t3{3000, "a"};
    struct
    {
        const char* name;
        CWriteStamp redis;
        // Null when nothing with a stamp is served; own is null when this instance has no write of
        // its own for the URL.
        const CWriteStamp* served;
        const CWriteStamp* own;
        bool same;
        ERedisTake want;
    } cases[] = {
        {"nothing served yet", t1, nullptr, nullptr, false, ERedisTake::Take},
        {"a newer write", t2, &t1, nullptr, false, ERedisTake::Take},
        {"the same write, changed by an operator", t2, &t2, nullptr, false, ERedisTake::Take},
        {"a write without a stamp, nothing served with one", none, nullptr, nullptr, false, ERedisTake::Take},
        {"an older write put back after Redis lost its data", t1, &t2, nullptr, false, ERedisTake::Keep},
        {"nothing, after Redis lost its data", none, &t2, nullptr, false, ERedisTake::Keep},
        {"its own response", t1, &t1, &t1, true, ERedisTake::SameAsOwn},
        {"its own response without a stamp", none, nullptr, &t1, true, ERedisTake::SameAsOwn},
        {"its own newer write not there yet", t1, &t3, &t3, false, ERedisTake::PutOwn},
        {"its own write lost with Redis's data", none, &t3, &t3, false, ERedisTake::PutOwn},
        {"before stamps: its own file at its start", none, nullptr, &t1, false, ERedisTake::PutOwn},
        {"another writer's newer write of its URL", t3, &t1, &t1, false, ERedisTake::Take},
        {"an operator's change of its own write", t1, &t1, &t1, false, ERedisTake::Take},
        {"its own older write, a newer one served, Redis lost both", none, &t3, &t1, false, ERedisTake::Keep},
        {"its own older write, a newer one served, the older put back", t1, &t3, &t1, false,
         ERedisTake::Keep},
    };
    // A stamp equal to the served one is taken, since the text may have been changed under it. An
    // older one is kept out: t1 against served t3 gives PutOwn if t3 is also the own write, but
    // Keep if the own write is t1, as putting that back would spread an outdated response.
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(c.want),
                  static_cast<int>(DecideRedisWrite(c.redis, c.served, c.own, c.same)))
            << c.name;
}

TEST(RedisValuesTest, BackoffOfAnyRangeDoublesToItsCap)
{
    // The cap need not be a doubling of the start: 100 and 200 are followed by 400, which is cut
    // to 300.
    CRedisBackoff backoff(100, 300);
    EXPECT_EQ(100, backoff.NextDelayMs());
    EXPECT_EQ(200, backoff.NextDelayMs());
    EXPECT_EQ(300, backoff.NextDelayMs());
    EXPECT_EQ(300, backoff.NextDelayMs());
    // Zero doubled stays zero, so this range gives no wait at any call.
    CRedisBackoff immediate(0, 0);
    EXPECT_EQ(0, immediate.NextDelayMs());
    EXPECT_EQ(0, immediate.NextDelayMs());
}
