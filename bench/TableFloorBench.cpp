// The floor of a hit from memory: a bare table in POSIX shared memory, filled
// by one writer process, and reader threads of this process looking a URL up
// in it (FNV-1a hash, linear probe, compare of the URL) and copying the
// response out under its slot's sequence counter (read, copy, fence, read
// again). No checks of the layout, no bounds, no keep-alive: only what any
// shared table looked up by URL must do. bench/run sets the client's table
// against these figures.
//   bench_TableFloorBench [--rounds R] [--calls K] [--threads T] [--seconds S]
// Prints "name value" lines (medians over the rounds):
//   floor_latency_ns_100, floor_latency_ns_40000: one thread, per copy
//   floor_rate_<T>threads_1000urls, floor_rate_<T>threads_1url: copies per second
#include "BenchCommon.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const unsigned kSlots = 1001; // 1,000 small responses and one of 40,000 bytes
const size_t kSlotBytes = 40064;
const size_t kBigSlot = 1000;

const unsigned kIndex = 4096; // open-addressed index of the slots, by the URL's hash

struct SSlot
{
    std::atomic<uint32_t> seq;
    uint32_t length;
    uint32_t urlLength;
    char url[52];
    char data[kSlotBytes - 64];
};

struct SIndex
{
    uint32_t slot[kIndex]; // slot number + 1, 0 for none
};

uint64_t Fnv(const char* p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
}

std::string URL(unsigned i)
{
    return i == kBigSlot ? "http://bench.example.com/table/big"
                         : "http://bench.example.com/table/" + std::to_string(i);
}

std::vector<std::string> g_urls;
SIndex* g_pIndex = nullptr;

SSlot* g_pTable = nullptr;

void Write(SSlot& slot, const std::string& url, const std::string& text)
{
    const uint32_t seq = slot.seq.load(std::memory_order_relaxed);
    slot.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.length = static_cast<uint32_t>(text.size());
    slot.urlLength = static_cast<uint32_t>(url.size());
    std::memcpy(slot.url, url.data(), url.size());
    std::memcpy(slot.data, text.data(), text.size());
    slot.seq.store(seq + 2, std::memory_order_release);
}

bool Read(const std::string& url, std::string* out)
{
    const uint64_t h = Fnv(url.data(), url.size());
    const SSlot* found = nullptr;
    for (unsigned p = 0; p < 32 && found == nullptr; ++p)
    {
        const uint32_t s = g_pIndex->slot[(h + p) % kIndex];
        if (s == 0)
            return false;
        const SSlot& candidate = g_pTable[s - 1];
        if (candidate.urlLength == url.size() && std::memcmp(candidate.url, url.data(), url.size()) == 0)
            found = &candidate;
    }
    if (found == nullptr)
        return false;
    const SSlot& slot = *found;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const uint32_t seq = slot.seq.load(std::memory_order_acquire);
        if ((seq & 1) != 0)
            continue;
        const uint32_t length = slot.length;
        if (length > sizeof(slot.data))
            return false;
        out->resize(length);
        std::memcpy(&(*out)[0], slot.data, length);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.seq.load(std::memory_order_relaxed) == seq)
            return true;
    }
    return false;
}

// The median of batches of 100 copies of one slot, per copy.
double LatencyNs(size_t slot, int calls)
{
    std::string out;
    std::vector<double> batches;
    for (int b = 0; b < calls / 100 + 1; ++b)
    {
        const double t0 = NowNs();
        for (int i = 0; i < 100; ++i)
            Read(g_urls[slot], &out);
        batches.push_back((NowNs() - t0) / 100);
    }
    return Median(batches);
}

double Rate(int threads, double seconds, bool bOneURL)
{
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(
            [&, t]
            {
                std::string out;
                long n = 0;
                unsigned i = static_cast<unsigned>(t) * 31;
                while (!go.load())
                {
                }
                while (!stop.load(std::memory_order_relaxed))
                {
                    for (int k = 0; k < 64; ++k)
                    {
                        Read(g_urls[bOneURL ? 0 : i % 1000], &out);
                        ++i;
                    }
                    n += 64;
                }
                total += n;
            });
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
    int rounds = 5, calls = 20000, threads = 32;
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
    }
    const std::string name = "/kestrum-table-floor." + std::to_string(getpid());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const size_t size = sizeof(SSlot) * kSlots + sizeof(SIndex);
    for (unsigned i = 0; i < kSlots; ++i)
        g_urls.push_back(URL(i));
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
    {
        std::perror("shm_open");
        return 1;
    }
    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    const pid_t writer = fork();
    if (writer == 0)
    {
        // The writer process: fills the table, then keeps it until killed.
        SSlot* table = static_cast<SSlot*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        SIndex* index = reinterpret_cast<SIndex*>(table + kSlots);
        for (unsigned i = 0; i < kSlots; ++i)
        {
            Write(table[i], g_urls[i], i == kBigSlot ? std::string(40000, 'z') : std::string(100, 'a'));
            uint64_t h = Fnv(g_urls[i].data(), g_urls[i].size());
            while (index->slot[h % kIndex] != 0)
                ++h;
            index->slot[h % kIndex] = i + 1;
        }
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c = 0;
    if (read(ready[0], &c, 1) != 1)
        return 1;
    g_pTable = static_cast<SSlot*>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    g_pIndex = reinterpret_cast<SIndex*>(g_pTable + kSlots);
    shm_unlink(name.c_str());

    std::vector<double> small, big, rateMany, rateOne;
    for (int r = 0; r < rounds; ++r)
    {
        small.push_back(LatencyNs(0, calls));
        big.push_back(LatencyNs(kBigSlot, calls / 10));
        rateMany.push_back(Rate(threads, seconds, false));
        rateOne.push_back(Rate(threads, seconds, true));
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    std::printf("floor_latency_ns_100 %.1f\n", Median(small));
    std::printf("floor_latency_ns_40000 %.1f\n", Median(big));
    std::printf("floor_rate_%dthreads_1000urls %.0f\n", threads, Median(rateMany));
    std::printf("floor_rate_%dthreads_1url %.0f\n", threads, Median(rateOne));
    return 0;
}
