// The URL cache store driven on a hand-set clock.
#include "protocol/URLCache.h"

#include "common/EventBaseTest.h"
#include "events/TimerEvent.h"
#include "protocol/URLCacheSink.h"

#include <event2/event.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

class URLCacheTest : public ::testing::Test
{
protected:
    URLCacheTest() : m_cache(nullptr)
    {
        m_cache.SetClock([this] { return m_tNow; });
    }

    int64_t m_tNow = 1000000;
    CURLCache m_cache;
};

TEST_F(URLCacheTest, NewURLIsPendingUntilAResponseIsSet)
{
    m_cache.AddRequest("http://a/", "7");
    EXPECT_EQ("", m_cache.GetResponse("http://a/"));
    m_cache.SetResponse("http://a/", "abc");
    EXPECT_EQ("abc", m_cache.GetResponse("http://a/"));

    // An empty response makes the answered URL look pending again; the URL stays.
    m_cache.SetResponse("http://a/", "");
    EXPECT_EQ("", m_cache.GetResponse("http://a/"));
    EXPECT_EQ(1u, m_cache.GetURLCount());
}

TEST_F(URLCacheTest, ResponseBytesAreKeptAsGiven)
{
    const std::string response("a;b\r\nc\0d\xff", 9);
    m_cache.AddRequest("u", "1");
    m_cache.SetResponse("u", response);
    EXPECT_EQ(response, m_cache.GetResponse("u"));
}

TEST_F(URLCacheTest, EmptyURLOrClientChangesNothing)
{
    m_cache.AddRequest("", "7");
    m_cache.AddRequest("u", "");
    EXPECT_EQ(0u, m_cache.GetURLCount());
    EXPECT_EQ(0, m_cache.GetLastChange());
    EXPECT_FALSE(m_cache.HasUnlistedChanges());

    m_cache.AddRequest("u", "7");
    m_tNow += 5;
    m_cache.RemoveRequest("u", "");
    m_cache.RemoveRequest("", "7");
    EXPECT_EQ(1u, m_cache.GetURLCount());
    EXPECT_EQ(1000000, m_cache.GetLastChange());
}

TEST_F(URLCacheTest, ResponseForUnknownURLIsDropped)
{
    m_cache.SetResponse("u", "early");
    EXPECT_EQ(0u, m_cache.GetURLCount());
    EXPECT_EQ("", m_cache.GetResponse("u"));
    m_cache.AddRequest("u", "7");
    EXPECT_EQ("", m_cache.GetResponse("u"));
}

TEST_F(URLCacheTest, KeysAreOpaqueBytes)
{
    m_cache.AddRequest("http://A/", "7");
    m_cache.SetResponse("http://a/", "lower");
    m_cache.SetResponse("http://A/ ", "trailing space");
    EXPECT_EQ("", m_cache.GetResponse("http://A/"));
    m_cache.AddRequest("http://a/", "7");
    EXPECT_EQ(2u, m_cache.GetURLCount());
}

TEST_F(URLCacheTest, RepeatOrSecondClientRefreshesOnlyThatClient)
{
    m_cache.AddRequest("u", "1");
    const int64_t added = m_tNow;
    m_tNow += 30;
    m_cache.AddRequest("u", "1");
    m_tNow += 30;
    m_cache.AddRequest("u", "2");

    EXPECT_EQ(added, m_cache.GetLastChange());
    const CURLCacheEntry* entry = m_cache.FindEntry("u");
    ASSERT_NE(nullptr, entry);
    ASSERT_EQ(2u, entry->m_mapClients.size());
    EXPECT_EQ(added + 30, entry->m_mapClients.at("1"));
    EXPECT_EQ(added + 60, entry->m_mapClients.at("2"));

    // Reading a response is no request: it refreshes nobody.
    m_tNow += 30;
    m_cache.GetResponse("u");
    EXPECT_EQ(added + 30, entry->m_mapClients.at("1"));
}

