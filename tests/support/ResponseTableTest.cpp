// The response table (support/ResponseTable.h): what a reader finds after
// each kind of change, a full table, copies that never mix two versions
// (reader threads here, and a reader in another process than the writer),
// and tables that no writer of ours made (random bytes, lengths past the end,
// a probe run that never ends, a table shrunk under its reader).
#include "support/ResponseTable.h"

#include "common/TestProcess.h"
#include "common/TestSharedMem.h"
#include "platform/PlatformSharedMem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Result = CResponseTableReader::Result;

// A table in this process's memory, 64-bit aligned as a mapping is.
struct STable
{
    explicit STable(uint64_t capacity)
    {
        EXPECT_TRUE(ResponseTable::GeometryFor(capacity, &geometry));
        memory.assign(static_cast<size_t>(capacity / 8), 0);
        writer.reset(new CResponseTableWriter(memory.data(), Size(), geometry, 1234, 28324));
        writer->SetPublished(true);
    }
    size_t Size() const { return memory.size() * 8; }
    void* View() { return memory.data(); }
    Result Get(const std::string& url, std::string* out)
    {
        return CResponseTableReader::Lookup(View(), Size(), url.data(), url.size(), out);
    }
    std::string GetOr(const std::string& url, const char* missing = "<miss>")
    {
        std::string out;
        Result r = Get(url, &out);
        return r == CResponseTableReader::HIT ? out : std::string(missing) + std::to_string(r);
    }
    uint32_t Word(size_t offset) const
    {
        uint32_t w;
        std::memcpy(&w, reinterpret_cast<const char*>(memory.data()) + offset, 4);
        return w;
    }
    void SetWord(size_t offset, uint32_t w)
    {
        std::memcpy(reinterpret_cast<char*>(memory.data()) + offset, &w, 4);
    }

    ResponseTable::SGeometry geometry;
    std::vector<uint64_t> memory;
    std::unique_ptr<CResponseTableWriter> writer;
};

const char kMiss[] = "<miss>1";

TEST(ResponseTableTest, ReaderFindsWhatTheWriterLastStored)
{
    STable t(1 << 20);
    const std::string big(5000, 'x');
    struct
    {
        const char* what;
        std::function<void(CResponseTableWriter&)> change;
        std::map<std::string, std::string> expect; // URL -> response, or kMiss
    } cases[] = {
        {"new URL",
         [](CResponseTableWriter& w) { EXPECT_TRUE(w.Put("a", "abc")); },
         {{"a", "abc"}, {"b", kMiss}}},
        {"empty response",
         [](CResponseTableWriter& w) { EXPECT_TRUE(w.Put("b", "")); },
         {{"a", "abc"}, {"b", ""}}},
        {"shorter in place", [](CResponseTableWriter& w) { EXPECT_TRUE(w.Put("a", "z")); }, {{"a", "z"}}},
        {"larger, moved",
         [&big](CResponseTableWriter& w) { EXPECT_TRUE(w.Put("a", big)); },
         {{"a", big}, {"b", ""}}},
        {"removed", [](CResponseTableWriter& w) { w.Remove("a"); }, {{"a", kMiss}, {"b", ""}}},
        {"removing the absent", [](CResponseTableWriter& w) { w.Remove("zz"); }, {{"a", kMiss}, {"b", ""}}},
        {"cleared", [](CResponseTableWriter& w) { w.Clear(); }, {{"a", kMiss}, {"b", kMiss}}},
        {"after a clear",
         [](CResponseTableWriter& w) { EXPECT_TRUE(w.Put("a", "again")); },
         {{"a", "again"}}},
        {"withdrawn", [](CResponseTableWriter& w) { w.SetPublished(false); }, {{"a", "<miss>3"}}},
    };
    for (auto& c : cases)
    {
        c.change(*t.writer);
        for (const auto& e : c.expect)
            EXPECT_EQ(e.second, t.GetOr(e.first)) << c.what << ", URL " << e.first;
    }
    EXPECT_EQ(1u, t.writer->GetEntries());
}

