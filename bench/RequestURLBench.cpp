// RequestURL on a hit against its anchors, all in one process so that every
// figure is measured side by side:
//   - the real export (libKestrumClient.so, loaded with dlopen) asking the real
//     local API (CUserInteractSvr over a cache of COUNT URLs) on its own thread;
//   - the bare one-shot libevent client against a bare libevent server;
//   - the same exchange on raw sockets against the same bare server (floor).
// Latency: one thread, the three calls interleaved, median per round.
// Throughput: THREADS host threads for SECONDS per method and round.
//   bench_RequestURLBench [--rounds R] [--calls K] [--threads T] [--seconds S]
// Prints one "name value" line per figure (medians over the rounds).
#include "BenchCommon.h"
#include "api/ClientServices.h"
#include "api/SharedMemInt.h"
#include "http/HTTPClient.h"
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

uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::atomic<int> g_ready{0};

void MarkReady(uint16_t)
{
    g_ready.fetch_add(1);
}

void RunLocalAPI(uint16_t port)
{
    event_base* base = event_base_new();
    CURLCache* cache = new CURLCache(base);
    for (unsigned i = 0; i < kURLCount; ++i)
    {
        cache->AddRequest(BenchURL(i), "1");
        cache->SetResponse(BenchURL(i), BenchResponse(i));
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

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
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

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    int calls = 2000;
    int threads = 32;
    double seconds = 2.0;
    for (int i = 1; i + 1 < argc; i += 2)
    {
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
    std::thread(RunLocalAPI, apiPort).detach();
    std::thread(RunBareServer, barePort, MarkReady).detach();
    while (g_ready.load() < 2)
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
    // The first three are the figures; the last two split the gap between the
    // export and its anchor into the client side and the server side.
    const int kMethods = 5;
    const std::function<void(unsigned)> methods[kMethods] = {
        [&](unsigned i) { requestURL(urls[i].c_str()); },
        [&](unsigned i) { BareOneShotGet(barePort, targets[i].c_str()); },
        [&](unsigned i) { RawOneShotGet(barePort, targets[i].c_str()); },
        [&](unsigned i) { BareOneShotGet(apiPort, targets[i].c_str()); },
        [&](unsigned i)
        {
            std::string result;
            HTTPGetOnce(apiURLs[i], &result);
        },
    };
    const char* names[kMethods] = {"requesturl", "bare_oneshot", "raw_oneshot", "bare_oneshot_to_localapi",
                                   "httpgetonce_to_localapi"};

    std::vector<double> latency[kMethods];
    std::vector<double> latencyRatio;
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
    }

    std::vector<double> rate[kMethods];
    std::vector<double> rateRatio;
    for (int r = 0; r < rounds; ++r)
    {
        for (int m = 0; m < kMethods; ++m)
            rate[m].push_back(Throughput(threads, seconds, methods[m]));
        rateRatio.push_back(rate[0].back() / rate[1].back());
    }

    for (int m = 0; m < kMethods; ++m)
        std::printf("latency_us_%s %.2f\n", names[m], Median(latency[m]));
    std::printf("latency_ratio %.3f\n", Median(latencyRatio));
    for (int m = 0; m < kMethods; ++m)
        std::printf("rate_%dthreads_%s %.0f\n", threads, names[m], Median(rate[m]));
    std::printf("rate_ratio %.3f\n", Median(rateRatio));
    std::fflush(stdout);
    record.Write(0);
    _exit(0);
}