TEST_F(URLCacheTest, URLStaysUntilItsLastClientIsRemoved)
{
    m_cache.AddRequest("u", "1");
    m_cache.AddRequest("u", "2");
    m_cache.SetResponse("u", "abc");
    const int64_t added = m_tNow;

    m_tNow += 10;
    m_cache.RemoveRequest("u", "3"); // never asked
    m_cache.RemoveRequest("u", "1");
    EXPECT_EQ("abc", m_cache.GetResponse("u"));
    EXPECT_EQ(added, m_cache.GetLastChange());

    m_tNow += 10;
    m_cache.RemoveRequest("u", "2");
    EXPECT_EQ(nullptr, m_cache.FindEntry("u"));
    EXPECT_EQ("", m_cache.GetResponse("u"));
    EXPECT_EQ(added + 20, m_cache.GetLastChange());

    // Removing from an unknown URL is harmless and stamps nothing.
    m_tNow += 10;
    m_cache.RemoveRequest("u", "2");
    EXPECT_EQ(added + 20, m_cache.GetLastChange());
}

TEST_F(URLCacheTest, SweepKeepsSixHundredSecondsAndDropsSixHundredAndOne)
{
    m_cache.AddRequest("old", "1");
    m_cache.AddRequest("shared", "1");
    m_tNow += 1;
    m_cache.AddRequest("young", "2");
    m_cache.AddRequest("shared", "2");
    m_cache.SetResponse("shared", "kept");

    m_tNow += 599; // "old" and client 1 are exactly 600 s idle
    m_cache.Sweep();
    EXPECT_EQ(3u, m_cache.GetURLCount());

    m_tNow += 1; // 601 s for the first requests, 600 s for the second
    const int64_t sweptAt = m_tNow;
    m_cache.Sweep();
    EXPECT_EQ(nullptr, m_cache.FindEntry("old"));
    ASSERT_NE(nullptr, m_cache.FindEntry("shared"));
    EXPECT_EQ(1u, m_cache.FindEntry("shared")->m_mapClients.count("2"));
    EXPECT_EQ(0u, m_cache.FindEntry("shared")->m_mapClients.count("1"));
    EXPECT_EQ("kept", m_cache.GetResponse("shared"));
    EXPECT_NE(nullptr, m_cache.FindEntry("young"));
    EXPECT_EQ(sweptAt, m_cache.GetLastChange());

    m_tNow += 1;
    m_cache.Sweep();
    EXPECT_EQ(0u, m_cache.GetURLCount());
}

TEST_F(URLCacheTest, SweepWithoutExpiryStampsNothing)
{
    m_cache.AddRequest("u", "1");
    m_tNow += 100;
    m_cache.Sweep();
    EXPECT_EQ(1000000, m_cache.GetLastChange());
}

TEST_F(URLCacheTest, ClockGoingBackExpiresNothing)
{
    m_cache.AddRequest("u", "1");
    m_tNow -= 100000;
    m_cache.Sweep();
    EXPECT_EQ(1u, m_cache.GetURLCount());
}

TEST_F(URLCacheTest, EmptyStoreListsNothingButStampsTheListing)
{
    Json::Value list;
    m_tNow = 1234;
    EXPECT_EQ(0u, m_cache.BuildURLList(list));
    EXPECT_TRUE(list.isNull());
    EXPECT_EQ(1234, m_cache.GetLastListed());
}

TEST_F(URLCacheTest, ListRunsInAscendingByteOrder)
{
    for (const char* url : {"b", "a", "B", "\xc3\xa9", "a/"})
        m_cache.AddRequest(url, "1");
    Json::Value list;
    ASSERT_EQ(5u, m_cache.BuildURLList(list));
    const char* expected[] = {"B", "a", "a/", "b", "\xc3\xa9"};
    for (Json::ArrayIndex i = 0; i < 5; ++i)
        EXPECT_EQ(expected[i], list[i]["URL"].asString()) << i;
}

TEST_F(URLCacheTest, TwoURLsListAsTheDocumentedArray)
{
    m_cache.AddRequest("b", "1");
    m_cache.AddRequest("a", "1");
    Json::Value list;
    ASSERT_EQ(2u, m_cache.BuildURLList(list));
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("a", list[0]["URL"].asString());
    EXPECT_EQ("b", list[1]["URL"].asString());
    EXPECT_EQ(1u, list[0].size());
}