// Many URLs in few slots, so that probe runs meet and removals shift them:
// the reader agrees with a plain map after every change.
TEST(ResponseTableTest, ProbeRunsStayWholeThroughRemovals)
{
    STable t(100000); // 128 slots
    ASSERT_EQ(128u, t.geometry.m_nSlots);
    std::map<std::string, std::string> model;
    std::mt19937 random(7);
    for (int step = 0; step < 4000; ++step)
    {
        const std::string url = "http://h/" + std::to_string(random() % 150);
        if (random() % 3 == 0)
        {
            t.writer->Remove(url);
            model.erase(url);
        }
        else
        {
            const std::string response = std::string(random() % 300, 'r') + std::to_string(step);
            if (t.writer->Put(url, response))
                model[url] = response;
            else
                model.erase(url);
        }
        if (step % 97 == 0 || step == 3999)
            for (int u = 0; u < 150; ++u)
            {
                const std::string probe = "http://h/" + std::to_string(u);
                auto it = model.find(probe);
                ASSERT_EQ(it == model.end() ? std::string(kMiss) : it->second, t.GetOr(probe))
                    << "step " << step << " URL " << probe;
            }
    }
    EXPECT_EQ(model.size(), t.writer->GetEntries());
}

// URLs of the form http://h/<i> whose hash picks the same slot of a table of
// the given number of slots.
std::vector<std::string> URLsOfOneHome(uint32_t slots, size_t count)
{
    std::map<uint32_t, std::vector<std::string>> byHome;
    for (int i = 0;; ++i)
    {
        const std::string url = "http://h/" + std::to_string(i);
        auto& same =
            byHome[static_cast<uint32_t>(ResponseTable::HashURL(url.data(), url.size())) & (slots - 1)];
        same.push_back(url);
        if (same.size() == count)
            return same;
    }
}

// A caller's note of where its URL was put goes stale when a removal shifts
// the URL back, or empties its slot, or clears the table, and the slot it
// names then holds another URL: a put with such a note stores the caller's
// URL and leaves the other URL's response alone.
TEST(ResponseTableTest, AStaleNoteNeverMakesThePutWriteAnotherURL)
{
    struct
    {
        const char* what;
        // Puts a, b, c (all of one home slot) and leaves the table as the case
        // has it; returns the stale note and the URL it was a note of.
        std::function<std::pair<uint64_t, int>(CResponseTableWriter&, const std::vector<std::string>&)> stale;
    } cases[] = {
        {"shifted back: its old slot holds a newer URL",
         [](CResponseTableWriter& w, const std::vector<std::string>& u)
         {
             uint64_t a = 0, b = 0, c = 0;
             EXPECT_TRUE(w.Put(u[0], "a1", &a));
             EXPECT_TRUE(w.Put(u[1], "b1", &b));
             w.Remove(u[0]);                     // b shifts back into a's slot
             EXPECT_TRUE(w.Put(u[2], "c1", &c)); // c takes b's old slot
             return std::make_pair(b, 1);
         }},
        {"removed: its slot holds the URL shifted back into it",
         [](CResponseTableWriter& w, const std::vector<std::string>& u)
         {
             uint64_t a = 0, b = 0, c = 0;
             EXPECT_TRUE(w.Put(u[0], "a1", &a));
             EXPECT_TRUE(w.Put(u[1], "b1", &b));
             EXPECT_TRUE(w.Put(u[2], "c1", &c));
             w.Remove(u[0]); // b and c shift back
             return std::make_pair(a, 0);
         }},
        {"cleared: its slot holds a URL put since",
         [](CResponseTableWriter& w, const std::vector<std::string>& u)
         {
             uint64_t a = 0, b = 0, c = 0;
             EXPECT_TRUE(w.Put(u[0], "a1", &a));
             w.Clear();
             EXPECT_TRUE(w.Put(u[1], "b1", &b));
             EXPECT_TRUE(w.Put(u[2], "c1", &c));
             return std::make_pair(a, 0);
         }},
    };
    for (const auto& c : cases)
    {
        STable t(60000); // 64 slots
        ASSERT_EQ(64u, t.geometry.m_nSlots);
        const std::vector<std::string> urls = URLsOfOneHome(64, 3);
        const std::pair<uint64_t, int> stale = c.stale(*t.writer, urls);
        std::map<std::string, std::string> expect;
        for (const std::string& url : urls)
            expect[url] = t.GetOr(url);
        const std::string& mine = urls[static_cast<size_t>(stale.second)];
        uint64_t note = stale.first;
        ASSERT_NE(0u, note) << c.what;
        EXPECT_TRUE(t.writer->Put(mine, "mine", &note)) << c.what;
        expect[mine] = "mine";
        for (const std::string& url : urls)
            EXPECT_EQ(expect[url], t.GetOr(url)) << c.what << ", URL " << url;
        // The note handed back names the URL's slot now.
        EXPECT_TRUE(t.writer->Put(mine, "mine again", &note)) << c.what;
        expect[mine] = "mine again";
        for (const std::string& url : urls)
            EXPECT_EQ(expect[url], t.GetOr(url)) << c.what << ", URL " << url;
    }
}

