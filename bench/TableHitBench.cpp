// RequestURL on a hit from the shared response table: the real export
// (libKestrumClient.so, loaded with dlopen) against a local API thread of
// this program whose cache store is mirrored into the table by the same
// publisher the client thread uses. Set against bench_TableFloorBench (a bare
// shared table) by bench/run.
//   bench_TableHitBench [--rounds R] [--calls K] [--threads T] [--seconds S] [--pushes P]
// Prints "name value" lines (medians over the rounds):
//   table_latency_ns_100, table_latency_ns_40000: one thread, per call
//   table_rate_<T>threads_1000urls, table_rate_<T>threads_1url: calls per second
//   table_push_visible_us_median, table_push_visible_us_max: from the store's
//     change on the local API thread to a polling host thread returning it
//   table_miss_us_with_table, table_miss_us_without_table,
//   table_first_us_with_table, table_first_us_without_table: a miss and the
//     first call of a new thread, with the table published and withdrawn
#include "BenchCommon.h"
#include "api/ClientServices.h"
#include "api/ResponseTablePublisher.h"
#include "api/SharedMemInt.h"
#include "events/TimerEvent.h"
#include "http/UserInteractSvr.h"
#include "protocol/URLCache.h"
#include "support/Settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using RequestURLFn = const char* (*)(const char*);

const unsigned kURLs = 1000;
const int kMaxPushes = 4096;

std::string SmallURL(unsigned i)
{
    return "http://bench.example.com/table/" + std::to_string(i);
}
std::string SmallResponse(unsigned i)
{
    std::string r = "response " + std::to_string(i) + " ";
    r.resize(100, 'r');
    return r;
}
const char kBigURL[] = "http://bench.example.com/table/big";
const char kPushURL[] = "http://bench.example.com/table/push";

// The local API thread's state, and the pushes it makes on its timer.
std::atomic<bool> g_bReady{false};
std::atomic<int> g_nPushes{0}; // pushes wanted
std::atomic<int> g_nPushed{0}; // pushes stamped (and then stored)
double g_pushedAt[kMaxPushes]; // when push k was stored (written before g_nPushed moves past k)
CURLCache* g_pCache = nullptr;
CResponseTablePublisher* g_pTable = nullptr;
// The table published (1) or withdrawn (0), as the measuring thread wants it
// and as the local API thread has made it.
std::atomic<int> g_nTableWanted{1};
std::atomic<int> g_nTableState{1};

void TableTick(void*)
{
    const int wanted = g_nTableWanted.load();
    if (wanted == g_nTableState.load())
        return;
    if (wanted == 1)
        g_pTable->Publish(false);
    else
        g_pTable->Withdraw();
    g_nTableState.store(wanted);
}

void PushTick(void*)
{
    const int k = g_nPushed.load();
    if (k >= g_nPushes.load() || k >= kMaxPushes)
        return;
    const std::string text = "push " + std::to_string(k);
    // Counted before it is stored, so that the poller can always time it.
    g_pushedAt[k] = NowNs();
    g_nPushed.store(k + 1);
    g_pCache->SetResponse(kPushURL, text);
}

void RunLocalAPI(uint16_t port)
{
    event_base* base = event_base_new();
    CURLCache* cache = new CURLCache(base);
    g_pCache = cache;
    for (unsigned i = 0; i < kURLs; ++i)
    {
        cache->AddRequest(SmallURL(i), "1");
        cache->SetResponse(SmallURL(i), SmallResponse(i));
    }
    cache->AddRequest(kBigURL, "1");
    cache->SetResponse(kBigURL, std::string(40000, 'b'));
    cache->AddRequest(kPushURL, "1");
    cache->SetResponse(kPushURL, "push none");
    CUserInteractSvr* server = new CUserInteractSvr(base, port, cache);
    CResponseTablePublisher* table = new CResponseTablePublisher(cache, kDefaultResponseTableBytes, port);
    if (!server->IsListening() || !table->Publish(false))
    {
        std::fprintf(stderr, "local API: cannot listen on %u or publish the table\n", port);
        std::exit(1);
    }
    g_pTable = table;
    const timeval every = {0, 20000};
    new CTimerEvent(base, &every, PushTick, nullptr, true);
    const timeval often = {0, 1000};
    new CTimerEvent(base, &often, TableTick, nullptr, true);
    g_bReady.store(true);
    event_base_dispatch(base);
}

// The median of batches of 100 calls for one URL, per call.
double LatencyNs(RequestURLFn requestURL, const char* url, int calls)
{
    std::vector<double> batches;
    for (int b = 0; b < calls / 100 + 1; ++b)
    {
        const double t0 = NowNs();
        for (int i = 0; i < 100; ++i)
            requestURL(url);
        batches.push_back((NowNs() - t0) / 100);
    }
    return Median(batches);
}

