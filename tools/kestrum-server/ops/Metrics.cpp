/*
 * Turns counters held by the workers and the Redis source into text: a Prometheus page and a log
 * line. The page comes from a table whose rows pair a metric's name, type and help with a function
 * that reads it, so the formatting loop names no counter. The log line takes two steps: SumCounts
 * adds the workers' counters into one total, and MinuteLine compares that total with an earlier
 * one. Nothing is kept between calls, so the caller must hold the earlier total.
 */
#include "Metrics.h"

#include <cinttypes>
#include <cstdio>

namespace
{

// One row of the worker table. Its strings go to the page as they stand, without escaping, so a
// help text must hold no newline or backslash.
struct CMetricDef
{
    const char* m_szName;
    const char* m_szType; // "gauge" or "counter"
    const char* m_szHelp;
    uint64_t (*m_fnRead)(const CWorkerCounters&);
};

// CORE(m_nOnline) becomes a function that returns w.m_pCore->m_nOnline.Get(); it captures nothing,
// so it fits the plain function pointer of a row. Neither macro tests its pointer, so both
// pointers of a worker must be set before its counters are read.
#define CORE(field) [](const CWorkerCounters& w) { return w.m_pCore->field.Get(); }
#define ENDPOINT(field) [](const CWorkerCounters& w) { return w.m_pEndpoint->field.Get(); }

// The page follows the order of the rows. Names of counters end in _total and those of gauges do
// not. A value that can fall must be a gauge, since a scraper takes a falling counter for a
// restart.
const CMetricDef kMetrics[] = {
    {"kestrum_clients_online", "gauge", "Signed-in clients held.", CORE(m_nOnline)},
    {"kestrum_challenges_held", "gauge", "Open sign-in challenges held in the table.",
     CORE(m_nChallengesHeld)},
    {"kestrum_pushes_in_flight", "gauge", "Pushes waiting for an acknowledgement.", CORE(m_nPushesInFlight)},
    {"kestrum_listed_urls", "gauge", "Distinct URLs listed by the worker's clients.", CORE(m_nListedUrls)},
    {"kestrum_unheard_sessions", "gauge", "Clients online not heard from since their sign-in.",
     CORE(m_nUnheard)},
    {"kestrum_unheard_sessions_limit", "gauge",
     "The most clients not heard from since their sign-in held; beyond it the oldest is forgotten.",
     CORE(m_nUnheardLimit)},
    {"kestrum_challenges_total", "counter", "Sign-in challenges sent.", CORE(m_nChallenges)},
    {"kestrum_stateless_challenges_total", "counter", "Challenges sent while the table was full, not stored.",
     CORE(m_nStatelessChallenges)},
    {"kestrum_signins_total", "counter", "Clients signed in.", CORE(m_nSignins)},
    {"kestrum_signin_repeats_total", "counter", "Sign-in replies sent again for a repeated request.",
     CORE(m_nSigninRepeats)},
    {"kestrum_signins_refused_total", "counter",
     "Sign-in requests refused: wrong answer, no challenge or a bad body.", CORE(m_nSigninRefused)},
    {"kestrum_not_signed_in_total", "counter", "Messages of clients not signed in here, refused.",
     CORE(m_nNotSignedIn)},
    {"kestrum_rejects_total", "counter", "Sign-in rejects sent.", CORE(m_nRejectsSent)},
    {"kestrum_stray_datagrams_total", "counter",
     "Datagrams from a signed-in client's address and port that are not of its session, dropped.",
     CORE(m_nStrayDropped)},
    {"kestrum_refused_datagrams_total", "counter", "Datagrams refused as not a client message.",
     CORE(m_nRefusedDatagrams)},
    {"kestrum_duplicates_total", "counter", "Repeated messages dropped.", CORE(m_nDuplicates)},
    {"kestrum_lists_total", "counter", "URL lists received.", CORE(m_nLists)},
    {"kestrum_pushes_total", "counter", "Pushes sent the first time.", CORE(m_nPushes)},
    {"kestrum_push_repeats_total", "counter", "Pushes sent again (retransmissions).", CORE(m_nRepeats)},
    {"kestrum_acks_total", "counter", "Pushes acknowledged.", CORE(m_nAcks)},
    {"kestrum_push_give_ups_total", "counter", "Pushes given up after their last transmission.",
     CORE(m_nGiveUps)},
    {"kestrum_clients_forgotten_total", "counter",
     "Clients forgotten after three silent heartbeat intervals.", CORE(m_nForgotten)},
    {"kestrum_unheard_sessions_dropped_total", "counter",
     "Clients never heard from since their sign-in, forgotten to make room for newer sign-ins.",
     CORE(m_nUnheardDropped)},
    {"kestrum_signouts_total", "counter", "Clients signed out.", CORE(m_nSignouts)},
    {"kestrum_datagrams_received_total", "counter", "Datagrams received.", ENDPOINT(m_nDatagramsIn)},
    {"kestrum_datagrams_sent_total", "counter", "Datagrams sent.", ENDPOINT(m_nDatagramsOut)},
    {"kestrum_received_bytes_total", "counter", "Bytes received in datagrams.", ENDPOINT(m_nBytesIn)},
    {"kestrum_sent_bytes_total", "counter", "Bytes sent in datagrams.", ENDPOINT(m_nBytesOut)},
    {"kestrum_receive_drops_total", "counter",
     "Datagrams the kernel dropped at the socket because its receive buffer was full.",
     ENDPOINT(m_nReceiveDrops)},
    {"kestrum_send_errors_total", "counter", "Datagrams that could not be sent.", ENDPOINT(m_nSendErrors)},
    {"kestrum_receive_buffer_bytes", "gauge", "The socket's receive buffer as the kernel reports it.",
     ENDPOINT(m_nReceiveBuffer)},
};

#undef CORE
#undef ENDPOINT

} // namespace

