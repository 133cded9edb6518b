// The URL cache store at 1,000,000 URLs: AddRequest and GetResponse per
// operation, memory per URL beyond its text and response, one whole Sweep, and
// the longest slice the sweep timer holds the loop for, and the longest slice
// of freeing the URLs a sweep withdrew once the server has forgotten them.
#include "BenchCommon.h"
#include "api/ResponseTablePublisher.h"
#include "protocol/KestrumClientMsgHandler.h"
#include "protocol/URLCache.h"
#include "support/Settings.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <event2/event.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const unsigned kCount = 1000000;

const std::vector<std::string>& URLs()
{
    static const std::vector<std::string> urls = []
    {
        std::vector<std::string> v;
        v.reserve(kCount);
        for (unsigned i = 0; i < kCount; ++i)
            v.push_back(BenchURL(i));
        return v;
    }();
    return urls;
}

// A store of kCount URLs, one client each, with 200-byte responses; the
// clock is the variable now.
struct CFilledStore
{
    int64_t now = 1000000;
    CURLCache cache{nullptr};

    CFilledStore()
    {
        cache.SetClock([this] { return now; });
        const std::string response = BenchResponse(0);
        for (const std::string& url : URLs())
        {
            cache.AddRequest(url, "4242");
            cache.SetResponse(url, response);
        }
    }
};

CFilledStore& Shared()
{
    static CFilledStore store;
    return store;
}

// Visits the URLs in a scattered order, as a host with many URLs would.
inline unsigned Scatter(uint64_t i)
{
    return static_cast<unsigned>((i * 2654435761u) % kCount);
}

void BM_AddRequestHit(benchmark::State& state)
{
    CFilledStore& store = Shared();
    const auto& urls = URLs();
    uint64_t i = 0;
    for (auto _ : state)
        store.cache.AddRequest(urls[Scatter(i++)], "4242");
}
BENCHMARK(BM_AddRequestHit);

void BM_AddRequestNewURL(benchmark::State& state)
{
    CFilledStore& store = Shared();
    std::vector<std::string> fresh;
    for (unsigned i = 0; i < 100000; ++i)
        fresh.push_back("http://example.net/new/" + std::to_string(i));
    size_t next = 0;
    for (auto _ : state)
    {
        if (next == fresh.size())
        {
            state.PauseTiming();
            for (const std::string& url : fresh)
                store.cache.RemoveRequest(url, "4242");
            next = 0;
            state.ResumeTiming();
        }
        store.cache.AddRequest(fresh[next++], "4242");
    }
    for (size_t k = 0; k < next; ++k)
        store.cache.RemoveRequest(fresh[k], "4242");
}
BENCHMARK(BM_AddRequestNewURL);

void BM_GetResponse(benchmark::State& state)
{
    CFilledStore& store = Shared();
    const auto& urls = URLs();
    uint64_t i = 0;
    size_t total = 0;
    for (auto _ : state)
        total += store.cache.GetResponse(urls[Scatter(i++)]).size();
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_GetResponse);