double Rate(RequestURLFn requestURL, const std::vector<std::string>& urls, int threads, double seconds,
            bool bOneURL)
{
    std::atomic<int> warm{0};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(
            [&, t]
            {
                // Each thread's first two calls of a URL reach the local API.
                for (int round = 0; round < 2; ++round)
                    for (unsigned i = 0; i < (bOneURL ? 1 : kURLs); ++i)
                        requestURL(urls[i].c_str());
                ++warm;
                while (!go.load())
                    std::this_thread::yield();
                long n = 0;
                unsigned i = static_cast<unsigned>(t) * 31;
                while (!stop.load(std::memory_order_relaxed))
                {
                    for (int k = 0; k < 64; ++k)
                        requestURL(urls[bOneURL ? 0 : (i++ % kURLs)].c_str());
                    n += 64;
                }
                total += n;
            });
    while (warm.load() < threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double t0 = NowNs();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); // the measured period
    stop.store(true);
    for (auto& th : pool)
        th.join();
    return total.load() / ((NowNs() - t0) / 1e9);
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5, calls = 20000, threads = 32, pushes = 50;
    double seconds = 1;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--calls"))
            calls = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--threads"))
            threads = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--pushes"))
            pushes = std::atoi(argv[i + 1]);
    }
    // Records and a table of our own, so that no real client is asked.
    const std::string prefix = "kestrumtablebench" + std::to_string(getpid()) + ".";
    setenv("KESTRUM_TEST_SHM_PREFIX", prefix.c_str(), 1);

    const uint16_t port = FreePort();
    std::thread(RunLocalAPI, port).detach();
    while (!g_bReady.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false);
    if (!record.Write(port))
    {
        std::fprintf(stderr, "cannot publish the local API port\n");
        return 1;
    }
    void* lib = dlopen(KESTRUM_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    RequestURLFn requestURL = lib ? reinterpret_cast<RequestURLFn>(dlsym(lib, "RequestURL")) : nullptr;
    if (requestURL == nullptr)
    {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    std::vector<std::string> urls;
    for (unsigned i = 0; i < kURLs; ++i)
        urls.push_back(SmallURL(i));
    for (int i = 0; i < 3; ++i)
        requestURL(urls[7].c_str());
    if (SmallResponse(7) != requestURL(urls[7].c_str()) || std::string(40000, 'b') != requestURL(kBigURL))
    {
        std::fprintf(stderr, "RequestURL did not return the stored response\n");
        return 1;
    }

    std::vector<double> small, big, rateMany, rateOne;
    for (int r = 0; r < rounds; ++r)
    {
        small.push_back(LatencyNs(requestURL, urls[7].c_str(), calls));
        requestURL(kBigURL);
        big.push_back(LatencyNs(requestURL, kBigURL, calls / 10));
        rateMany.push_back(Rate(requestURL, urls, threads, seconds, false));
        rateOne.push_back(Rate(requestURL, urls, threads, seconds, true));
    }

    // A miss (a URL the table does not hold: the local API registers it) and
    // the first call of a new thread, with the table published and then
    // withdrawn, in turn each round: what the table's look-up adds to them.
    // Each phase starts once the host threads' next check of the table is due.
    std::vector<double> missUs[2], firstUs[2];
    unsigned nextMiss = 0;
    for (int r = 0; r < rounds; ++r)
        for (int phase = 0; phase < 2; ++phase)
        {
            const int withTable = (r + phase) % 2; // the order turned every round
            g_nTableWanted.store(withTable);
            while (g_nTableState.load() != withTable)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the hosts' next check
            requestURL(urls[0].c_str());
            std::vector<double> miss, first;
            for (int c = 0; c < calls / 40; ++c)
            {
                const std::string url = "http://bench.example.com/miss/" + std::to_string(nextMiss++);
                const double t0 = NowNs();
                requestURL(url.c_str());
                miss.push_back((NowNs() - t0) / 1000);
                if (c % 4 != 0)
                    continue;
                double us = 0;
                std::thread(
                    [&]
                    {
                        const double start = NowNs();
                        requestURL(urls[static_cast<unsigned>(c) % kURLs].c_str());
                        us = (NowNs() - start) / 1000;
                    })
                    .join();
                first.push_back(us);
            }
            missUs[withTable].push_back(Median(miss));
            firstUs[withTable].push_back(Median(first));
        }
    g_nTableWanted.store(1);
    while (g_nTableState.load() != 1)
        std::this_thread::yield();

    // A host thread that polls the pushed URL sees each change: the time
    // from the store's change to the call that returned it.
    std::vector<double> visible;
    requestURL(kPushURL);
    requestURL(kPushURL);
    g_nPushes.store(pushes);
    int seen = -1;
    const double deadline = NowNs() + 1e9 * (pushes * 0.02 + 5);
    while (static_cast<int>(visible.size()) < pushes && NowNs() < deadline)
    {
        const char* got = requestURL(kPushURL);
        const double now = NowNs();
        int k = -1;
        if (std::sscanf(got, "push %d", &k) == 1 && k > seen && k < kMaxPushes)
        {
            if (k < g_nPushed.load())
                visible.push_back((now - g_pushedAt[k]) / 1000);
            seen = k;
        }
    }
    std::printf("table_latency_ns_100 %.1f\n", Median(small));
    std::printf("table_latency_ns_40000 %.1f\n", Median(big));
    std::printf("table_rate_%dthreads_1000urls %.0f\n", threads, Median(rateMany));
    std::printf("table_rate_%dthreads_1url %.0f\n", threads, Median(rateOne));
    std::printf("table_push_visible_us_median %.1f\n", Median(visible));
    std::printf("table_push_visible_us_max %.1f\n",
                visible.empty() ? 0 : *std::max_element(visible.begin(), visible.end()));
    std::printf("table_pushes_seen %zu\n", visible.size());
    std::printf("table_miss_us_with_table %.2f\n", Median(missUs[1]));
    std::printf("table_miss_us_without_table %.2f\n", Median(missUs[0]));
    std::printf("table_first_us_with_table %.2f\n", Median(firstUs[1]));
    std::printf("table_first_us_without_table %.2f\n", Median(firstUs[0]));
    std::fflush(stdout);
    record.Write(0);
    _exit(0);
}