// The same over many random changes in few slots: every put goes with the note
// the last put of its URL left, as the store keeps it, and the reader agrees
// with a plain map after every change.
TEST(ResponseTableTest, NotesKeptThroughRandomChangesNeverMisdirectAPut)
{
    STable t(60000); // 64 slots
    std::map<std::string, std::string> model;
    std::map<std::string, uint64_t> notes;
    std::mt19937 random(11);
    for (int step = 0; step < 4000; ++step)
    {
        const std::string url = "http://h/" + std::to_string(random() % 50);
        const unsigned what = random() % 10;
        if (what < 3)
        {
            t.writer->Remove(url); // the note stays, as a withdrawn URL's does
            model.erase(url);
        }
        else if (what == 3 && step % 50 == 0)
        {
            t.writer->Clear();
            model.clear();
        }
        else
        {
            const std::string response = std::string(random() % 150, 'r') + std::to_string(step);
            if (t.writer->Put(url, response, &notes[url]))
                model[url] = response;
            else
            {
                model.erase(url);
                EXPECT_EQ(0u, notes[url]) << "step " << step;
            }
        }
        for (int u = 0; u < 50; ++u)
        {
            const std::string probe = "http://h/" + std::to_string(u);
            auto it = model.find(probe);
            ASSERT_EQ(it == model.end() ? std::string(kMiss) : it->second, t.GetOr(probe))
                << "step " << step << " URL " << probe;
        }
    }
    EXPECT_EQ(model.size(), t.writer->GetEntries());
}

TEST(ResponseTableTest, WhatDoesNotFitIsNotServedFromTheTable)
{
    STable t(300000); // 256 slots, about 283 KB of data
    const uint64_t data = t.geometry.m_nDataSize;
    EXPECT_TRUE(t.writer->Put("small", "old"));
    EXPECT_FALSE(t.writer->Put("small", std::string(static_cast<size_t>(data) + 1, 'b')))
        << "larger than the data area";
    EXPECT_EQ(kMiss, t.GetOr("small")) << "the old version is not served after a change that did not fit";

    // Fill the data area with 64 KiB blocks until it refuses.
    int stored = 0;
    while (t.writer->Put("fill" + std::to_string(stored), std::string(40000, 'f')))
        ++stored;
    EXPECT_EQ(static_cast<int>(data / 65536), stored);
    EXPECT_EQ(static_cast<uint64_t>(stored) * 65536, t.writer->GetBytesUsed());
    EXPECT_EQ(std::string(40000, 'f'), t.GetOr("fill0"));
    // A freed block is handed out again, also in smaller pieces.
    t.writer->Remove("fill0");
    EXPECT_TRUE(t.writer->Put("piece1", std::string(100, 'p')));
    EXPECT_TRUE(t.writer->Put("piece2", std::string(30000, 'q')));
    EXPECT_EQ(std::string(30000, 'q'), t.GetOr("piece2"));
}