// What the client thread pays to store a pushed response (200 bytes, in a
// store of 20,000 URLs), without the shared response table (0) and with it
// published (1), which mirrors every stored response at once.
void BM_SetResponse(benchmark::State& state)
{
    const unsigned kURLs = static_cast<unsigned>(state.range(1));
    CURLCache cache(nullptr);
    for (unsigned i = 0; i < kURLs; ++i)
        cache.AddRequest(URLs()[i], "4242");
    std::unique_ptr<CResponseTablePublisher> table;
    if (state.range(0) == 1)
    {
        const std::string prefix = "kestrumcachebench" + std::to_string(getpid()) + ".";
        setenv("KESTRUM_TEST_SHM_PREFIX", prefix.c_str(), 1);
        table.reset(new CResponseTablePublisher(&cache, kDefaultResponseTableBytes, 1));
        if (!table->Publish(false))
        {
            state.SkipWithError("cannot publish the table");
            return;
        }
    }
    const std::string responses[2] = {BenchResponse(1), BenchResponse(2)};
    for (unsigned i = 0; i < kURLs; ++i)
        cache.SetResponse(URLs()[i], responses[0]);
    uint64_t i = 0;
    for (auto _ : state)
    {
        const uint64_t k = i++;
        cache.SetResponse(URLs()[static_cast<unsigned>((k * 2654435761u) % kURLs)],
                          responses[(k / kURLs) % 2]);
    }
    if (table)
    {
        if (table->GetNotFitted() != 0)
            state.SkipWithError("responses did not fit the table");
        const std::string name = table->GetObjectName();
        table.reset();
        unlink(("/dev/shm" + name).c_str());
        unsetenv("KESTRUM_TEST_SHM_PREFIX");
    }
}
// The same as the client thread meets it: a "URLSubResp" datagram's JSON
// text for one URL, parsed as the handler base parses it and handed to the
// subscription handler, which stores it; optionally with the store mirrored
// into a published response table (its records under a prefix of the
// benchmark's own, removed at the end).
class CPushedStore
{
public:
    CPushedStore(unsigned urls, bool bTable, const char* prefixStem) : m_handler(nullptr)
    {
        CURLCache& cache = *m_handler.GetURLCache();
        for (unsigned i = 0; i < urls; ++i)
            cache.AddRequest(URLs()[i], "4242");
        if (bTable)
        {
            const std::string prefix = prefixStem + std::to_string(getpid()) + ".";
            setenv("KESTRUM_TEST_SHM_PREFIX", prefix.c_str(), 1);
            m_pTable.reset(new CResponseTablePublisher(&cache, kDefaultResponseTableBytes, 1));
            m_bReady = m_pTable->Publish(false);
        }
        for (unsigned i = 0; i < urls; ++i)
        {
            Json::Value element(Json::objectValue);
            element["URL"]["Address"] = URLs()[i];
            element["URL"]["Response"] = BenchResponse(i % 2);
            Json::Value doc(Json::objectValue);
            doc["Cmd"] = "URLSubResp";
            doc["URLList"].append(element);
            m_vecTexts.push_back(Json::FastWriter().write(doc));
        }
    }
    ~CPushedStore()
    {
        if (!m_pTable)
            return;
        const std::string name = m_pTable->GetObjectName();
        m_pTable.reset();
        if (!name.empty())
            unlink(("/dev/shm" + name).c_str());
        unsetenv("KESTRUM_TEST_SHM_PREFIX");
    }
    bool IsReady() const { return m_bReady; }

    // Push number k, to a URL scattered over the store.
    void Push(uint64_t k)
    {
        Json::Value body;
        Json::Reader reader;
        reader.parse(m_vecTexts[static_cast<unsigned>((k * 2654435761u) % m_vecTexts.size())], body, true);
        m_handler.OnJsonMessage(nullptr, body);
    }

private:
    CKestrumClientMsgHandler m_handler;
    std::unique_ptr<CResponseTablePublisher> m_pTable;
    bool m_bReady = true;
    std::vector<std::string> m_vecTexts;
};

// Without the table (0) and with it (1), each in a run of its own.
void BM_StorePushedResponse(benchmark::State& state)
{
    CPushedStore store(static_cast<unsigned>(state.range(1)), state.range(0) == 1, "kestrumpushbench");
    if (!store.IsReady())
    {
        state.SkipWithError("cannot publish the table");
        return;
    }
    uint64_t i = 0;
    for (auto _ : state)
        store.Push(i++);
}
BENCHMARK(BM_StorePushedResponse)->Args({0, 20000})->Args({1, 20000});

// Both side by side in one run: two stores of 20,000 URLs, one mirrored into
// a published table, pushed to in alternating batches of 2,000 (the order of
// the two turned every round), so that whatever else the machine does at the
// time falls on both alike; a busy spell that would move one separate run's
// figure by half moves this ratio by a few percent. Counters: the mean per
// push of each and with/without.
void BM_StorePushedResponsePaired(benchmark::State& state)
{
    const unsigned kURLs = 20000;
    const uint64_t kBatch = 2000;
    CPushedStore without(kURLs, false, "");
    CPushedStore with(kURLs, true, "kestrumpairbench");
    if (!with.IsReady())
    {
        state.SkipWithError("cannot publish the table");
        return;
    }
    double nsWithout = 0, nsWith = 0;
    uint64_t pushes = 0, k = 0, round = 0;
    auto batch = [&](CPushedStore& store, double* pTotal, uint64_t first)
    {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t j = 0; j < kBatch; ++j)
            store.Push(first + j);
        *pTotal += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        if (round++ % 2 == 0)
        {
            batch(without, &nsWithout, k);
            batch(with, &nsWith, k);
        }
        else
        {
            batch(with, &nsWith, k);
            batch(without, &nsWithout, k);
        }
        k += kBatch;
        pushes += kBatch;
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["without_ns"] = nsWithout / static_cast<double>(pushes);
    state.counters["with_ns"] = nsWith / static_cast<double>(pushes);
    state.counters["ratio"] = nsWithout > 0 ? nsWith / nsWithout : 0;
}
BENCHMARK(BM_StorePushedResponsePaired)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SetResponse)->Args({0, 2000})->Args({1, 2000})->Args({0, 20000})->Args({1, 20000});