// Loops over the metrics outside and the workers inside, because the format wants the samples of
// one metric together under its help and type. If two workers hold 3 and 5 clients, the first
// metric gives kestrum_clients_online{worker="0"} 3 and then kestrum_clients_online{worker="1"} 5.
// Without workers the help and type lines still appear, with no samples.
std::string MetricsText(const std::vector<CWorkerCounters>& workers)
{
    std::string out;
    // snprintf cuts a text after 255 characters, and a cut would take the closing newline with it
    // and join two lines. Check a longer name or help text against this size.
    char line[256];
    for (const CMetricDef& def : kMetrics)
    {
        std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n", def.m_szName, def.m_szHelp,
                      def.m_szName, def.m_szType);
        out += line;
        // The label is the position in the vector, so the caller must keep the workers in the same
        // order from call to call, or a series would jump between workers.
        for (std::size_t i = 0; i < workers.size(); ++i)
        {
            std::snprintf(line, sizeof line, "%s{worker=\"%zu\"} %" PRIu64 "\n", def.m_szName, i,
                          def.m_fnRead(workers[i]));
            out += line;
        }
    }
    return out;
}

std::string RedisMetricsText(const CRedisCounters& redis)
{
    const struct
    {
        const char* m_szName;
        const char* m_szType;
        const char* m_szHelp;
        // A reference into the caller's counters, read by Get when its line is written. This is
        // why the table is built anew in each call and not shared like kMetrics.
        const CCounter& m_counter;
    } metrics[] = {
        {"kestrum_redis_connected", "gauge",
         "1 while the fleet's Redis is reached and its responses were read since, else 0.",
         redis.m_nConnected},
        {"kestrum_redis_reconnects_total", "counter",
         "Times the fleet's Redis was reached again after a loss.", redis.m_nReconnects},
        {"kestrum_redis_refused_values_total", "counter",
         "Values and messages from Redis that could not be served; the responses held stayed.",
         redis.m_nRefusedValues},
        {"kestrum_redis_failovers_total", "counter",
         "Times the instance moved to another master than the one it read from before.", redis.m_nFailovers},
        {"kestrum_redis_auth_failures_total", "counter",
         "Passwords, users and rights refused by Redis or its Sentinels.", redis.m_nAuthFailures},
    };
    std::string out;
    // The name goes into the text three times here. The longest row,
    // kestrum_redis_refused_values_total, needs 232 characters with a value of 20 digits, which
    // leaves little room for a longer help text.
    char line[256];
    for (const auto& metric : metrics)
    {
        std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n%s %" PRIu64 "\n", metric.m_szName,
                      metric.m_szHelp, metric.m_szName, metric.m_szType, metric.m_szName,
                      metric.m_counter.Get());
        out += line;
    }
    // A sample can hold only a number, so the address travels in the label beside a constant 1. It
    // is joined as a string, so its length does not count against the line buffer.
    if (!redis.m_strMaster.empty())
        out +=
            "# HELP kestrum_redis_master_info The Redis server last read from (with Sentinels: the master), "
            "in its address label.\n# TYPE kestrum_redis_master_info "
            "gauge\nkestrum_redis_master_info{address=\"" +
            redis.m_strMaster + "\"} 1\n";
    return out;
}

std::string RedisMinuteText(const CRedisCounters& redis)
{
    if (redis.m_nConnected.Get() != 0)
        return "Redis master " + redis.m_strMaster;
    return redis.m_strMaster.empty() ? std::string("Redis not reached yet")
                                     : "Redis not reached (last master " + redis.m_strMaster + ")";
}