TEST(ResponseTableTest, AFullProbeRunRefusesTheURL)
{
    STable t(60000); // 64 slots: 64 URLs at most, fewer once runs collide
    int stored = 0;
    for (int i = 0; i < 200; ++i)
        if (t.writer->Put("u" + std::to_string(i), "r"))
            ++stored;
    EXPECT_LE(stored, 64);
    EXPECT_GE(stored, 32);
    EXPECT_EQ(static_cast<size_t>(stored), t.writer->GetEntries());
}

// Two whole versions of one response, of different lengths so that the
// writer both moves and rewrites in place.
std::string Version(int v)
{
    return v == 0 ? std::string(3000, 'a') + "-end" : std::string(100, 'b') + "|" + std::string(5000, 'c');
}

TEST(ResponseTableTest, ReaderThreadsNeverSeeTwoVersionsMixed)
{
    STable t(1 << 20);
    ASSERT_TRUE(t.writer->Put("u", Version(0)));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(t.writer->Put("other" + std::to_string(i), std::to_string(i)));
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, hits{0}, busy{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back(
            [&]
            {
                std::string out;
                while (!done.load())
                {
                    Result res = t.Get("u", &out);
                    if (res == CResponseTableReader::HIT)
                    {
                        ++hits;
                        if (out != Version(0) && out != Version(1))
                            ++torn;
                    }
                    else
                        ++busy;
                }
            });
    for (int i = 0; i < 20000; ++i)
    {
        t.writer->Put("u", Version(i % 2));
        if (i % 100 == 0)
            t.writer->Put("other" + std::to_string(i % 20), std::to_string(i)); // moves blocks around
    }
    done.store(true);
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(0, torn.load()) << hits.load() << " hits, " << busy.load() << " busy";
    EXPECT_GT(hits.load(), 0);
}

const char kSectionEnv[] = "KESTRUM_TEST_TABLE_SECTION";
const uint64_t kSectionCapacity = 1 << 20;

// The writer in another process: this program again, which creates the
// section named in its environment and rewrites one entry until killed.
TEST(ResponseTableHelper, DISABLED_RewriteUntilKilled)
{
    const char* name = std::getenv(kSectionEnv);
    if (name == nullptr)
        GTEST_SKIP();
    platform::ShmSection* section =
        platform::ShmCreate(name, platform::SHM_SCOPE_USER, static_cast<size_t>(kSectionCapacity));
    ASSERT_NE(nullptr, section);
    void* view = platform::ShmMap(section, static_cast<size_t>(kSectionCapacity));
    ASSERT_NE(nullptr, view);
    ResponseTable::SGeometry geometry;
    ASSERT_TRUE(ResponseTable::GeometryFor(kSectionCapacity, &geometry));
    CResponseTableWriter writer(view, static_cast<size_t>(kSectionCapacity), geometry, 1, 1);
    writer.Put("u", Version(0));
    writer.SetPublished(true);
    std::printf("writing\n");
    std::fflush(stdout);
    // Bursts of rewrites with pauses between them, so that copies both meet
    // a writer at work and, in the pauses, finish.
    for (unsigned long i = 0;; ++i)
    {
        writer.Put("u", Version(static_cast<int>(i % 2)));
        if (i % 64 == 63)
            TestSleepMs(1);
    }
}

class ResponseTableSectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int s_nTest = 0;
        const std::string prefix =
            "kestrum-table-" + std::to_string(TestProcessId()) + "-" + std::to_string(++s_nTest) + ".";
        m_strName = platform::ShmObjectName(platform::SHM_SCOPE_USER, prefix, "responses", "");
        TestRemoveSharedMemory(m_strName);
    }
    void TearDown() override { TestRemoveSharedMemory(m_strName); }
    std::string m_strName;
};