// Heap bytes per URL beyond the bytes of its text and its response.
void BM_MemoryPerURL(benchmark::State& state)
{
    const auto& urls = URLs();
    const std::string response = BenchResponse(0);
    double overhead = 0;
    for (auto _ : state)
    {
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        {
            auto cache = std::make_unique<CURLCache>(nullptr);
            size_t payload = 0;
            for (const std::string& url : urls)
            {
                cache->AddRequest(url, "4242");
                cache->SetResponse(url, response);
                payload += url.size() + response.size();
            }
            const size_t after = mallinfo2().uordblks;
            overhead = (static_cast<double>(after - before) - static_cast<double>(payload)) / kCount;
            state.PauseTiming();
            cache.reset();
            state.ResumeTiming();
        }
    }
    // A label rather than a counter, so that the CSV report of the whole
    // program stays well-formed: "<bytes> bytes per URL".
    state.SetLabel(std::to_string(overhead) + " bytes per URL");
}
BENCHMARK(BM_MemoryPerURL)->Iterations(1)->Unit(benchmark::kMillisecond);

// The store a sweep benchmark runs over: the shared one, where nothing expires, or a
// fresh one (owned by the caller) whose every client has gone idle.
CFilledStore* StoreToSweep(bool expireAll, std::unique_ptr<CFilledStore>& own)
{
    if (!expireAll)
        return &Shared();
    own.reset(new CFilledStore);
    own->now += CURLCache::kClientIdleLimit + 1;
    return own.get();
}

// One sweep over the full store. Arg 0: every client is fresh, nothing goes
// (the sweep of a busy store); arg 1: every URL has expired and goes.
void BM_Sweep(benchmark::State& state)
{
    const bool expireAll = state.range(0) != 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::unique_ptr<CFilledStore> own;
        CFilledStore* store = StoreToSweep(expireAll, own);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        store->cache.Sweep();
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        state.PauseTiming();
        own.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Sweep)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sweep)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the sweep timer holds the loop for: the longest of the slices of one
// round over the full store (each slice is one turn of the loop). Arg 0:
// nothing expires; arg 1: every URL has expired and goes.
void BM_SweepSlice(benchmark::State& state)
{
    const bool expireAll = state.range(0) != 0;
    double longest = 0;
    size_t slices = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::unique_ptr<CFilledStore> own;
        CFilledStore* store = StoreToSweep(expireAll, own);
        state.ResumeTiming();
        double worst = 0;
        slices = 0;
        bool done = false;
        while (!done)
        {
            auto start = std::chrono::steady_clock::now();
            done = store->cache.SweepSlice();
            auto end = std::chrono::steady_clock::now();
            worst = std::max(worst, std::chrono::duration<double>(end - start).count());
            ++slices;
        }
        longest = std::max(longest, worst);
        state.SetIterationTime(worst);
        state.PauseTiming();
        own.reset();
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(slices) + " slices");
}
BENCHMARK(BM_SweepSlice)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepSlice)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// What freeing the kept entries of 1,000,000 withdrawn URLs holds the loop for,
// once the server has taken a list without them: the longest of its slices (the
// first runs in the acknowledgement's callback, each further one is a turn of
// the loop).
void BM_ForgetWithdrawnSlice(benchmark::State& state)
{
    double longest = 0;
    size_t slices = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        event_base* base = event_base_new();
        auto cache = std::make_unique<CURLCache>(base);
        int64_t now = 1000000;
        cache->SetClock([&now] { return now; });
        const std::string response = BenchResponse(0);
        for (const std::string& url : URLs())
        {
            cache->AddRequest(url, "4242");
            cache->SetResponse(url, response);
        }
        now += CURLCache::kClientIdleLimit + 1;
        cache->Sweep();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        cache->ListingDelivered(cache->GetListingCount() + 1);
        double worst = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        slices = 1;
        while (cache->GetForgottenCount() != 0)
        {
            start = std::chrono::steady_clock::now();
            event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            worst = std::max(worst,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            ++slices;
        }
        longest = std::max(longest, worst);
        state.SetIterationTime(worst);
        state.PauseTiming();
        cache.reset();
        event_base_free(base);
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(slices) + " slices");
}
BENCHMARK(BM_ForgetWithdrawnSlice)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
