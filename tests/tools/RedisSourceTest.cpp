// A fleet's Redis source in the test's own event loop: against a Redis written
// in the test (FakeRedis.h) for the faults a real one cannot be made to show
// on cue, and against Debian's redis-server for what its scripts decide. The
// clocks are the test's: the answer time-outs run on the times given to Poll,
// the writers' stamps on a wall clock of the test's, and a lost connection is
// tried again at once. The loop runs until the awaited state is reached.
#include "FakeRedis.h"
#include "RedisResponseSource.h"
#include "RedisServerProcess.h"
#include "ResponseStore.h"
#include "common/EventBaseTest.h"
#include "common/TestDir.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{

using Command = CFakeRedis::Command;

// Runs the loops of the bases until done() holds; false after 5 s of real
// time, which only a fault would take.
bool RunUntil(std::initializer_list<event_base*> bases, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        for (event_base* pBase : bases)
        {
            const timeval tick{0, 1000};
            event_base_loopexit(pBase, &tick);
            event_base_loop(pBase, EVLOOP_ONCE);
        }
    }
    return true;
}

// One turn of each base's loop, waiting for nothing.
void RunOnce(std::initializer_list<event_base*> bases)
{
    for (event_base* pBase : bases)
        event_base_loop(pBase, EVLOOP_NONBLOCK);
}

// One instance: its store, its source and what it published.
struct CInstance
{
    CResponseStore m_store;
    std::unique_ptr<CRedisResponseSource> m_pSource;
    std::vector<CResponseChange> m_vecChanges;
    int64_t m_nWallMs = 1000;
    int64_t m_nNowMs = 0;

    // bSentinel: port is a Sentinel's, naming the master "main".
    void Start(event_base* pBase, uint16_t port, const std::string& file, const std::string& name,
               unsigned pageEntries = 2, bool bSentinel = false)
    {
        CRedisResponseSource::CConfig config;
        if (bSentinel)
        {
            config.m_address.m_vecSentinels = {CRedisEndpoint{"127.0.0.1", port}};
            config.m_address.m_strMaster = "main";
        }
        else
        {
            config.m_address.m_strHost = "127.0.0.1";
            config.m_address.m_wPort = port;
        }
        config.m_strResponsesFile = file;
        config.m_nPageEntries = pageEntries;
        config.m_nRetryFirstMs = 0;
        config.m_nRetryMaxMs = 0;
        config.m_fnWallClockMs = [this]() { return m_nWallMs; };
        config.m_strName = name;
        m_pSource = std::make_unique<CRedisResponseSource>(
            pBase, &m_store, config,
            [this](const CResponseChanges& changes)
            { m_vecChanges.insert(m_vecChanges.end(), changes.begin(), changes.end()); });
        ASSERT_TRUE(m_pSource->Start(m_nNowMs));
    }

    std::string Held(const std::string& url) const
    {
        const CStoredResponse* pFound = m_store.Find(url);
        return pFound != nullptr ? pFound->m_strText : "(none)";
    }
    std::map<std::string, std::string> All() const
    {
        std::map<std::string, std::string> all;
        for (const CResponseChange& change : m_store.All())
            all[change.m_strUrl] = change.m_pResponse->m_strText;
        return all;
    }
    bool Live() const { return m_pSource->IsLive(); }
    uint64_t Reconnects() const { return m_pSource->Counters().m_nReconnects.Get(); }
};

