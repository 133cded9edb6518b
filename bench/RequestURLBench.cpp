// RequestURL on a hit against its anchors, all in one process so that every
// figure is measured side by side:
//   - the real export (libKestrumClient.so, loaded with dlopen) asking the real
//     local API (CUserInteractSvr over a cache of COUNT URLs) on its own thread;
//   - the bare one-shot libevent client against a bare libevent server;
//   - the same exchange on raw sockets against the same bare server, one-shot
//     and on a socket each thread keeps (the floor);
//   - with --wrk, wrk on THREADS connections against the same bare server.
// Latency: one thread, the calls interleaved, median per round. Throughput:
// THREADS host threads for SECONDS per method and round. Also a miss (a URL
// the local API has not seen) and the first call of a new thread, each
// against the one-shot client doing the same; and a hit on a 40,000-byte
// response against one on a 100-byte response, with the raw kept exchange of
// replies of both sizes with a plain server (no HTTP library, Nagle's delay
// off) as the cost of moving the larger body.
//   bench_RequestURLBench [--rounds R] [--calls K] [--threads T] [--seconds S]
//                         [--wrk PATH --lua SCRIPT] [--only METHOD]
//                         [--server-cpu N --client-cpus A-B]
// Prints one "name value" line per figure (medians over the rounds). With
// --only, runs just the throughput of that one method (for a profiler). With
// the CPU options, both servers' threads share CPU N and every throughput
// thread, and wrk, run on CPUs A to B: what else runs on this shared machine
// then takes less of the one server thread that bounds the answers per second.
#include "BenchCommon.h"
#include "api/ClientServices.h"
#include "api/SharedMemInt.h"
#include "http/HTTPClient.h"
#include "http/KeptHTTPConnection.h"
#include "http/UserInteractSvr.h"
#include "protocol/URLCache.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <event2/event.h>
#include <functional>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using RequestURLFn = const char* (*)(const char*);
using StopFn = void (*)();

const unsigned kURLCount = 10000;

// The two response sizes of the size figure, and how many URLs of each.
const unsigned kSmallSize = 100;
const unsigned kLargeSize = 40000;
const unsigned kSizedURLCount = 100;

std::string SizedURL(unsigned size, unsigned i)
{
    return "http://example.com/bench/size" + std::to_string(size) + "/" + std::to_string(i);
}

std::atomic<int> g_ready{0};

// CPUs for the servers' threads and for the throughput threads; empty: not pinned.
std::vector<int> g_serverCPUs;
std::vector<int> g_clientCPUs;
std::string g_clientCPUText;

void PinThisThread(const std::vector<int>& cpus)
{
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0)
        std::perror("sched_setaffinity");
}

// "A-B" or "A" as the list of CPUs A to B.
std::vector<int> CPURange(const char* text)
{
    int first = 0;
    int last = 0;
    const int n = std::sscanf(text, "%d-%d", &first, &last);
    if (n < 1 || first < 0)
        return {};
    if (n == 1)
        last = first;
    std::vector<int> cpus;
    for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu)
        cpus.push_back(cpu);
    return cpus;
}

void MarkReady(uint16_t)
{
    g_ready.fetch_add(1);
}

void RunLocalAPI(uint16_t port)
{
    PinThisThread(g_serverCPUs);
    event_base* base = event_base_new();
    CURLCache* cache = new CURLCache(base);
    for (unsigned i = 0; i < kURLCount; ++i)
    {
        cache->AddRequest(BenchURL(i), "1");
        cache->SetResponse(BenchURL(i), BenchResponse(i));
    }
    for (unsigned size : {kSmallSize, kLargeSize})
        for (unsigned i = 0; i < kSizedURLCount; ++i)
        {
            cache->AddRequest(SizedURL(size, i), "1");
            cache->SetResponse(SizedURL(size, i), std::string(size, 'a' + static_cast<char>(i % 26)));
        }
    CUserInteractSvr* server = new CUserInteractSvr(base, port, cache);
    if (!server->IsListening())
    {
        std::fprintf(stderr, "local API: cannot bind port %u\n", port);
        std::exit(1);
    }
    MarkReady(port);
    event_base_dispatch(base);
}

double NowUs()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Calls per second of threads running call for seconds.
double Throughput(int threads, double seconds, const std::function<void(unsigned)>& call)
{
    std::atomic<bool> stop{false};
    std::atomic<bool> go{false};
    std::vector<unsigned long> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(
            [&, t]
            {
                PinThisThread(g_clientCPUs);
                while (!go.load())
                    std::this_thread::yield();
                unsigned long n = 0;
                unsigned i = static_cast<unsigned>(t) * 313;
                while (!stop.load(std::memory_order_relaxed))
                {
                    call(i++ % kURLCount);
                    ++n;
                }
                counts[static_cast<size_t>(t)] = n;
            });
    const double start = NowUs();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& th : pool)
        th.join();
    const double elapsed = (NowUs() - start) / 1e6;
    unsigned long total = 0;
    for (unsigned long c : counts)
        total += c;
    return static_cast<double>(total) / elapsed;
}