TEST_F(ResponseTableSectionTest, AReaderInAnotherProcessNeverSeesTwoVersionsMixed)
{
    CTestChild writer;
    STestChildOptions options;
    options.vecEnv = {{kSectionEnv, m_strName}};
    ASSERT_TRUE(writer.Start("ResponseTableHelper.DISABLED_RewriteUntilKilled", options));
    ASSERT_TRUE(writer.WaitForOutput("writing", 30000)) << writer.Output();
    platform::ShmSection* section = platform::ShmOpenReadOnly(m_strName.c_str());
    ASSERT_NE(nullptr, section);
    EXPECT_FALSE(platform::ShmIsWritable(section));
    size_t size = 0;
    const void* view = platform::ShmMapReadOnly(section, &size);
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(kSectionCapacity, size);
    long seen[2] = {0, 0}, torn = 0;
    std::string out;
    for (long i = 0; i < 20000000 && (i < 100000 || seen[0] + seen[1] < 1000); ++i)
        if (CResponseTableReader::Lookup(view, size, "u", 1, &out) == CResponseTableReader::HIT)
        {
            if (out == Version(0))
                ++seen[0];
            else if (out == Version(1))
                ++seen[1];
            else
                ++torn;
        }
    writer.Kill();
    EXPECT_EQ(0, torn);
    EXPECT_GT(seen[0] + seen[1], 0);
    platform::ShmClose(section);
}

struct SGuardedLookup
{
    const void* view;
    size_t size;
    std::string out;
    Result result;
};