TEST_F(URLCacheTest, ChangeInTheListingSecondIsReported)
{
    m_cache.AddRequest("a", "1");
    EXPECT_TRUE(m_cache.HasUnlistedChanges());
    m_tNow += 1;
    Json::Value first;
    m_cache.BuildURLList(first);
    EXPECT_FALSE(m_cache.HasUnlistedChanges());

    // Same second as the listing: the stamps are equal, the change still counts.
    m_cache.AddRequest("b", "1");
    EXPECT_EQ(m_cache.GetLastListed(), m_cache.GetLastChange());
    EXPECT_TRUE(m_cache.HasUnlistedChanges());
    Json::Value again;
    EXPECT_EQ(2u, m_cache.BuildURLList(again));
    EXPECT_FALSE(m_cache.HasUnlistedChanges());

    m_tNow += 1;
    m_cache.RemoveRequest("a", "1");
    EXPECT_TRUE(m_cache.HasUnlistedChanges());
    Json::Value second;
    EXPECT_EQ(1u, m_cache.BuildURLList(second));
    EXPECT_FALSE(m_cache.HasUnlistedChanges());
}

TEST_F(URLCacheTest, ResetListedReportsAnyChangeEverSeen)
{
    m_cache.ResetListed();
    EXPECT_FALSE(m_cache.HasUnlistedChanges()); // never changed

    m_cache.AddRequest("a", "1");
    m_cache.RemoveRequest("a", "1"); // the set is empty again, but it changed
    m_tNow += 5;
    Json::Value list;
    m_cache.BuildURLList(list);
    EXPECT_FALSE(m_cache.HasUnlistedChanges());
    m_cache.ResetListed();
    EXPECT_EQ(0, m_cache.GetLastListed());
    EXPECT_TRUE(m_cache.HasUnlistedChanges());
}

TEST(URLCacheWithoutClock, DefaultClockIsTheWallClock)
{
    CURLCache cache(nullptr);
    cache.AddRequest("u", "1");
    EXPECT_GT(cache.GetLastChange(), 1600000000);
}

} // namespace

