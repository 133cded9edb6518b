// Hits from the shared response table, writer and reader together: the URL
// cache store mirrored by its publisher into the named section, and a host
// thread's CResponseTableHits answering from it, both on hand-driven clocks.
// What a host calls "an exchange" here is what the local API does for it:
// AddRequest for this process, then the stored response.
#include "api/ResponseTableHits.h"

#include "api/ClientStatus.h"
#include "api/ResponseTablePublisher.h"
#include "api/SharedMemInt.h"
#include "common/KeepAliveHTTPPeer.h"
#include "common/OpenDescriptors.h"
#include "common/TestProcess.h"
#include "common/TestSharedMem.h"
#include "protocol/URLCache.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

uint64_t g_nNowMs = 5000000;
uint64_t HandClock()
{
    return g_nNowMs;
}

const char kCaller[] = "4242";

class ResponseTableHitsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int s_nTest = 0;
        m_strPrefix =
            "kestrum-hits-" + std::to_string(TestProcessId()) + "-" + std::to_string(++s_nTest) + ".";
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", m_strPrefix.c_str());
        RemoveSections();
        m_cache.SetClock([this] { return m_tNow; });
        m_pPublisher.reset(new CResponseTablePublisher(&m_cache, 1 << 20, 28324));
        CResponseTableHits::CheckAgainSoon(); // the process's view of an earlier case's table
    }
    void TearDown() override
    {
        m_pHits.reset();
        m_pPublisher.reset();
        RemoveSections();
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", nullptr);
    }
    static void RemoveSections()
    {
        TestRemoveSharedMemory(CSharedMemInt::GlobalName(kResponseTableName));
        TestRemoveSharedMemory(CSharedMemInt::LocalName(kResponseTableName));
    }

    // One RequestURL of this host thread: from the table when it may, else
    // an exchange with the store. True for a hit from memory.
    bool Call(const std::string& url, std::string* pOut = nullptr)
    {
        std::string out;
        const bool hit = m_pHits->TryHit(url.data(), url.size(), &out);
        if (!hit)
        {
            out = m_cache.AddRequest(url, kCaller);
            m_pHits->NoteExchange(url.data(), url.size());
        }
        if (pOut != nullptr)
            *pOut = out;
        return hit;
    }
    // Both clocks on by the same time.
    void Advance(int64_t seconds)
    {
        m_tNow += seconds;
        g_nNowMs += static_cast<uint64_t>(seconds) * 1000;
    }

    std::string m_strPrefix;
    int64_t m_tNow = 1000000;
    CURLCache m_cache{nullptr};
    std::unique_ptr<CResponseTablePublisher> m_pPublisher;
    std::unique_ptr<CResponseTableHits> m_pHits{new CResponseTableHits(HandClock)};
};

// A caller that asks once a second for an hour is answered from memory
// nearly always, and its URL is never swept; once it stops, the URL goes no
// earlier than 600 s after its last call and at most a window and a sweep
// period later than that.
TEST_F(ResponseTableHitsTest, AURLHitOnlyFromMemoryStaysAliveAndGoesWhenItsCallerStops)
{
    ASSERT_TRUE(m_pPublisher->Publish(false));
    int exchanges = 0;
    int64_t lastCall = 0;
    for (int second = 0; second < 3600; ++second)
    {
        if (!Call("u"))
            ++exchanges;
        lastCall = m_tNow;
        if (second % 120 == 119)
            m_cache.Sweep();
        ASSERT_NE(nullptr, m_cache.FindEntry("u")) << "dropped at second " << second;
        Advance(1);
    }
    EXPECT_LE(exchanges, 3600 / 60 + 2);
    EXPECT_GE(exchanges, 3600 / 61);

    int64_t dropped = 0;
    for (int second = 0; second < 2000 && dropped == 0; ++second)
    {
        Advance(1);
        if ((m_tNow - lastCall) % 120 == 0)
        {
            m_cache.Sweep();
            if (m_cache.FindEntry("u") == nullptr)
                dropped = m_tNow;
        }
    }
    ASSERT_NE(0, dropped);
    EXPECT_GT(dropped - lastCall, 600) << "dropped before 600 s had passed since the last call";
    EXPECT_LE(dropped - lastCall, 600 + 60 + 120);
}