void RunLookup(void* arg)
{
    SGuardedLookup* g = static_cast<SGuardedLookup*>(arg);
    g->result = CResponseTableReader::Lookup(g->view, g->size, "u", 1, &g->out);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUM_TEST_SANITIZER_OWNS_SIGBUS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRUM_TEST_SANITIZER_OWNS_SIGBUS 1
#endif
#endif

TEST_F(ResponseTableSectionTest, ATableShrunkUnderItsReaderFailsTheReadInsteadOfTheProcess)
{
#ifdef KESTRUM_TEST_SANITIZER_OWNS_SIGBUS
    GTEST_SKIP() << "the sanitizer's own SIGBUS handler takes the fault";
#endif
    platform::ShmSection* mine = platform::ShmCreate(m_strName.c_str(), platform::SHM_SCOPE_USER, 1 << 20);
    ASSERT_NE(nullptr, mine);
    void* writable = platform::ShmMap(mine, 1 << 20);
    ASSERT_NE(nullptr, writable);
    ResponseTable::SGeometry geometry;
    ASSERT_TRUE(ResponseTable::GeometryFor(1 << 20, &geometry));
    CResponseTableWriter writer(writable, 1 << 20, geometry, 1, 1);
    writer.Put("u", std::string(200000, 'x'));
    writer.SetPublished(true);

    platform::ShmSection* section = platform::ShmOpenReadOnly(m_strName.c_str());
    ASSERT_NE(nullptr, section);
    SGuardedLookup g;
    g.view = platform::ShmMapReadOnly(section, &g.size);
    ASSERT_NE(nullptr, g.view);
    ASSERT_TRUE(platform::ShmGuardedRead(g.view, g.size, RunLookup, &g));
    EXPECT_EQ(CResponseTableReader::HIT, g.result);

    if (!TestTruncateSharedMemory(m_strName, 4096))
    {
        platform::ShmClose(section);
        platform::ShmClose(mine);
        GTEST_SKIP() << "a section of this system cannot shrink under its readers";
    }
    EXPECT_FALSE(platform::ShmGuardedRead(g.view, g.size, RunLookup, &g)) << "the read of a lost page";
    // The guard is ready for the next read; a fault outside any guarded read
    // is still the host's own (not tried here: it would end the test).
    EXPECT_FALSE(platform::ShmGuardedRead(g.view, g.size, RunLookup, &g));
    platform::ShmClose(section);
    platform::ShmClose(mine);
}

// Tables no writer of ours made: every lookup ends, never reads outside the
// view (the sanitizer builds would see it) and hands out nothing it cannot
// vouch for.
TEST(ResponseTableTest, HostileTablesAreRefusedOrMissedNeverReadPastTheirEnd)
{
    STable t(300000);
    ASSERT_TRUE(t.writer->Put("u", "good"));
    const size_t slots = static_cast<size_t>(t.geometry.m_nSlotsOffset);
    const uint64_t hash = ResponseTable::HashURL("u", 1);
    const size_t home = slots + static_cast<size_t>(hash & (t.geometry.m_nSlots - 1)) * 64;
    struct
    {
        const char* what;
        std::function<void(STable&)> damage;
        Result expect;
    } cases[] = {
        {"intact", [](STable&) {}, CResponseTableReader::HIT},
        {"wrong magic", [](STable& s) { s.SetWord(0, 0x12345678); }, CResponseTableReader::INVALID},
        {"another version", [](STable& s) { s.SetWord(4, 2); }, CResponseTableReader::INVALID},
        {"slot count not a power of two", [](STable& s) { s.SetWord(24, 100); },
         CResponseTableReader::INVALID},
        {"slots past the end", [](STable& s) { s.SetWord(24, 1u << 20); }, CResponseTableReader::INVALID},
        {"data past the end", [](STable& s) { s.SetWord(52, 1); }, CResponseTableReader::INVALID},
        {"probe limit of 0", [](STable& s) { s.SetWord(28, 0); }, CResponseTableReader::INVALID},
        {"record past the data", [home](STable& s) { s.SetWord(home + 16, 0xFFFFFF00u); },
         CResponseTableReader::INVALID},
        {"record offset high half", [home](STable& s) { s.SetWord(home + 20, 1); },
         CResponseTableReader::INVALID},
        {"response longer than its record", [home](STable& s) { s.SetWord(home + 28, 100000); },
         CResponseTableReader::INVALID},
        {"writer never finishes the slot", [home](STable& s) { s.SetWord(home, s.Word(home) | 1); },
         CResponseTableReader::BUSY},
        {"writer never finishes the layout", [](STable& s) { s.SetWord(56, 1); }, CResponseTableReader::BUSY},
        {"every slot used by another URL",
         [slots](STable& s)
         {
             for (uint32_t i = 0; i < s.geometry.m_nSlots; ++i)
             {
                 s.SetWord(slots + i * 64 + 4, 1);
                 s.SetWord(slots + i * 64 + 8, 0xDEAD);
             }
         },
         CResponseTableReader::MISS},
    };
    for (auto& c : cases)
    {
        STable copy(300000);
        copy.memory = t.memory;
        c.damage(copy);
        std::string out;
        EXPECT_EQ(c.expect, copy.Get("u", &out)) << c.what;
        if (c.expect == CResponseTableReader::HIT)
        {
            EXPECT_EQ("good", out);
        }
    }

    // Random bytes, and random bytes under a valid header: lookups end.
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round)
    {
        STable copy(300000);
        copy.memory = t.memory;
        const size_t from = round % 2 == 0 ? 0 : 128;
        for (size_t i = from / 8; i < copy.memory.size(); ++i)
            copy.memory[i] = (static_cast<uint64_t>(random()) << 32) | random();
        if (round % 3 == 0) // small lengths, so some slots claim to hold the URL
            for (uint32_t i = 0; i < copy.geometry.m_nSlots; ++i)
            {
                copy.SetWord(slots + i * 64, 0);
                copy.SetWord(slots + i * 64 + 4, 1);
                copy.SetWord(slots + i * 64 + 8, static_cast<uint32_t>(hash));
                copy.SetWord(slots + i * 64 + 12, static_cast<uint32_t>(hash >> 32));
                copy.SetWord(slots + i * 64 + 24, 1);
                copy.SetWord(slots + i * 64 + 20, 0);
            }
        std::string out;
        copy.Get("u", &out);
        // Truncated views: the header claims more than is there.
        CResponseTableReader::Lookup(copy.View(), 200 + round, "u", 1, &out);
    }
}

} // namespace