// Requests per second of wrk on `connections` connections for `seconds`
// against the bare server on port; 0 when wrk could not be run.
double RunWrk(const std::string& wrk, const std::string& lua, int connections, double seconds, uint16_t port)
{
    char command[1024];
    const std::string pin = g_clientCPUText.empty() ? "" : "taskset -c " + g_clientCPUText + " ";
    std::snprintf(command, sizeof(command), "%s%s -t4 -c%d -d%ds %s%s http://127.0.0.1:%u/ 2>/dev/null",
                  pin.c_str(), wrk.c_str(), connections, seconds < 1 ? 1 : static_cast<int>(seconds + 0.5),
                  lua.empty() ? "" : "-s ", lua.c_str(), port);
    double perSecond = 0;
    if (FILE* out = popen(command, "r"))
    {
        char line[512];
        while (std::fgets(line, sizeof(line), out) != nullptr)
            if (std::strncmp(line, "Requests/sec:", 13) == 0)
                perSecond = std::atof(line + 13);
        pclose(out);
    }
    return perSecond;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    int calls = 2000;
    int threads = 32;
    double seconds = 2.0;
    std::string wrk;
    std::string lua;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--wrk") == 0)
            wrk = argv[i + 1];
        else if (std::strcmp(argv[i], "--lua") == 0)
            lua = argv[i + 1];
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
        else if (std::strcmp(argv[i], "--server-cpu") == 0)
            g_serverCPUs = CPURange(argv[i + 1]);
        else if (std::strcmp(argv[i], "--client-cpus") == 0)
        {
            g_clientCPUs = CPURange(argv[i + 1]);
            g_clientCPUText = argv[i + 1];
        }
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--calls") == 0)
            calls = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threads") == 0)
            threads = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
    }

    // A record of our own, so that no real client on this machine is asked.
    const std::string prefix = "kestrumbench" + std::to_string(getpid());
    setenv("KESTRUM_TEST_SHM_PREFIX", prefix.c_str(), 1);

    const uint16_t apiPort = FreePort();
    const uint16_t barePort = FreePort();
    const uint16_t sizedPort = FreePort();
    std::thread(RunLocalAPI, apiPort).detach();
    std::thread(
        [sizedPort]
        {
            PinThisThread(g_serverCPUs);
            RunSizedReplyServer(sizedPort, MarkReady);
        })
        .detach();
    std::thread(
        [barePort]
        {
            PinThisThread(g_serverCPUs);
            RunBareServer(barePort, MarkReady);
        })
        .detach();
    while (g_ready.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false);
    if (!record.Write(apiPort))
    {
        std::fprintf(stderr, "cannot publish the local API port\n");
        return 1;
    }

    void* lib = dlopen(KESTRUM_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
    {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    RequestURLFn requestURL = reinterpret_cast<RequestURLFn>(dlsym(lib, "RequestURL"));
    StopFn stop = reinterpret_cast<StopFn>(dlsym(lib, "StopKestrumClient"));
    if (requestURL == nullptr || stop == nullptr)
        return 1;

    std::vector<std::string> urls;
    std::vector<std::string> targets;
    for (unsigned i = 0; i < kURLCount; ++i)
    {
        urls.push_back(BenchURL(i));
        targets.push_back("/RequestURL?url=" + BenchURLEncoded(i) + "&clientid=1");
    }
    if (BenchResponse(7) != requestURL(urls[7].c_str()))
    {
        std::fprintf(stderr, "RequestURL did not return the cached response\n");
        return 1;
    }
    std::vector<std::string> sizedURLs[2];
    for (unsigned i = 0; i < kSizedURLCount; ++i)
    {
        sizedURLs[0].push_back(SizedURL(kSmallSize, i));
        sizedURLs[1].push_back(SizedURL(kLargeSize, i));
    }
    const std::string sizedTargets[2] = {"/size/" + std::to_string(kSmallSize),
                                         "/size/" + std::to_string(kLargeSize)};
    if (std::strlen(requestURL(sizedURLs[1][3].c_str())) != kLargeSize ||
        RawKeptGet(sizedPort, sizedTargets[1].c_str()) != static_cast<long>(kLargeSize + 13))
    {
        std::fprintf(stderr, "the %u-byte exchanges failed\n", kLargeSize);
        return 1;
    }
    const long bodyLength = static_cast<long>(AnchorBody().size());
    if (BareOneShotGet(barePort, targets[7].c_str()) != bodyLength ||
        RawOneShotGet(barePort, targets[7].c_str()) != bodyLength)
    {
        std::fprintf(stderr, "the anchor exchange failed\n");
        return 1;
    }

    std::vector<std::string> apiURLs;
    for (unsigned i = 0; i < kURLCount; ++i)
        apiURLs.push_back("http://127.0.0.1:" + std::to_string(apiPort) + targets[i]);
    // The first four are the figures; the others split the gap between the
    // export and its floor: the raw kept exchange with the local API (the
    // server side), the kept client without the export (the client side),
    // the one-shot clients against the local API, and libevent's own client
    // on a kept connection (a base and an evhttp_connection per thread).
    const int kMethods = 9;
    const std::function<void(unsigned)> methods[kMethods] = {
        [&](unsigned i) { requestURL(urls[i].c_str()); },
        [&](unsigned i) { BareOneShotGet(barePort, targets[i].c_str()); },
        [&](unsigned i) { RawOneShotGet(barePort, targets[i].c_str()); },
        [&](unsigned i) { RawKeptGet(barePort, targets[i].c_str()); },
        [&](unsigned i) { RawKeptGet(apiPort, targets[i].c_str()); },
        [&](unsigned i)
        {
            // One kept client per thread, as the export keeps one.
            static thread_local CKeptHTTPConnection t_connection;
            std::string result;
            t_connection.GetTarget("127.0.0.1", apiPort, targets[i], &result);
        },
        [&](unsigned i) { BareOneShotGet(apiPort, targets[i].c_str()); },
        [&](unsigned i)
        {
            std::string result;
            HTTPGetOnce(apiURLs[i], &result);
        },
        [&](unsigned i) { EvhttpKeptGet(apiPort, targets[i].c_str()); },
    };
    const char* names[kMethods] = {"requesturl",
                                   "bare_oneshot",
                                   "raw_oneshot",
                                   "raw_kept",
                                   "raw_kept_to_localapi",
                                   "kept_client_to_localapi",
                                   "bare_oneshot_to_localapi",
                                   "httpgetonce_to_localapi",
                                   "evhttp_kept_to_localapi"};

    if (!only.empty())
    {
        for (int m = 0; m < kMethods; ++m)
            if (only == names[m])
            {
                std::printf("rate_%dthreads_%s %.0f\n", threads, names[m],
                            Throughput(threads, seconds, methods[m]));
                std::fflush(stdout);
                record.Write(0);
                _exit(0);
            }
        std::fprintf(stderr, "--only: no method %s\n", only.c_str());
        return 2;
    }

    std::vector<double> latency[kMethods];
    std::vector<double> latencyRatio;
    std::vector<double> floorRatio;
    for (int r = 0; r < rounds; ++r)
    {
        std::vector<double> samples[kMethods];
        for (int c = 0; c < calls; ++c)
            for (int m = 0; m < kMethods; ++m)
            {
                const double start = NowUs();
                methods[m](static_cast<unsigned>(c) % kURLCount);
                samples[m].push_back(NowUs() - start);
            }
        for (int m = 0; m < kMethods; ++m)
            latency[m].push_back(Median(samples[m]));
        latencyRatio.push_back(latency[0].back() / latency[1].back());
        floorRatio.push_back(latency[0].back() / latency[3].back());
    }

    // A hit on a large response against one on a small response, and the raw
    // kept exchange of replies of both sizes with the plain server: what the
    // larger body costs beyond that floor's own difference (the copy through
    // the kernel and the reader) is the client's and the local API's.
    std::vector<double> sizeUs[2];
    std::vector<double> copyUs;
    std::vector<double> sizeRatio;
    for (int r = 0; r < rounds; ++r)
    {
        std::vector<double> samples[4];
        for (int c = 0; c < calls / 4; ++c)
            for (int m = 0; m < 4; ++m)
            {
                const int size = m % 2;
                const double start = NowUs();
                if (m < 2)
                    requestURL(sizedURLs[size][static_cast<unsigned>(c) % kSizedURLCount].c_str());
                else
                    RawKeptGet(sizedPort, sizedTargets[size].c_str());
                samples[m].push_back(NowUs() - start);
            }
        for (int m = 0; m < 2; ++m)
            sizeUs[m].push_back(Median(samples[m]));
        copyUs.push_back(Median(samples[3]) - Median(samples[2]));
        sizeRatio.push_back((sizeUs[1].back() - copyUs.back()) / sizeUs[0].back());
    }

    // A miss: a URL the local API has never seen (it registers it and answers
    // empty), through the export and through the one-shot client; and the
    // first call of a new thread (its connection is made in that call), each
    // interleaved with the one-shot client doing the same.
    std::vector<double> missUs[2];
    std::vector<double> missRatio;
    std::vector<double> firstUs[2];
    std::vector<double> firstRatio;
    unsigned nextMiss = 0;
    for (int r = 0; r < rounds; ++r)
    {
        std::vector<double> samples[2];
        for (int c = 0; c < calls / 4; ++c)
            for (int m = 0; m < 2; ++m)
            {
                std::string url = "http://example.com/miss/" + std::to_string(nextMiss++);
                std::string encoded = "http%3A%2F%2Fexample.com%2Fmiss%2F" + std::to_string(nextMiss - 1);
                std::string apiURL = "http://127.0.0.1:" + std::to_string(apiPort) +
                                     "/RequestURL?url=" + encoded + "&clientid=1";
                const double start = NowUs();
                if (m == 0)
                    requestURL(url.c_str());
                else
                {
                    std::string result;
                    HTTPGetOnce(apiURL, &result);
                }
                samples[m].push_back(NowUs() - start);
            }
        for (int m = 0; m < 2; ++m)
            missUs[m].push_back(Median(samples[m]));
        missRatio.push_back(missUs[0].back() / missUs[1].back());

        std::vector<double> first[2];
        for (int c = 0; c < calls / 10; ++c)
            for (int m = 0; m < 2; ++m)
            {
                double us = 0;
                std::thread(
                    [&]
                    {
                        const unsigned i = static_cast<unsigned>(c) % kURLCount;
                        const double start = NowUs();
                        if (m == 0)
                            requestURL(urls[i].c_str());
                        else
                        {
                            std::string result;
                            HTTPGetOnce(apiURLs[i], &result);
                        }
                        us = NowUs() - start;
                    })
                    .join();
                first[m].push_back(us);
            }
        for (int m = 0; m < 2; ++m)
            firstUs[m].push_back(Median(first[m]));
        firstRatio.push_back(firstUs[0].back() / firstUs[1].back());
    }

    std::vector<double> rate[kMethods];
    std::vector<double> rateRatio;
    std::vector<double> wrkRate;
    std::vector<double> wrkRatio;
    // Each round runs every method in four slices of a quarter of SECONDS,
    // the order turned by one each slice, and wrk in the middle of the round:
    // a busy spell of this shared machine then slows all of them alike.
    const int kSlices = 4;
    for (int r = 0; r < rounds; ++r)
    {
        double sum[kMethods] = {};
        for (int slice = 0; slice < kSlices; ++slice)
        {
            for (int k = 0; k < kMethods; ++k)
            {
                const int m = (k + slice) % kMethods;
                sum[m] += Throughput(threads, seconds / kSlices, methods[m]);
            }
            if (slice == kSlices / 2 - 1 && !wrk.empty())
                wrkRate.push_back(RunWrk(wrk, lua, threads, seconds, barePort));
        }
        for (int m = 0; m < kMethods; ++m)
            rate[m].push_back(sum[m] / kSlices);
        rateRatio.push_back(rate[0].back() / rate[1].back());
        if (!wrk.empty())
            wrkRatio.push_back(wrkRate.back() > 0 ? rate[0].back() / wrkRate.back() : 0);
    }

    for (int m = 0; m < kMethods; ++m)
        std::printf("latency_us_%s %.2f\n", names[m], Median(latency[m]));
    std::printf("latency_ratio %.3f\n", Median(latencyRatio));
    std::printf("latency_floor_ratio %.3f\n", Median(floorRatio));
    std::printf("latency_us_hit_%u %.2f\n", kSmallSize, Median(sizeUs[0]));
    std::printf("latency_us_hit_%u %.2f\n", kLargeSize, Median(sizeUs[1]));
    std::printf("latency_us_copy_%u %.2f\n", kLargeSize, Median(copyUs));
    std::printf("latency_size_ratio %.3f\n", Median(sizeRatio));
    std::printf("latency_us_miss_requesturl %.2f\n", Median(missUs[0]));
    std::printf("latency_us_miss_httpgetonce %.2f\n", Median(missUs[1]));
    std::printf("latency_miss_ratio %.3f\n", Median(missRatio));
    std::printf("latency_us_first_requesturl %.2f\n", Median(firstUs[0]));
    std::printf("latency_us_first_httpgetonce %.2f\n", Median(firstUs[1]));
    std::printf("latency_first_ratio %.3f\n", Median(firstRatio));
    for (int m = 0; m < kMethods; ++m)
        std::printf("rate_%dthreads_%s %.0f\n", threads, names[m], Median(rate[m]));
    std::printf("rate_ratio %.3f\n", Median(rateRatio));
    if (!wrk.empty())
    {
        std::printf("rate_wrk_%dconn_bare %.0f\n", threads, Median(wrkRate));
        std::printf("rate_wrk_ratio %.3f\n", Median(wrkRatio));
    }
    std::fflush(stdout);
    record.Write(0);
    _exit(0);
}