// Adds field by field from zero, so no workers give a total of zeros. Workers may go on counting
// meanwhile, so the fields need not belong to one instant: a push may be missing here while its
// acknowledgement, read later, is included.
CCountsTotal SumCounts(const std::vector<CWorkerCounters>& workers)
{
    CCountsTotal t;
    for (const CWorkerCounters& w : workers)
    {
        const CCoreCounters& c = *w.m_pCore;
        const CEndpointCounters& e = *w.m_pEndpoint;
        t.m_nOnline += c.m_nOnline.Get();
        t.m_nSignins += c.m_nSignins.Get();
        t.m_nRejects += c.m_nRejectsSent.Get();
        t.m_nSigninRefused += c.m_nSigninRefused.Get();
        t.m_nNotSignedIn += c.m_nNotSignedIn.Get();
        t.m_nStrayDropped += c.m_nStrayDropped.Get();
        t.m_nRefusedDatagrams += c.m_nRefusedDatagrams.Get();
        t.m_nLists += c.m_nLists.Get();
        t.m_nPushes += c.m_nPushes.Get();
        t.m_nRepeats += c.m_nRepeats.Get();
        t.m_nAcks += c.m_nAcks.Get();
        t.m_nGiveUps += c.m_nGiveUps.Get();
        t.m_nForgotten += c.m_nForgotten.Get();
        t.m_nUnheardDropped += c.m_nUnheardDropped.Get();
        t.m_nStatelessChallenges += c.m_nStatelessChallenges.Get();
        t.m_nDatagramsIn += e.m_nDatagramsIn.Get();
        t.m_nDatagramsOut += e.m_nDatagramsOut.Get();
        t.m_nReceiveDrops += e.m_nReceiveDrops.Get();
    }
    return t;
}

// The first part is written in a quiet minute too; the later parts are added when the count they
// test has risen. A default-made `before` holds zeros and so gives the full totals.
std::string MinuteLine(const CCountsTotal& now, const CCountsTotal& before)
{
    // Plain unsigned subtraction would wrap: 7 now and 10 before would give a number near 2^64, so
    // a count that went down is shown as 0.
    auto d = [](uint64_t a, uint64_t b) { return a >= b ? a - b : uint64_t(0); };
    char line[768];
    std::snprintf(line, sizeof line,
                  "last minute: %" PRIu64 " clients online, %" PRIu64 " sign-ins, %" PRIu64 " lists, %" PRIu64
                  " pushes (%" PRIu64 " repeated, %" PRIu64 " acknowledged, %" PRIu64 " given up), %" PRIu64
                  " forgotten, %" PRIu64 " datagrams in, %" PRIu64 " out",
                  now.m_nOnline, d(now.m_nSignins, before.m_nSignins), d(now.m_nLists, before.m_nLists),
                  d(now.m_nPushes, before.m_nPushes), d(now.m_nRepeats, before.m_nRepeats),
                  d(now.m_nAcks, before.m_nAcks), d(now.m_nGiveUps, before.m_nGiveUps),
                  d(now.m_nForgotten, before.m_nForgotten), d(now.m_nDatagramsIn, before.m_nDatagramsIn),
                  d(now.m_nDatagramsOut, before.m_nDatagramsOut));
    // Copied out now, since the parts below reuse the buffer and overwrite it.
    std::string text = line;
    // Refusals only in aggregate, and only when there were any.
    const uint64_t rejects = d(now.m_nRejects, before.m_nRejects);
    const uint64_t refused = d(now.m_nRefusedDatagrams, before.m_nRefusedDatagrams);
    const uint64_t drops = d(now.m_nReceiveDrops, before.m_nReceiveDrops);
    const uint64_t stateless = d(now.m_nStatelessChallenges, before.m_nStatelessChallenges);
    // The count of rejects alone decides whether this part appears; the two numbers in brackets
    // are not tested themselves.
    if (rejects != 0)
    {
        std::snprintf(line, sizeof line,
                      "; %" PRIu64 " sign-in rejects sent (%" PRIu64 " sign-in requests refused, %" PRIu64
                      " messages of clients not signed in)",
                      rejects, d(now.m_nSigninRefused, before.m_nSigninRefused),
                      d(now.m_nNotSignedIn, before.m_nNotSignedIn));
        text += line;
    }
    const uint64_t strays = d(now.m_nStrayDropped, before.m_nStrayDropped);
    if (strays != 0)
    {
        std::snprintf(line, sizeof line,
                      "; %" PRIu64 " stray datagrams dropped (not of the session held for their address)",
                      strays);
        text += line;
    }
    const uint64_t unheard = d(now.m_nUnheardDropped, before.m_nUnheardDropped);
    if (unheard != 0)
    {
        std::snprintf(line, sizeof line,
                      "; %" PRIu64 " clients never heard from forgotten to make room for newer sign-ins",
                      unheard);
        text += line;
    }
    if (refused != 0)
    {
        std::snprintf(line, sizeof line, "; %" PRIu64 " datagrams refused", refused);
        text += line;
    }
    if (stateless != 0)
    {
        std::snprintf(line, sizeof line, "; %" PRIu64 " challenges not stored (the table was full)",
                      stateless);
        text += line;
    }
    if (drops != 0)
    {
        std::snprintf(line, sizeof line,
                      "; %" PRIu64 " datagrams dropped by the kernel (receive buffer full)", drops);
        text += line;
    }
    return text;
}