namespace
{

struct CFoundTimer
{
    const void* pArg;
    timeval tvExpiry;
    int nFound;
};

int FindTimerOf(const event_base*, const event* ev, void* arg)
{
    CFoundTimer* found = static_cast<CFoundTimer*>(arg);
    if (event_get_callback_arg(ev) == found->pArg && event_pending(ev, EV_TIMEOUT, &found->tvExpiry))
        ++found->nFound;
    return 0;
}

using URLCacheSweepTimer = CEventBaseTest;

TEST_F(URLCacheSweepTimer, PersistentTimerOfTwoMinutesSweepsTheStore)
{
    event_base* base = m_pBase;
    int64_t now = 1000;
    std::unique_ptr<CURLCache> cache(new CURLCache(base));
    cache->SetClock([&now] { return now; });
    CTimerEvent* timer = cache->GetSweepTimer();
    ASSERT_NE(nullptr, timer);
    EXPECT_EQ(EV_TIMEOUT | EV_PERSIST, timer->GetEvents());

    // The pending time-out lies two minutes ahead.
    timeval before;
    event_base_gettimeofday_cached(base, &before);
    CFoundTimer found{timer, {0, 0}, 0};
    event_base_foreach_event(base, FindTimerOf, &found);
    ASSERT_EQ(1, found.nFound);
    EXPECT_NEAR(120, found.tvExpiry.tv_sec - before.tv_sec, 2);

    // A firing runs the sweep on this store.
    cache->AddRequest("u", "1");
    now += 601;
    timer->OnEvent(-1, EV_TIMEOUT);
    EXPECT_EQ(0u, cache->GetURLCount());

    // Destroying the store takes its timer off the loop.
    cache.reset();
    found.nFound = 0;
    event_base_foreach_event(base, FindTimerOf, &found);
    EXPECT_EQ(0, found.nFound);
}

TEST_F(URLCacheTest, SlicedSweepGoesOnWhereItStopped)
{
    for (const char* url : {"a", "b", "c", "d", "e"})
        m_cache.AddRequest(url, "1");
    m_tNow += 300;
    m_cache.AddRequest("c", "2");
    m_tNow += 301; // "c" has a client of 301 s, the others only one of 601 s

    EXPECT_FALSE(m_cache.SweepSlice(2));
    EXPECT_TRUE(m_cache.IsSweeping());
    EXPECT_EQ(3u, m_cache.GetURLCount()); // "a" and "b" gone
    m_tNow += 1000;                       // the round keeps the time it started with
    EXPECT_FALSE(m_cache.SweepSlice(2));
    EXPECT_EQ(2u, m_cache.GetURLCount()); // "d" gone, "c" kept
    EXPECT_TRUE(m_cache.SweepSlice(2));
    EXPECT_FALSE(m_cache.IsSweeping());
    ASSERT_EQ(1u, m_cache.GetURLCount());
    EXPECT_NE(nullptr, m_cache.FindEntry("c"));
    EXPECT_EQ(1u, m_cache.FindEntry("c")->m_mapClients.size());
}

TEST_F(URLCacheSweepTimer, LargeStoreIsSweptInSlicesOnTheLoop)
{
    event_base* base = m_pBase;
    int64_t now = 1000;
    CURLCache cache(base);
    cache.SetClock([&now] { return now; });
    const size_t count = CURLCache::kSweepSlice + 100;
    for (size_t i = 0; i < count; ++i)
        cache.AddRequest("u" + std::to_string(i), "1");
    now += 601;

    cache.GetSweepTimer()->OnEvent(-1, EV_TIMEOUT);
    EXPECT_TRUE(cache.IsSweeping());
    EXPECT_EQ(100u, cache.GetURLCount());
    // The rest waits for the next turn of the loop.
    event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_FALSE(cache.IsSweeping());
    EXPECT_EQ(0u, cache.GetURLCount());
}

// The responses of withdrawn URLs are kept until the server takes a list built
// after the withdrawal; then they are freed a slice per turn of the loop, and a
// URL asked for again meanwhile starts pending, as a new one.
TEST_F(URLCacheSweepTimer, ForgottenWithdrawnURLsAreFreedInSlicesOnTheLoop)
{
    event_base* base = m_pBase;
    int64_t now = 1000;
    CURLCache cache(base);
    cache.SetClock([&now] { return now; });
    const size_t count = CURLCache::kFreeSlice + 100;
    for (size_t i = 0; i < count; ++i)
    {
        cache.AddRequest("u" + std::to_string(i), "1");
        cache.SetResponse("u" + std::to_string(i), "r");
    }
    Json::Value list;
    cache.BuildURLList(list);
    now += 601;
    cache.Sweep();
    EXPECT_EQ(0u, cache.GetURLCount());
    EXPECT_EQ(count, cache.GetWithdrawnCount());
    EXPECT_EQ(0u, cache.CountForStatus().m_nAnswered) << "kept, but not answered";
    EXPECT_EQ("", cache.GetResponse("u1"));

    cache.ListingDelivered(cache.GetListingCount()); // the list that named them
    EXPECT_EQ(count, cache.GetWithdrawnCount());
    cache.AddRequest("u1", "2");
    EXPECT_EQ("r", cache.GetResponse("u1")) << "asked for again: its response comes back";
    EXPECT_EQ(1u, cache.CountForStatus().m_nAnswered);
    cache.RemoveRequest("u1", "2");

    list = Json::Value();
    cache.BuildURLList(list); // the list without them
    cache.ListingDelivered(cache.GetListingCount());
    EXPECT_EQ(0u, cache.GetWithdrawnCount());
    EXPECT_EQ(100u, cache.GetForgottenCount()) << "one slice freed at once";
    cache.AddRequest("u2", "2");
    EXPECT_EQ("", cache.GetResponse("u2")) << "forgotten: pending as a new URL";
    event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_EQ(0u, cache.GetForgottenCount()) << "the rest on the next turn of the loop";
}

TEST_F(URLCacheSweepTimer, WithoutABaseThereIsNoTimer)
{
    CURLCache cache(nullptr);
    EXPECT_EQ(nullptr, cache.GetSweepTimer());
}

// The counts the status reads are kept as the store changes; after every step
// of a seeded mix of requests, withdrawals, responses, sweeps and sliced sweeps
// they equal a recount of the whole store.
TEST_F(URLCacheTest, StatusCountsMatchARecountThroughEveryKindOfChange)
{
    std::mt19937 rng(20261223);
    auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    for (int step = 0; step < 4000; ++step)
    {
        const std::string url = "u" + std::to_string(pick(40));
        const std::string client = std::to_string(pick(6));
        switch (pick(10))
        {
        case 0:
        case 1:
        case 2:
        case 3:
            m_cache.AddRequest(url, client);
            break;
        case 4:
        case 5:
            m_cache.RemoveRequest(url, client);
            break;
        case 6:
        case 7:
            m_cache.SetResponse(url, pick(3) == 0 ? "" : "r" + client);
            break;
        case 8:
            m_tNow += pick(400);
            m_cache.Sweep();
            break;
        default:
            m_tNow += pick(400);
            m_cache.SweepSlice(1 + pick(8));
            break;
        }

        Json::Value list;
        m_cache.BuildURLList(list);
        size_t answered = 0;
        std::set<std::string> callers;
        for (const Json::Value& item : list)
        {
            const CURLCacheEntry* entry = m_cache.FindEntry(item["URL"].asString());
            ASSERT_NE(nullptr, entry);
            answered += entry->m_strResponse.empty() ? 0 : 1;
            entry->m_mapClients.ForEachId([&callers](const std::string& id) { callers.insert(id); });
        }
        const CURLCache::SCounts counts = m_cache.CountForStatus();
        ASSERT_EQ(m_cache.GetURLCount(), counts.m_nURLs) << "step " << step;
        ASSERT_EQ(answered, counts.m_nAnswered) << "step " << step;
        ASSERT_EQ(callers.size(), counts.m_nCallers) << "step " << step;
    }
}

// A mirror that writes down what the store tells it.
class CRecordingSink final : public CURLCacheSink
{
public:
    // Each call is handed the note the last one left for its URL, and leaves
    // a new one (the call's number, from 1).
    void OnResponse(const std::string& url, const std::string& response, uint64_t* pHint) override
    {
        m_vecEvents.push_back("put " + url + "=" + response);
        m_vecHints.push_back(*pHint);
        *pHint = ++m_nCalls;
    }
    void OnURLGone(const std::string& url) override { m_vecEvents.push_back("gone " + url); }
    void OnCallerLeft() override { m_vecEvents.push_back("left"); }
    std::vector<std::string> Take() { return std::move(m_vecEvents); }
    std::vector<uint64_t> TakeHints() { return std::move(m_vecHints); }

private:
    std::vector<std::string> m_vecEvents;
    std::vector<uint64_t> m_vecHints;
    uint64_t m_nCalls = 0;
};

using Events = std::vector<std::string>;

TEST_F(URLCacheTest, TheMirrorHearsEveryChangeAsItHappens)
{
    m_cache.AddRequest("held", "1");
    m_cache.SetResponse("held", "before");
    CRecordingSink sink;
    m_cache.SetSink(&sink);
    EXPECT_EQ(Events({"put held=before"}), sink.Take()) << "a new mirror is told what the store holds";

    const struct
    {
        const char* what;
        std::function<void(CURLCache&)> change;
        Events expect;
    } cases[] = {
        {"new URL", [](CURLCache& c) { c.AddRequest("a", "1"); }, {"put a="}},
        {"repeat", [](CURLCache& c) { c.AddRequest("a", "1"); }, {}},
        {"second caller", [](CURLCache& c) { c.AddRequest("a", "2"); }, {}},
        {"pushed", [](CURLCache& c) { c.SetResponse("a", "r1"); }, {"put a=r1"}},
        {"pushed, unknown URL", [](CURLCache& c) { c.SetResponse("nobody", "x"); }, {}},
        {"one caller of two leaves", [](CURLCache& c) { c.RemoveRequest("a", "2"); }, {"left"}},
        {"not a caller", [](CURLCache& c) { c.RemoveRequest("a", "9"); }, {}},
        {"last caller leaves", [](CURLCache& c) { c.RemoveRequest("a", "1"); }, {"left", "gone a"}},
        {"pushed empty", [](CURLCache& c) { c.SetResponse("held", ""); }, {"put held="}},
    };
    for (const auto& c : cases)
    {
        c.change(m_cache);
        EXPECT_EQ(c.expect, sink.Take()) << c.what;
    }

    m_tNow += 601;
    m_cache.Sweep();
    EXPECT_EQ(Events({"left", "gone held"}), sink.Take()) << "swept";
    m_cache.AddRequest("b", "1");
    m_tNow += 601;
    EXPECT_TRUE(m_cache.SweepSlice(1000));
    EXPECT_EQ(Events({"put b=", "left", "gone b"}), sink.Take()) << "swept in slices";

    m_cache.SetSink(nullptr);
    m_cache.AddRequest("c", "1");
    EXPECT_EQ(Events(), sink.Take()) << "disconnected";
}

// The store keeps the note the mirror leaves with each URL and hands it back
// on the mirror's next call about that URL; a URL new to the mirror comes
// with none (0): one that entered the store, one that comes back after it
// was withdrawn (it left the mirror then), and every URL a new mirror is told.
TEST_F(URLCacheTest, TheMirrorGetsBackTheNoteItLeftWithTheURL)
{
    CRecordingSink sink;
    m_cache.SetSink(&sink);
    using Hints = std::vector<uint64_t>;
    const struct
    {
        const char* what;
        std::function<void(CURLCache&)> change;
        Hints expect;
    } cases[] = {
        {"new URL", [](CURLCache& c) { c.AddRequest("a", "1"); }, {0}},         // leaves 1
        {"another new URL", [](CURLCache& c) { c.AddRequest("b", "1"); }, {0}}, // leaves 2
        {"pushed", [](CURLCache& c) { c.SetResponse("a", "r1"); }, {1}},        // leaves 3
        {"pushed again", [](CURLCache& c) { c.SetResponse("a", "r2"); }, {3}},  // leaves 4
        {"the other URL", [](CURLCache& c) { c.SetResponse("b", "r"); }, {2}},  // leaves 5
        {"withdrawn", [](CURLCache& c) { c.RemoveRequest("a", "1"); }, {}},
        {"pushed while withdrawn", [](CURLCache& c) { c.SetResponse("a", "r3"); }, {}},
        {"asked for again", [](CURLCache& c) { c.AddRequest("a", "1"); }, {0}}, // leaves 6
        {"pushed after its return", [](CURLCache& c) { c.SetResponse("a", "r4"); }, {6}},
    };
    for (const auto& c : cases)
    {
        c.change(m_cache);
        EXPECT_EQ(c.expect, sink.TakeHints()) << c.what;
    }

    CRecordingSink other;
    m_cache.SetSink(&other);
    EXPECT_EQ(Hints({0, 0}), other.TakeHints()) << "a new mirror";
    m_cache.SetResponse("b", "r5");
    EXPECT_EQ(Hints({2}), other.TakeHints()) << "its own note";
}

// Callers that answer from the mirror reach the store only once per grace
// period: with a grace, the store keeps them that much longer, no more.
TEST_F(URLCacheTest, IdleGraceKeepsCallersThatMuchLonger)
{
    m_cache.SetIdleGrace(60);
    m_cache.AddRequest("u", "1");
    m_tNow += 660;
    m_cache.Sweep();
    EXPECT_EQ(1u, m_cache.GetURLCount()) << "660 s idle is within the grace";
    m_tNow += 1;
    m_cache.Sweep();
    EXPECT_EQ(0u, m_cache.GetURLCount()) << "661 s idle";
    m_cache.SetIdleGrace(-5);
    EXPECT_EQ(0, m_cache.GetIdleGrace());
}

} // namespace