// A thread that polls many URLs keeps a note of its exchange for each: after
// its first two rounds nearly every call is answered from memory.
TEST_F(ResponseTableHitsTest, AThreadPollingAThousandURLsHitsNearlyAlways)
{
    m_pPublisher.reset(new CResponseTablePublisher(&m_cache, 4 << 20, 28324)); // 8192 slots
    ASSERT_TRUE(m_pPublisher->Publish(false));
    for (int i = 0; i < 1000; ++i)
        m_cache.AddRequest("http://example.com/item/" + std::to_string(i), "other");
    int exchanges[3] = {0, 0, 0};
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 1000; ++i)
            if (!Call("http://example.com/item/" + std::to_string(i)))
                ++exchanges[round];
    EXPECT_EQ(1000, exchanges[0]);
    EXPECT_LE(exchanges[2], 10) << "exchanges in the third round, of 1000 calls";
}

// Every host thread answers from the process's one view of the table: the
// table's address space and its descriptors are spent once, however many
// threads call.
TEST_F(ResponseTableHitsTest, ManyHostThreadsShareOneViewOfTheTable)
{
    m_cache.AddRequest("u", kCaller);
    m_cache.SetResponse("u", "shared");
    ASSERT_TRUE(m_pPublisher->Publish(false));
    const int before = OpenDescriptors();
    std::vector<std::unique_ptr<CResponseTableHits>> threads(16);
    std::vector<std::thread> running;
    std::atomic<int> hits{0};
    for (auto& hits_of_thread : threads)
    {
        hits_of_thread.reset(new CResponseTableHits(HandClock));
        CResponseTableHits* mine = hits_of_thread.get();
        running.emplace_back(
            [mine, &hits]
            {
                // A thread that meets another one checking the table asks the
                // local API meanwhile (here: yields, as an exchange would take
                // a while); after that check each one hits. The bound is
                // generous wall time, not a count of yields: on a loaded
                // machine the checking thread may sit off its core through
                // any number of the others' yields.
                std::string out;
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                for (int call = 0; call == 0 || std::chrono::steady_clock::now() < giveUp; ++call)
                {
                    if (call > 0)
                        std::this_thread::yield();
                    if (mine->TryHit("u", 1, &out))
                    {
                        hits += out == "shared" ? 1 : 0;
                        break;
                    }
                    mine->NoteExchange("u", 1);
                }
            });
    }
    for (auto& t : running)
        t.join();
    EXPECT_EQ(16, hits.load());
    if (before >= 0)
    {
        EXPECT_LE(OpenDescriptors() - before, 2) << "descriptors for 16 threads' use of one table";
    }
}

// After each change the next call finds what the local API would answer:
// from memory where the table holds it, else by an exchange.
TEST_F(ResponseTableHitsTest, EveryChangeReachesTheNextCall)
{
    ASSERT_TRUE(m_pPublisher->Publish(false));
    m_cache.AddRequest("u", "other");
    m_cache.AddRequest("u", "third");
    m_cache.SetResponse("u", "first");
    std::string out;
    EXPECT_FALSE(Call("u", &out)) << "no exchange for the URL yet";
    EXPECT_TRUE(Call("u", &out));
    EXPECT_EQ("first", out);

    const struct
    {
        const char* what;
        std::function<void(CURLCache&)> change;
        bool bHit;
        const char* expect;
    } cases[] = {
        {"pushed", [](CURLCache& c) { c.SetResponse("u", "second"); }, true, "second"},
        {"unchanged", [](CURLCache&) {}, true, "second"},
        {"another caller withdrew", [](CURLCache& c) { c.RemoveRequest("u", "other"); }, false, "second"},
        {"after the exchange", [](CURLCache&) {}, true, "second"},
        {"pushed, too large for the table",
         [](CURLCache& c) { c.SetResponse("u", std::string(2 << 20, 'x')); }, false, nullptr},
        {"pushed, fits again", [](CURLCache& c) { c.SetResponse("u", "third"); }, true, "third"},
        {"this caller withdrawn", [](CURLCache& c) { c.RemoveRequest("u", kCaller); }, false, "third"},
        // Gone from the table; asked for again before the server has taken a
        // list without it, it comes back with the response the server holds.
        {"every caller withdrawn",
         [](CURLCache& c)
         {
             c.RemoveRequest("u", kCaller);
             c.RemoveRequest("u", "third");
         },
         false, "third"},
    };
    for (const auto& c : cases)
    {
        c.change(m_cache);
        EXPECT_EQ(c.bHit, Call("u", &out)) << c.what;
        if (c.expect != nullptr)
        {
            EXPECT_EQ(c.expect, out) << c.what;
        }
    }
    EXPECT_EQ(1u, m_pPublisher->GetNotFitted());

    // Swept: the next call is an exchange, which registers it afresh.
    EXPECT_TRUE(Call("u"));
    Advance(700);
    m_cache.Sweep();
    EXPECT_EQ(nullptr, m_cache.FindEntry("u"));
    EXPECT_FALSE(Call("u"));

    // Withdrawn with the port: no hit from the next call on.
    EXPECT_TRUE(Call("u"));
    m_pPublisher->Withdraw();
    EXPECT_FALSE(Call("u"));
}