// A response file with its modification time moved on, so that a rewrite
// within one clock tick is read again too.
void WriteFile(const std::string& path, const std::map<std::string, std::string>& entries)
{
    static int s_nTick = 0;
    std::string text;
    for (const auto& entry : entries)
        text += entry.first + "\t" + entry.second + "\n";
    CTestDir::Write(path, text);
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += ++s_nTick;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool IsPutOf(const Command& cmd, const std::string& url)
{
    return cmd.size() >= 10 && cmd[0] == "EVAL" && cmd[5] == url && cmd[9] != "stamp";
}

class RedisSourceTest : public CEventBaseTest
{
protected:
    void SetUp() override
    {
        CEventBaseTest::SetUp();
        m_pRedis = std::make_unique<CFakeRedis>(m_pBase);
        ASSERT_NE(0, m_pRedis->Port());
    }
    void TearDown() override
    {
        m_instance.m_pSource.reset();
        m_pRedis.reset();
        CEventBaseTest::TearDown();
    }

    void Start(bool bWriter, unsigned pageEntries = 2, bool bSentinel = false)
    {
        m_instance.Start(m_pBase, m_pRedis->Port(), bWriter ? m_dir.File("responses.tsv") : "", "writer-t",
                         pageEntries, bSentinel);
    }
    bool Run(const std::function<bool()>& done) { return RunUntil({m_pBase}, done); }
    std::size_t Puts(const std::string& url) const
    {
        return std::count_if(m_pRedis->m_vecCommands.begin(), m_pRedis->m_vecCommands.end(),
                             [&](const Command& cmd) { return IsPutOf(cmd, url); });
    }
    std::size_t Pings(const char* word = "PING") const
    {
        return std::count_if(m_pRedis->m_vecCommands.begin(), m_pRedis->m_vecCommands.end(),
                             [&](const Command& cmd) { return cmd[0] == word; });
    }
    CRedisResponseSource& Source() { return *m_instance.m_pSource; }

    CTestDir m_dir;
    std::unique_ptr<CFakeRedis> m_pRedis;
    CInstance m_instance;
};

// A Redis that answers the read with an error has not been read: the
// instance does not count itself connected, tries again after the back-off,
// and once a read succeeds it serves the hash and the writer puts its file.
TEST_F(RedisSourceTest, ErrorAnswerToTheReadIsALossAndTheReadIsTriedAgain)
{
    struct
    {
        const char* name;
        std::function<std::optional<std::string>(const Command&)> fault;
        bool auth = false; // a refusal of the user's rights, counted as such
    } cases[] = {
        {"a Redis loading its data after a restart",
         [](const Command& cmd) -> std::optional<std::string>
         {
             if (cmd[0] == "SUBSCRIBE" || cmd[0] == "SELECT")
                 return std::nullopt;
             return std::string("-LOADING Redis is loading the dataset in memory\r\n");
         }},
        {"the hash's key of another type",
         [](const Command& cmd) -> std::optional<std::string>
         {
             if ((cmd[0] == "HSCAN" || cmd[0] == "HGETALL") && cmd[1] == "kestrum:responses")
                 return std::string("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
             return std::nullopt;
         }},
        {"an error on a later page of the read",
         [](const Command& cmd) -> std::optional<std::string>
         {
             if (cmd[0] == "HSCAN" && cmd[1] == "kestrum:responses" && cmd[2] != "0")
                 return std::string("-ERR the cursor went astray\r\n");
             return std::nullopt;
         }},
        {"a user without the right to read the stamps",
         [](const Command& cmd) -> std::optional<std::string>
         {
             if (cmd[0] == "HSCAN" && cmd[1] == "kestrum:stamps")
                 return std::string("-NOPERM this user has no permissions to run the 'hscan' command\r\n");
             return std::nullopt;
         },
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_instance = CInstance();
        m_pRedis->m_mapHash = {{"http://a/1", "one"}, {"http://a/2", "two"}, {"http://a/3", "three"}};
        WriteFile(m_dir.File("responses.tsv"), {{"http://a/mine", "this writer's"}});
        m_pRedis->m_fnAnswer = c.fault;
        Start(true);
        bool everConnected = false;
        ASSERT_TRUE(Run(
            [&]()
            {
                everConnected =
                    everConnected || Source().IsLive() || Source().Counters().m_nConnected.Get() != 0;
                return m_pRedis->Connections() >= 6; // the third attempt
            }));
        EXPECT_FALSE(everConnected) << "connected after an error answer";
        EXPECT_EQ(0u, m_pRedis->m_mapHash.count("http://a/mine")) << "nothing is put before a read";
        if (c.auth)
            EXPECT_GE(Source().Counters().m_nAuthFailures.Get(), 2u) << "each refused attempt counts";
        else
            EXPECT_EQ(0u, Source().Counters().m_nAuthFailures.Get());

        m_pRedis->m_fnAnswer = nullptr;
        ASSERT_TRUE(Run([&]() { return m_instance.Live() && Source().PutsWaiting() == 0; }));
        EXPECT_EQ(1u, Source().Counters().m_nConnected.Get());
        EXPECT_EQ("one", m_instance.Held("http://a/1"));
        EXPECT_EQ("three", m_instance.Held("http://a/3"));
        EXPECT_EQ("this writer's", m_pRedis->m_mapHash["http://a/mine"]);
    }
}

// The whole hash takes longer to read than a PING may wait, one page after
// the other: no loss while Redis answers each page in time; a Redis that
// stops answering within the read is lost as one that stops at any time.
TEST_F(RedisSourceTest, ALongReadIsNoLossWhileRedisKeepsAnswering)
{
    struct
    {
        const char* name;
        int64_t gapMs; // between one answer and the next
        bool lost;
    } cases[] = {
        {"every page within 2 s, 16 s in all", 2000, false},
        {"one page 7 s late", 7000, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_instance = CInstance();
        for (int i = 0; i < 8; ++i)
            m_pRedis->m_mapHash["http://a/" + std::to_string(i)] = "response " + std::to_string(i);
        // Each page waits for the test; a read in one reply comes in eight parts.
        m_pRedis->m_fnHoldParts = [](const Command& cmd)
        {
            if (cmd[0] == "HSCAN" && cmd[1] == "kestrum:responses")
                return 1;
            return cmd[0] == "HGETALL" ? 8 : 0;
        };
        Start(false, 1);
        ASSERT_TRUE(Run([&]() { return m_pRedis->Held() > 0; }));
        for (int step = 0; step < 12 && !m_instance.Live() && m_pRedis->Connections() == 2; ++step)
        {
            for (int64_t waited = 0; waited < c.gapMs; waited += 1000)
            {
                m_instance.m_nNowMs += 1000;
                Source().Poll(m_instance.m_nNowMs);
                RunOnce({m_pBase});
            }
            m_pRedis->Release();
            Run([&]() { return m_pRedis->Held() > 0 || m_instance.Live() || m_pRedis->Connections() > 2; });
        }
        if (c.lost)
        {
            EXPECT_TRUE(Run([&]() { return m_pRedis->Connections() > 2; })) << "never counted as lost";
            continue;
        }
        EXPECT_TRUE(m_instance.Live());
        EXPECT_EQ(2, m_pRedis->Connections()) << "the read was taken for a lost Redis";
        EXPECT_GT(m_instance.m_nNowMs, 3 * CRedisResponseSource::kAnswerTimeoutMs) << "the read was long";
        EXPECT_EQ(8u, m_instance.m_store.Size());
    }
}

// With Sentinels the liveness check is ROLE, sent also between the pages of
// a long read: a master that keeps answering is no loss; one that says it is
// a replica while the hash is read is left at once, before the read ends, so
// the instance never counts itself connected to it.
TEST_F(RedisSourceTest, WithSentinelsRoleIsTheLivenessCheckAlsoDuringTheRead)
{
    for (bool demoted : {false, true})
    {
        SCOPED_TRACE(demoted ? "demoted during the read" : "master throughout");
        TearDown();
        SetUp();
        m_instance = CInstance();
        for (int i = 0; i < 8; ++i)
            m_pRedis->m_mapHash["http://a/" + std::to_string(i)] = "response " + std::to_string(i);
        // Each page waits for the test.
        m_pRedis->m_fnHoldParts = [](const Command& cmd)
        { return cmd[0] == "HSCAN" && cmd[1] == "kestrum:responses" ? 1 : 0; };
        bool reading = false;
        m_pRedis->m_fnAnswer = [&](const Command& cmd) -> std::optional<std::string>
        {
            reading = reading || cmd[0] == "HSCAN";
            if (demoted && reading && cmd[0] == "ROLE")
                return CFakeRedis::Array({CFakeRedis::Bulk("slave"), CFakeRedis::Bulk("127.0.0.1"),
                                          ":6379\r\n", CFakeRedis::Bulk("connected"), ":0\r\n"});
            return std::nullopt;
        };
        Start(false, 1, true);
        ASSERT_TRUE(Run([&]() { return m_pRedis->Held() > 0; }));
        // Two connections to the Sentinel (asking, watching), two to the master.
        ASSERT_EQ(4, m_pRedis->Connections());
        const std::size_t rolesBefore = Pings("ROLE");
        auto step = [&](int64_t gapMs)
        {
            for (int64_t waited = 0; waited < gapMs; waited += 1000)
            {
                m_instance.m_nNowMs += 1000;
                Source().Poll(m_instance.m_nNowMs);
                RunOnce({m_pBase});
            }
            // The page, and the ROLE's answer waiting behind it.
            m_pRedis->Release();
        };
        if (demoted)
        {
            step(1000);
            // The ROLE went out in the step's loop run; the fake reads it in a later one.
            ASSERT_TRUE(Run([&]() { return Pings("ROLE") > rolesBefore; }))
                << "no ROLE while the hash was read";
            EXPECT_TRUE(Run([&]() { return m_pRedis->Connections() > 4; }))
                << "a master that says it is a replica kept while the hash was read";
            EXPECT_FALSE(m_instance.Live());
            EXPECT_EQ(0u, Source().Counters().m_nConnected.Get());
            EXPECT_LT(m_instance.m_store.Size(), 8u) << "the read went on";
            continue;
        }
        for (int i = 0; i < 12 && !m_instance.Live() && m_pRedis->Connections() == 4; ++i)
        {
            step(2000);
            Run([&]() { return m_pRedis->Held() > 0 || m_instance.Live() || m_pRedis->Connections() > 4; });
        }
        EXPECT_TRUE(m_instance.Live());
        EXPECT_EQ(4, m_pRedis->Connections()) << "the read was taken for a lost Redis";
        EXPECT_GT(m_instance.m_nNowMs, 3 * CRedisResponseSource::kAnswerTimeoutMs) << "the read was long";
        EXPECT_GE(Pings("ROLE"), rolesBefore + 8) << "no ROLE between the pages";
        EXPECT_EQ(0u, Pings("PING")) << "PING sent to a master named by Sentinels";
        EXPECT_EQ(1u, Source().Counters().m_nConnected.Get());
        EXPECT_EQ(8u, m_instance.m_store.Size());
        EXPECT_EQ("127.0.0.1:" + std::to_string(m_pRedis->Port()), Source().Counters().m_strMaster);
    }
}

// After a reconnection the whole hash is read again: a URL removed meanwhile
// (no message reached the instance) is withdrawn from its clients; but a
// Redis that lost its data and holds only what the writers have put back so
// far withdraws nothing yet.
TEST_F(RedisSourceTest, WhatTheHashLostWhileCutOffIsWithdrawnUnlessRedisLostItsData)
{
    struct
    {
        const char* name;
        std::function<void(CFakeRedis&)> whileCutOff;
        bool withdrawn;
    } cases[] = {
        {"removed from a Redis that kept its data", [](CFakeRedis& r) { r.m_mapHash.erase("http://a/2"); },
         true},
        {"Redis restarted without its data, one URL put back",
         [](CFakeRedis& r)
         {
             r.LoseData();
             r.m_mapHash["http://a/1"] = "one";
         },
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_instance = CInstance();
        m_pRedis->m_mapHash = {{"http://a/1", "one"}, {"http://a/2", "two"}, {"http://a/3", "three"}};
        Start(false);
        ASSERT_TRUE(Run([&]() { return m_instance.Live(); }));
        ASSERT_EQ("two", m_instance.Held("http://a/2"));
        m_instance.m_vecChanges.clear();

        c.whileCutOff(*m_pRedis);
        m_pRedis->DropAll();
        ASSERT_TRUE(Run([&]() { return m_instance.Reconnects() == 1 && m_instance.Live(); }));
        EXPECT_EQ("one", m_instance.Held("http://a/1"));
        if (c.withdrawn)
        {
            EXPECT_EQ("(none)", m_instance.Held("http://a/2"));
            ASSERT_EQ(1u, m_instance.m_vecChanges.size());
            EXPECT_EQ("http://a/2", m_instance.m_vecChanges[0].m_strUrl);
            EXPECT_EQ(nullptr, m_instance.m_vecChanges[0].m_pResponse);
        }
        else
        {
            EXPECT_EQ("two", m_instance.Held("http://a/2"));
            EXPECT_EQ("three", m_instance.Held("http://a/3"));
            EXPECT_TRUE(m_instance.m_vecChanges.empty());
        }
    }
}

// A value that the reconnection's read cannot serve is logged and counted,
// and the response held for its URL stays.
TEST_F(RedisSourceTest, ValueRefusedByTheReadKeepsTheResponseHeld)
{
    const std::string cases[] = {std::string("zero\0byte", 9), std::string(48001, 'x')};
    for (const std::string& bad : cases)
    {
        SCOPED_TRACE(bad.size());
        TearDown();
        SetUp();
        m_instance = CInstance();
        m_pRedis->m_mapHash = {{"http://a/1", "good"}, {"http://a/2", "two"}};
        Start(false);
        ASSERT_TRUE(Run([&]() { return m_instance.Live(); }));
        m_pRedis->m_mapHash["http://a/1"] = bad;
        m_pRedis->m_mapHash["http://a/2"] = "two, changed";
        m_pRedis->DropAll();
        ASSERT_TRUE(Run([&]() { return m_instance.Reconnects() == 1 && m_instance.Live(); }));
        EXPECT_EQ("good", m_instance.Held("http://a/1"));
        EXPECT_EQ("two, changed", m_instance.Held("http://a/2"));
        EXPECT_EQ(1u, Source().Counters().m_nRefusedValues.Get());
    }
}

// What a writer wrote and Redis did not keep is put again once Redis is
// reached again, and only that: a put lost on its way, one answered with an
// error, a whole file that a Redis restarted without its data lacks. A put
// that arrived, though its answer was lost, is not put twice.
TEST_F(RedisSourceTest, WriterPutsBackWhatRedisLacksAfterReconnecting)
{
    const std::string edited = "http://a/1";
    struct
    {
        const char* name;
        std::function<std::optional<std::string>(CFakeRedis&, const Command&)> answerPut;
        bool silent;              // the connection goes down before the put's answer
        bool loseData;            // Redis restarted without its data
        std::size_t putsOfEdited; // in all, the first included
    } cases[] = {
        {"a put lost before it reached Redis", [](CFakeRedis&, const Command&) { return std::string(); },
         true, false, 2},
        {"a put that arrived, its answer lost",
         [](CFakeRedis& r, const Command& cmd)
         {
             r.Execute(cmd);
             return std::string();
         },
         true, false, 1},
        {"a put answered with an error",
         [](CFakeRedis&, const Command&)
         { return std::string("-OOM command not allowed when used memory > 'maxmemory'.\r\n"); },
         false, false, 2},
        {"a Redis restarted without its data", nullptr, false, true, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_instance = CInstance();
        std::map<std::string, std::string> file = {{edited, "one"}, {"http://a/2", "two"}};
        WriteFile(m_dir.File("responses.tsv"), file);
        Start(true);
        ASSERT_TRUE(Run([&]() { return m_instance.Live() && Source().PutsWaiting() == 0; }));
        ASSERT_EQ(file, m_pRedis->m_mapHash);

        // An edit of the file, read a second later.
        file[edited] = "one, edited";
        WriteFile(m_dir.File("responses.tsv"), file);
        m_instance.m_nWallMs = 2000;
        if (c.answerPut)
            m_pRedis->m_fnAnswer = [&](const Command& cmd) -> std::optional<std::string>
            {
                if (IsPutOf(cmd, edited))
                    return c.answerPut(*m_pRedis, cmd);
                return std::nullopt;
            };
        const std::size_t pings = Pings();
        m_instance.m_nNowMs += 1000;
        Source().Poll(m_instance.m_nNowMs);
        ASSERT_TRUE(Run([&]() { return Puts(edited) == 2; }));
        if (!c.silent)
        {
            // The PING sent with the put is answered after it; once the
            // next one goes out, the put's answer was taken, and no second
            // put followed it before the reconnection.
            for (int i = 0; i < 1000 && Pings() < pings + 2; ++i)
            {
                Source().Poll(++m_instance.m_nNowMs);
                RunOnce({m_pBase});
            }
            ASSERT_EQ(pings + 2, Pings());
            EXPECT_EQ(2u, Puts(edited)) << "put again before the reconnection";
        }

        m_pRedis->m_fnAnswer = nullptr;
        if (c.loseData)
            m_pRedis->LoseData();
        m_pRedis->DropAll();
        ASSERT_TRUE(Run(
            [&]()
            { return m_instance.Reconnects() == 1 && m_instance.Live() && Source().PutsWaiting() == 0; }));
        EXPECT_EQ(file, m_pRedis->m_mapHash);
        EXPECT_EQ("2000 writer-t", m_pRedis->m_mapStamps[edited]);
        EXPECT_EQ(c.putsOfEdited + 1, Puts(edited)) << "puts of the edited URL, its first put included";
        EXPECT_EQ("one, edited", m_instance.Held(edited));
    }
}

// The writes of Redis's own script, as kestrum:stamps orders them: the newer
// stays (by time, then by the writer's name), a stamp alone leaves the
// response and tells nobody, a removal removes.
TEST(RedisScriptTest, PutKeepsTheNewerWriteOfAURL)
{
    CTestDir dir;
    servertest::CRedisServer redis(dir.File("redis.log"));
    if (!redis.Start())
        GTEST_SKIP() << "no redis-server to run (Debian package redis-server)";
    const std::string url = "http://a/u";
    const std::string text = "new";
    struct
    {
        const char* name;
        const char* held; // the stamp held before; null: none
        CWriteStamp stamp;
        ERedisPut put;
        const char* reply;
        const char* after; // the response after it
    } cases[] = {
        {"no stamp held", nullptr, {2000, "b"}, ERedisPut::Response, "1", "new"},
        {"an older one held", "1999 z", {2000, "b"}, ERedisPut::Response, "1", "new"},
        {"a newer one held", "2001 a", {2000, "b"}, ERedisPut::Response, "0", "old"},
        {"the same time, a larger name", "2000 c", {2000, "b"}, ERedisPut::Response, "0", "old"},
        {"the same time, a longer name", "2000 bb", {2000, "b"}, ERedisPut::Response, "0", "old"},
        {"the same time, a smaller name", "2000 a", {2000, "b"}, ERedisPut::Response, "1", "new"},
        {"the same write again", "2000 b", {2000, "b"}, ERedisPut::Response, "1", "new"},
        {"an unreadable one held", "soon", {2000, "b"}, ERedisPut::Response, "1", "new"},
        {"a removal", "1000 a", {2000, "b"}, ERedisPut::Removal, "1", ""},
        {"a stamp alone", "1000 a", {2000, "b"}, ERedisPut::Stamp, "1", "old"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        redis.Command({"DEL", "kestrum:responses", "kestrum:stamps"});
        redis.Command({"HSET", "kestrum:responses", url, "old"});
        if (c.held != nullptr)
            redis.Command({"HSET", "kestrum:stamps", url, c.held});
        EXPECT_EQ(c.reply, redis.Command(RedisPutCommand(url, c.put, &text, c.stamp)));
        EXPECT_EQ(c.after, redis.Command({"HGET", "kestrum:responses", url}));
        const std::string stamp = redis.Command({"HGET", "kestrum:stamps", url});
        EXPECT_EQ(std::string(c.reply) == "1" ? WriteStampText(c.stamp) : std::string(c.held), stamp);
    }
}

// Two writers with files that differ, and a reader, on one Redis: the fleet
// serves the newer write of each URL. Redis restarted without its data, the
// writers put back what they hold, one after the other in either order, and
// the reader reconnects in between: every instance ends as it was and none
// changed what it served meanwhile, and Redis holds what it held.
TEST(RedisWritersTest, ARedisRestartedWithoutItsDataChangesNothingTheFleetServes)
{
    CTestDir dir;
    servertest::CRedisServer redis(dir.File("redis.log"));
    if (!redis.Start())
        GTEST_SKIP() << "no redis-server to run (Debian package redis-server)";
    std::vector<std::string> urls;
    for (int i = 1; i <= 5; ++i)
        urls.push_back("http://fleet/" + std::to_string(i));
    auto fileOf = [&](const std::string& prefix)
    {
        std::map<std::string, std::string> file;
        for (std::size_t i = 0; i < urls.size(); ++i)
            file[urls[i]] = prefix + std::to_string(i + 1);
        return file;
    };
    auto held = [&]()
    {
        std::map<std::string, std::string> all;
        for (const std::string& url : urls)
        {
            const std::string text = redis.Command({"HGET", "kestrum:responses", url});
            if (!text.empty())
                all[url] = text;
        }
        return all;
    };
    for (const bool aFirst : {true, false})
    {
        SCOPED_TRACE(aFirst ? "A puts back first" : "B puts back first");
        redis.Command("FLUSHALL");
        std::unique_ptr<event_base, CCheckedEventBaseFree> baseA(event_base_new()), baseB(event_base_new()),
            baseR(event_base_new());
        CInstance a, b, r;
        // A starts first; B later with a file of its own, which wins; then A's
        // file is edited for one URL, the last write of that URL.
        WriteFile(dir.File("a.tsv"), fileOf("a"));
        a.m_nWallMs = 1000;
        a.Start(baseA.get(), redis.Port(), dir.File("a.tsv"), "writer-a");
        ASSERT_TRUE(RunUntil({baseA.get()}, [&]() { return a.Live() && held() == fileOf("a"); }));
        WriteFile(dir.File("b.tsv"), fileOf("b"));
        b.m_nWallMs = 2000;
        b.Start(baseB.get(), redis.Port(), dir.File("b.tsv"), "writer-b");
        ASSERT_TRUE(
            RunUntil({baseA.get(), baseB.get()}, [&]() { return b.Live() && held() == fileOf("b"); }));
        std::map<std::string, std::string> edited = fileOf("a");
        edited[urls[0]] = "a1, edited";
        WriteFile(dir.File("a.tsv"), edited);
        a.m_nWallMs = 3000;
        a.m_pSource->Poll(a.m_nNowMs += 1000);
        std::map<std::string, std::string> served = fileOf("b");
        served[urls[0]] = "a1, edited";
        r.Start(baseR.get(), redis.Port(), "", "reader");
        ASSERT_TRUE(RunUntil({baseA.get(), baseB.get(), baseR.get()},
                             [&]() {
                                 return r.Live() && held() == served && a.All() == served &&
                                        b.All() == served && r.All() == served;
                             }));
        a.m_vecChanges.clear();
        b.m_vecChanges.clear();
        r.m_vecChanges.clear();

        redis.Stop();
        ASSERT_TRUE(redis.Start());
        CInstance& first = aFirst ? a : b;
        CInstance& second = aFirst ? b : a;
        event_base* pFirst = aFirst ? baseA.get() : baseB.get();
        event_base* pSecond = aFirst ? baseB.get() : baseA.get();
        ASSERT_TRUE(RunUntil(
            {pFirst}, [&]()
            { return first.Reconnects() == 1 && first.Live() && first.m_pSource->PutsWaiting() == 0; }));
        ASSERT_TRUE(RunUntil({baseR.get()}, [&]() { return r.Reconnects() == 1 && r.Live(); }));
        ASSERT_TRUE(RunUntil(
            {pSecond}, [&]()
            { return second.Reconnects() == 1 && second.Live() && second.m_pSource->PutsWaiting() == 0; }));
        EXPECT_TRUE(RunUntil(
            {baseA.get(), baseB.get(), baseR.get()}, [&]()
            { return held() == served && a.All() == served && b.All() == served && r.All() == served; }))
            << "Redis holds another response for some URL";
        EXPECT_EQ(served, a.All());
        EXPECT_EQ(served, b.All());
        EXPECT_EQ(served, r.All());
        EXPECT_TRUE(a.m_vecChanges.empty() && b.m_vecChanges.empty() && r.m_vecChanges.empty())
            << "changes published: A " << a.m_vecChanges.size() << ", B " << b.m_vecChanges.size()
            << ", reader " << r.m_vecChanges.size();
        a.m_pSource.reset();
        b.m_pSource.reset();
        r.m_pSource.reset();
    }
}

} // namespace
