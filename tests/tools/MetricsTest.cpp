// The /metrics page and the minute's log line from the workers' counters.
#include "Metrics.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>

namespace
{

// Fills two workers' counters, then reads the page back line by line with three patterns, so a
// line of an unexpected form fails the test as surely as a wrong number does.
TEST(MetricsTest, PageIsPrometheusTextWithOneSamplePerWorker)
{
    CCoreCounters core[2];
    CEndpointCounters endpoint[2];
    core[0].m_nOnline.Set(3);
    core[1].m_nOnline.Set(4);
    core[1].m_nPushes.Add(7);
    core[1].m_nRepeats.Add(2);
    core[1].m_nUnheardLimit.Set(65536);
    endpoint[0].m_nReceiveDrops.Set(5);
    // A worker's place in this list is the number in its label: core[0] must come out as
    // worker="0", core[1] as worker="1".
    const std::string page = MetricsText({{&core[0], &endpoint[0]}, {&core[1], &endpoint[1]}});

    // Every line is a comment of help or type, or a sample of a declared metric.
    const std::regex help(R"(^# HELP (kestrum_[a-z_]+) \S.*$)");
    const std::regex type(R"(^# TYPE (kestrum_[a-z_]+) (counter|gauge)$)");
    // An ordinary string, because the pattern holds a bracket followed by a quote, which would end
    // a raw string of the kind used above.
    const std::regex sample("^(kestrum_[a-z_]+)\\{worker=\"([01])\"\\} ([0-9]+)$");
    std::map<std::string, std::string> types;
    std::map<std::string, uint64_t> samples;
    std::istringstream lines(page);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
    {
        if (std::regex_match(line, m, help))
            continue;
        if (std::regex_match(line, m, type))
        {
            EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "declared once: " << line;
            continue;
        }
        // ASSERT, not EXPECT: the lines below read the captures in m, which a failed match does
        // not fill.
        ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
        // Must come before types[m[1]] is read, as operator[] would itself add an undeclared name,
        // with an empty type.
        ASSERT_EQ(1u, types.count(m[1])) << "sample after its type: " << line;
        if (types[m[1]] == "counter")
        {
            // The last six characters are compared: "kestrum_pushes_total" has 20, so substr(14)
            // gives "_total". The sample pattern demands at least nine characters, so the
            // subtraction cannot wrap.
            EXPECT_EQ("_total", m[1].str().substr(m[1].length() - 6)) << line;
        }
        samples[m[1].str() + "/" + m[2].str()] = std::stoull(m[3]);
    }
    // Checked apart from the loop, since getline gives the same last line whether or not a newline
    // ends it.
    EXPECT_EQ('\n', page.back());
    // operator[] gives 0 for a sample that is absent, so the values expected here are all nonzero
    // and a missing line fails too.
    EXPECT_EQ(3u, samples["kestrum_clients_online/0"]);
    EXPECT_EQ(4u, samples["kestrum_clients_online/1"]);
    EXPECT_EQ(7u, samples["kestrum_pushes_total/1"]);
    EXPECT_EQ(2u, samples["kestrum_push_repeats_total/1"]);
    EXPECT_EQ(5u, samples["kestrum_receive_drops_total/0"]);
    EXPECT_EQ(65536u, samples["kestrum_unheard_sessions_limit/1"]);
    // These counters were left untouched above, so only the declaration of their type is checked.
    for (const char* name :
         {"kestrum_signins_total", "kestrum_rejects_total", "kestrum_stray_datagrams_total",
          "kestrum_acks_total", "kestrum_datagrams_received_total", "kestrum_datagrams_sent_total",
          "kestrum_unheard_sessions", "kestrum_unheard_sessions_dropped_total"})
        EXPECT_EQ(1u, types.count(name)) << name;
}

TEST(MetricsTest, MinuteLineCountsTheMinuteAndRefusalsOnlyInAggregate)
{
    CCoreCounters core;
    CEndpointCounters endpoint;
    core.m_nOnline.Set(10);
    core.m_nSignins.Add(12);
    // Taken after the first 12 sign-ins, so that they belong to the time before the minute: the
    // total goes on to 15 and the line must say 3. Clients online are a level, not a difference:
    // 10 in both sums, and still reported as 10.
    const CCountsTotal before = SumCounts({{&core, &endpoint}});
    core.m_nSignins.Add(3);
    core.m_nPushes.Add(5);
    std::string line = MinuteLine(SumCounts({{&core, &endpoint}}), before);
    // Position 0, not merely found: the line must begin with these words.
    EXPECT_EQ(0u, line.find("last minute: 10 clients online, 3 sign-ins, 0 lists, 5 pushes")) << line;
    EXPECT_EQ(std::string::npos, line.find("refused")) << "no refusals, no word of them";

    // The later line is measured against the same earlier sum, so each number expected below is
    // the whole amount added here.
    core.m_nRejectsSent.Add(40);
    core.m_nSigninRefused.Add(30);
    core.m_nNotSignedIn.Add(10);
    core.m_nRefusedDatagrams.Add(6);
    core.m_nStrayDropped.Add(8);
    core.m_nUnheardDropped.Add(11);
    endpoint.m_nReceiveDrops.Set(9);
    line = MinuteLine(SumCounts({{&core, &endpoint}}), before);
    EXPECT_NE(
        std::string::npos,
        line.find(
            "; 40 sign-in rejects sent (30 sign-in requests refused, 10 messages of clients not signed in)"))
        << line;
    EXPECT_NE(std::string::npos, line.find("; 6 datagrams refused"));
    EXPECT_NE(std::string::npos,
              line.find("; 8 stray datagrams dropped (not of the session held for their address)"));
    EXPECT_NE(std::string::npos,
              line.find("; 11 clients never heard from forgotten to make room for newer sign-ins"));
    EXPECT_NE(std::string::npos, line.find("; 9 datagrams dropped by the kernel"));
}

// The fleet's Redis: its counts, the master in use as a label once there is
// one, and the minute line's word on it as the connection comes and goes.
TEST(MetricsTest, RedisLinesTellTheMasterInUseFailoversAndRefusedCredentials)
{
    CRedisCounters redis;
    std::string page = RedisMetricsText(redis);
    EXPECT_EQ(std::string::npos, page.find("kestrum_redis_master_info")) << "no master yet, no label";
    EXPECT_EQ("Redis not reached yet", RedisMinuteText(redis));

    // The address and the connected flag are separate, which gives the minute text three states:
    // no address yet, connected, and not connected with an address still known.
    redis.m_strMaster = "10.0.0.7:6380";
    redis.m_nConnected.Set(1);
    redis.m_nFailovers.Add(2);
    redis.m_nAuthFailures.Add(3);
    page = RedisMetricsText(redis);
    // The newlines around a sample tie it to a whole line; without the last one, a count of 2
    // would also be found in 20.
    for (const char* sample :
         {"\nkestrum_redis_master_info{address=\"10.0.0.7:6380\"} 1\n", "\nkestrum_redis_failovers_total 2\n",
          "\nkestrum_redis_auth_failures_total 3\n", "# TYPE kestrum_redis_master_info gauge\n",
          "# TYPE kestrum_redis_failovers_total counter\n",
          "# TYPE kestrum_redis_auth_failures_total counter\n"})
        EXPECT_NE(std::string::npos, page.find(sample)) << sample << "\n" << page;
    EXPECT_EQ("Redis master 10.0.0.7:6380", RedisMinuteText(redis));

    redis.m_nConnected.Set(0);
    EXPECT_EQ("Redis not reached (last master 10.0.0.7:6380)", RedisMinuteText(redis));
}

// The minute line adds up every worker's counts, and of the refusals it names
// only the kinds that happened in that minute, each alone.
TEST(MetricsTest, MinuteLineAddsUpEveryWorkerAndNamesOnlyTheRefusalsThatHappened)
{
    // The cases below point into this array, so the loop at the end can tell by comparing pointers
    // which phrase a case expects.
    const char* const phrases[] = {"sign-in rejects sent", "datagrams refused", "challenges not stored",
                                   "dropped by the kernel"};
    struct
    {
        const char* name;
        void (*happen)(CCoreCounters& core, CEndpointCounters& endpoint);
        const char* named; // the phrase the line must hold; null for none
    } cases[] = {
        {"none", [](CCoreCounters&, CEndpointCounters&) {}, nullptr},
        {"rejects", [](CCoreCounters& c, CEndpointCounters&) { c.m_nRejectsSent.Add(2); }, phrases[0]},
        {"refused datagrams", [](CCoreCounters& c, CEndpointCounters&) { c.m_nRefusedDatagrams.Add(2); },
         phrases[1]},
        {"stateless challenges",
         [](CCoreCounters& c, CEndpointCounters&) { c.m_nStatelessChallenges.Add(2); }, phrases[2]},
        {"kernel drops", [](CCoreCounters&, CEndpointCounters& e) { e.m_nReceiveDrops.Set(2); }, phrases[3]},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // New counters for each case, so that no refusal carries over into the next one.
        CCoreCounters core[3];
        CEndpointCounters endpoint[3];
        const std::vector<CWorkerCounters> workers = {
            {&core[0], &endpoint[0]}, {&core[1], &endpoint[1]}, {&core[2], &endpoint[2]}};
        const CCountsTotal before = SumCounts(workers);
        core[0].m_nOnline.Set(3);
        core[1].m_nOnline.Set(4);
        core[2].m_nOnline.Set(5);
        // Each worker gets a different share, so leaving one out changes every sum: sign-ins are 1
        // + 2 + 3 = 6, lists 10 + 20 + 30 = 60, and so on by tens.
        for (int w = 0; w < 3; ++w)
        {
            core[w].m_nSignins.Add(w + 1);
            core[w].m_nLists.Add(10 * (w + 1));
            core[w].m_nPushes.Add(100 * (w + 1));
            endpoint[w].m_nDatagramsIn.Add(1000 * (w + 1));
        }
        // In one worker, the second: a sum that kept only the first or the
        // last worker misses it.
        c.happen(core[1], endpoint[1]);
        const std::string line = MinuteLine(SumCounts(workers), before);
        EXPECT_EQ(0u, line.find("last minute: 12 clients online, 6 sign-ins, 60 lists, 600 pushes")) << line;
        EXPECT_NE(std::string::npos, line.find(", 6000 datagrams in")) << line;
        // Checks both ways: the case's own phrase must be there and the other three must not. With
        // a null name no phrase is equal, so all four must be absent.
        for (const char* phrase : phrases)
            EXPECT_EQ(phrase == c.named, line.find(phrase) != std::string::npos) << phrase << " in: " << line;
        if (c.named != nullptr)
        {
            // The kernel phrase starts at "dropped", so its noun is put in front: "; 2 datagrams
            // dropped by the kernel". The others follow the number directly, as in "; 2 sign-in
            // rejects sent".
            EXPECT_NE(std::string::npos,
                      line.find(std::string("; 2 ") + (c.named == phrases[3] ? "datagrams " : "") + c.named))
                << line;
        }
    }
}

} // namespace