TEST_F(ResponseTableHitsTest, TheStatusTellsWhatTheTableHolds)
{
    CClientStatus status(nullptr, nullptr, 28324, [] { return int64_t(1); });
    EXPECT_FALSE(status.Build()["ResponseTablePublished"].asBool()) << "switched off";
    status.SetResponseTable(m_pPublisher.get());
    m_cache.AddRequest("a", "1");
    m_cache.SetResponse("a", std::string(100, 'r'));
    ASSERT_TRUE(m_pPublisher->Publish(false));
    m_cache.AddRequest("b", "1");
    m_cache.SetResponse("b", std::string(2 << 20, 'x'));
    const Json::Value doc = status.Build();
    EXPECT_TRUE(doc["ResponseTablePublished"].asBool());
    EXPECT_EQ(1u << 20, doc["ResponseTableCapacityBytes"].asUInt64());
    EXPECT_EQ(1u, doc["ResponseTableEntries"].asUInt64()) << "b did not fit";
    EXPECT_EQ(128u, doc["ResponseTableBytesUsed"].asUInt64()) << "one 128-byte block";
    EXPECT_EQ(1u, doc["ResponseTableNotFitted"].asUInt64());
    m_pPublisher->Withdraw();
    EXPECT_FALSE(status.Build()["ResponseTablePublished"].asBool());
}

const char kPrefixEnv[] = "KESTRUM_TEST_SHM_PREFIX";

// The publisher in another process: this program again, which publishes
// one response in the table of the prefix in its environment and waits to
// be killed.
TEST(ResponseTableHitsHelper, DISABLED_PublishAndWait)
{
    if (std::getenv(kPrefixEnv) == nullptr)
        GTEST_SKIP();
    CURLCache cache(nullptr);
    cache.AddRequest("u", "1");
    cache.SetResponse("u", "from the child");
    CResponseTablePublisher publisher(&cache, 1 << 20, 28324);
    ASSERT_TRUE(publisher.Publish(false));
    std::printf("published\n");
    std::fflush(stdout);
    TestSleepMs(60000); // killed by the test long before
}

TEST_F(ResponseTableHitsTest, AKilledPublishersTableIsLeftAndTheNextOneReplacesIt)
{
    CTestChild child;
    ASSERT_TRUE(child.Start("ResponseTableHitsHelper.DISABLED_PublishAndWait"));
    ASSERT_TRUE(child.WaitForOutput("published", 30000)) << child.Output();
    std::string out;
    EXPECT_FALSE(m_pHits->TryHit("u", 1, &out));
    m_pHits->NoteExchange("u", 1);
    ASSERT_TRUE(m_pHits->TryHit("u", 1, &out));
    EXPECT_EQ("from the child", out);

    child.Kill();
    g_nNowMs += CResponseTableHits::kRecheckMs;
    EXPECT_FALSE(m_pHits->TryHit("u", 1, &out)) << "answered from a dead publisher's table";

    m_cache.AddRequest("u", kCaller);
    m_cache.SetResponse("u", "from the next client");
    ASSERT_TRUE(m_pPublisher->Publish(false)) << "the dead publisher's section is taken over";
    g_nNowMs += CResponseTableHits::kRecheckMs;
    EXPECT_FALSE(m_pHits->TryHit("u", 1, &out)); // maps the new table
    m_pHits->NoteExchange("u", 1);
    ASSERT_TRUE(m_pHits->TryHit("u", 1, &out));
    EXPECT_EQ("from the next client", out);
}

TEST_F(ResponseTableHitsTest, ASecondPublisherWaitsForTheFirst)
{
    ASSERT_TRUE(m_pPublisher->Publish(false));
    CURLCache other(nullptr);
    CResponseTablePublisher second(&other, 1 << 20, 28325);
    EXPECT_FALSE(second.Publish(false));
    m_pPublisher->Withdraw();
    EXPECT_TRUE(second.Publish(false));
}

// A section that another user can write, under the table's name, is neither
// published in nor read.
TEST_F(ResponseTableHitsTest, AnotherUsersPlantedTableIsRefused)
{
    if (!CTestPlantedRecord::Possible())
        GTEST_SKIP() << "this test cannot act as another user";
    CTestPlantedRecord planted;
    ASSERT_TRUE(planted.Plant(CSharedMemInt::LocalName(kResponseTableName), 28324));
    EXPECT_FALSE(m_pPublisher->Publish(false));
    std::string out;
    EXPECT_FALSE(m_pHits->TryHit("u", 1, &out));
    EXPECT_EQ("", m_pHits->GetObjectName()) << "the planted section was mapped";
}

// A host of the other width: this program built for it, which reads the
// table of the prefix in its environment as a host thread would and prints
// what it got.
TEST(ResponseTableHitsHelper, DISABLED_ReadAndPrint)
{
    if (std::getenv(kPrefixEnv) == nullptr)
        GTEST_SKIP();
    CResponseTableHits hits;
    std::string out;
    const bool first = hits.TryHit("u", 1, &out);
    hits.NoteExchange("u", 1);
    const bool second = hits.TryHit("u", 1, &out);
    std::printf("read %d-bit: %s %s\n", static_cast<int>(sizeof(void*) * 8), first ? "hit" : "exchange",
                second ? out.c_str() : "(no hit)");
    std::fflush(stdout);
}

// 32- and 64-bit hosts of one machine share one client thread, and so one
// table: each reads what the other publishes.
TEST_F(ResponseTableHitsTest, HostsOfTheOtherWidthShareTheTable)
{
    const std::string other = TestOtherWidthProgram();
    if (other.empty())
        GTEST_SKIP() << "no build of the other width beside this one";
    m_cache.AddRequest("u", kCaller);
    m_cache.SetResponse("u", "from " + std::to_string(sizeof(void*) * 8) + " bits");
    ASSERT_TRUE(m_pPublisher->Publish(false));
    STestChildOptions options;
    options.strProgram = other;
    CTestChild reader;
    ASSERT_TRUE(reader.Start("ResponseTableHitsHelper.DISABLED_ReadAndPrint", options));
    ASSERT_TRUE(reader.Wait(60000));
    const std::string otherBits = sizeof(void*) == 8 ? "32" : "64";
    EXPECT_EQ(otherBits + "-bit: exchange from " + std::to_string(sizeof(void*) * 8) + " bits",
              LinesWithPrefix(reader.Output(), "read "))
        << reader.Output();
    m_pPublisher->Withdraw();

    CTestChild publisher;
    ASSERT_TRUE(publisher.Start("ResponseTableHitsHelper.DISABLED_PublishAndWait", options));
    ASSERT_TRUE(publisher.WaitForOutput("published", 30000)) << publisher.Output();
    std::string out;
    EXPECT_FALSE(m_pHits->TryHit("u", 1, &out));
    m_pHits->NoteExchange("u", 1);
    ASSERT_TRUE(m_pHits->TryHit("u", 1, &out));
    EXPECT_EQ("from the child", out);
    publisher.Kill();
}

// Both DLLs, the 32-bit and the 64-bit one, in hosts of their width, answer
// from one table that this process publishes beside a local API (a peer that
// counts its requests): each host reaches the local API twice (its first
// call, and its first call that finds the table) and then answers from
// memory. Runs where the Windows test host is built beside this program.
TEST_F(ResponseTableHitsTest, HostsOfBothWidthsAnswerFromTheTableThroughTheLibrary)
{
    std::vector<std::string> hosts;
    const std::string self = TestSelfPath();
    const std::string folder = self.substr(0, self.find_last_of("/\\") + 1);
    const std::string other = TestOtherWidthProgram();
    for (const std::string& dir : {folder, other.substr(0, other.find_last_of("/\\") + 1)})
        if (!dir.empty() && std::ifstream((dir + "kestrum-win-host.exe").c_str()).good())
            hosts.push_back(dir + "kestrum-win-host.exe");
    if (hosts.empty())
        GTEST_SKIP() << "no Windows test host beside this program";
    CKeepAliveHTTPPeer peer(
        [](int, int, const std::string&)
        { return CKeepAliveHTTPPeer::Send(CKeepAliveHTTPPeer::Reply("APIResult;00;from the local API")); });
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, "KestrumClientListenPort", false);
    ASSERT_TRUE(record.Write(peer.Port()));
    m_cache.AddRequest("u", kCaller);
    m_cache.SetResponse("u", "from the table");
    ASSERT_TRUE(m_pPublisher->Publish(false));
    for (const std::string& host : hosts)
    {
        const size_t before = peer.Targets().size();
        CTestChild child;
        ASSERT_TRUE(child.StartProgram(host, {"--repeat", "u", "1000"}));
        ASSERT_TRUE(child.Wait(60000));
        EXPECT_EQ("from the table", LinesWithPrefix(child.Output(), "response: ")) << host << child.Output();
        EXPECT_EQ(2u, peer.Targets().size() - before) << host << ": exchanges of 1000 calls";
    }
    record.Write(0);
    TestRemoveSharedMemory(CSharedMemInt::GlobalName("KestrumClientListenPort"));
    TestRemoveSharedMemory(CSharedMemInt::LocalName("KestrumClientListenPort"));
}

} // namespace
