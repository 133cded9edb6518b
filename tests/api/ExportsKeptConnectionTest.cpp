// The kept connection of each host thread, seen through the real library
// (libKestrumClient.so, KestrumClient.dll, loaded as a host loads it): reuse, and that thread end,
// StopKestrumClient, unloading and fork leave no connection behind; a server
// restarted on another port is reached; many kept connections do not starve
// a new caller. Each test has its own listen-port record and log.
#include "api/SharedMemInt.h"
#include "common/KeepAliveHTTPPeer.h"
#include "common/OpenDescriptors.h"
#include "common/TestDir.h"
#include "common/TestLibrary.h"
#include "common/TestProcess.h"
#include "common/TestSharedMem.h"
#include "common/TestThreads.h"
#include "common/TestUsers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef KESTRUMCLIENT_PATH

namespace
{

typedef CKeepAliveHTTPPeer Peer;
typedef const char* (*RequestURLFn)(const char*);
typedef void (*StopFn)();

const char kRecordName[] = "KestrumClientListenPort";

template <typename Predicate> bool Eventually(Predicate done, int ms = 5000)
{
    for (int i = 0; i < ms && !done(); ++i)
        TestSleepMs(1);
    return done();
}

// The local API's answer to a request, carrying the URL it was asked for.
Peer::Action Answer(int, int, const std::string& target)
{
    size_t at = target.find("url=");
    std::string url = at == std::string::npos ? "" : target.substr(at + 4, target.find('&', at) - at - 4);
    return Peer::Send(Peer::Reply("APIResult;00;for " + url));
}

// Host threads that each call once and then stay alive until released.
class CWaitingThreads
{
public:
    CWaitingThreads(int count, RequestURLFn request)
        : m_vecResults(static_cast<size_t>(count)), m_vecServed(static_cast<size_t>(count))
    {
        const char* empty = request(""); // the library's constant empty text
        for (int i = 0; i < count; ++i)
            m_vecThreads.emplace_back(
                [this, i, request, empty]
                {
                    const char* result = request(("t" + std::to_string(i)).c_str());
                    m_vecResults[static_cast<size_t>(i)] = result;
                    // Answered by the server: the thread's own text, not the constant.
                    m_vecServed[static_cast<size_t>(i)] = result != empty;
                    std::unique_lock<std::mutex> lock(m_mutex);
                    ++m_nCalled;
                    m_cv.notify_all();
                    m_cv.wait(lock, [this] { return m_bRelease; });
                    if (m_bCallAgain)
                    {
                        lock.unlock();
                        m_vecResults[static_cast<size_t>(i)] = request(("t" + std::to_string(i)).c_str());
                    }
                });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_nCalled == count; });
    }
    ~CWaitingThreads() { Release(false); }
    // Lets the threads end, each after one more call when callAgain.
    void Release(bool callAgain)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bRelease = true;
            m_bCallAgain = callAgain;
            m_cv.notify_all();
        }
        for (std::thread& t : m_vecThreads)
            if (t.joinable())
                t.join();
    }
    const std::vector<std::string>& Results() const { return m_vecResults; }
    int Served() const
    {
        int n = 0;
        for (char served : m_vecServed)
            n += served ? 1 : 0;
        return n;
    }

private:
    std::vector<std::thread> m_vecThreads;
    std::vector<std::string> m_vecResults;
    std::vector<char> m_vecServed; // not vector<bool>: each thread writes its own element
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nCalled = 0;
    bool m_bRelease = false;
    bool m_bCallAgain = false;
};

std::string NextPrefix()
{
    static int s_nTest = 0;
    return "kestrum-kept-" + std::to_string(TestProcessId()) + "-" + std::to_string(++s_nTest) + ".";
}

class ExportsKeptConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", NextPrefix().c_str());
        CTestDir::Write(m_dir.File("marker"), "");
        TestSetEnv("KESTRUM_DEBUG_MARKER", m_dir.File("marker").c_str());
        TestSetEnv("KESTRUM_LOG_FILE", m_dir.File("client.log").c_str());
        m_pRecord.reset(new CSharedMemInt(SMS_GLOBAL_OR_LOCAL, kRecordName, false));
        m_nSocketsBefore = OpenDescriptors(true);
        ASSERT_TRUE(m_library.Load(KESTRUMCLIENT_PATH)) << m_library.Error();
        m_pfnRequest = reinterpret_cast<RequestURLFn>(m_library.Find("RequestURL"));
        m_pfnStop = reinterpret_cast<StopFn>(m_library.Find("StopKestrumClient"));
        ASSERT_TRUE(m_pfnRequest && m_pfnStop);
    }
    void TearDown() override
    {
        Unload();
        m_pRecord.reset();
        TestRemoveSharedMemory(CSharedMemInt::GlobalName(kRecordName));
        TestRemoveSharedMemory(CSharedMemInt::LocalName(kRecordName));
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", nullptr);
        TestSetEnv("KESTRUM_DEBUG_MARKER", nullptr);
        TestSetEnv("KESTRUM_LOG_FILE", nullptr);
    }
    void Unload()
    {
        if (!m_library.Loaded())
            return;
        m_pfnStop();
        m_library.Unload();
    }
    std::string Log() { return CTestDir::Read(m_dir.File("client.log")); }
    std::string Request(const std::string& url) { return m_pfnRequest(url.c_str()); }
    void Publish(unsigned short port) { ASSERT_TRUE(m_pRecord->Write(port)); }

    CTestDir m_dir;
    int m_nSocketsBefore = 0;
    CTestLibrary m_library;
    RequestURLFn m_pfnRequest = nullptr;
    StopFn m_pfnStop = nullptr;
    std::unique_ptr<CSharedMemInt> m_pRecord; // made once the test's record prefix is set
};

TEST_F(ExportsKeptConnectionTest, EachThreadKeepsOneConnectionAndClosesItAtItsEnd)
{
    Peer peer(Answer);
    Publish(peer.Port());
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 20; ++i)
                {
                    std::string url = "t" + std::to_string(t) + "c" + std::to_string(i);
                    if (Request(url) == "for " + url)
                        right.fetch_add(1);
                }
            });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(160, right.load());
    EXPECT_EQ(8, peer.Accepted());
    EXPECT_EQ(0, ConnectionsTo(peer.Port()));
    EXPECT_TRUE(Eventually([&] { return peer.ClosedByClient() == 8; }));
}

TEST_F(ExportsKeptConnectionTest, StopClosesTheConnectionsOfEveryThread)
{
    Peer peer(Answer);
    Publish(peer.Port());
    EXPECT_EQ("for main", Request("main"));
    CWaitingThreads waiting(4, m_pfnRequest);
    EXPECT_EQ(5, ConnectionsTo(peer.Port()));
    m_pfnStop();
    EXPECT_EQ(0, ConnectionsTo(peer.Port()));
    // Each thread's next call opens a new one and is answered.
    waiting.Release(true);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ("for t" + std::to_string(i), waiting.Results()[static_cast<size_t>(i)]);
    EXPECT_EQ("for main", Request("main"));
    EXPECT_EQ(10, peer.Accepted());
}

// A thread inside a call when StopKestrumClient runs: its call is answered,
// and its connection is closed as the call ends (not left to its next call).
TEST_F(ExportsKeptConnectionTest, StopDuringACallClosesThatConnectionAsTheCallEnds)
{
    std::atomic<bool> release{false};
    Peer peer(
        [&](int connection, int request, const std::string& target)
        {
            if (target.find("url=slow") != std::string::npos)
                while (!release.load())
                    TestSleepMs(1);
            return Answer(connection, request, target);
        });
    Publish(peer.Port());
    std::string result;
    std::atomic<bool> answered{false};
    std::atomic<bool> end{false};
    std::thread inside(
        [&]
        {
            result = Request("slow");
            answered.store(true);
            while (!end.load())
                TestSleepMs(1);
        });
    ASSERT_TRUE(Eventually([&] { return peer.Targets().size() == 1; }));
    m_pfnStop(); // the thread is inside its call: its connection cannot go now
    EXPECT_EQ(1, ConnectionsTo(peer.Port()));
    release.store(true);
    EXPECT_TRUE(Eventually([&] { return answered.load(); }));
    EXPECT_TRUE(Eventually([&] { return ConnectionsTo(peer.Port()) == 0; })); // the thread is still alive
    end.store(true);
    inside.join();
    EXPECT_EQ("for slow", result);
}

// A host thread cancelled while it waits for the reply inside RequestURL
// unwinds: its connection is closed, its record freed at its end, nothing is
// held (a later unload still frees every record, so no call counts as inside).
TEST_F(ExportsKeptConnectionTest, CancelledWhileWaitingForTheReplyLeavesNothing)
{
    Peer peer(
        [](int connection, int request, const std::string& target)
        {
            if (target.find("url=wait") != std::string::npos)
                return Peer::Silent();
            return Answer(connection, request, target);
        });
    if (!TestThreadsCanBeCancelled())
        GTEST_SKIP() << "cancels a POSIX thread (Windows threads are never cancelled inside the library)";
    Publish(peer.Port());
    {
        const RequestURLFn request = m_pfnRequest;
        CTestCancellableThread thread([request] { request("wait"); });
        ASSERT_TRUE(thread.Started());
        ASSERT_TRUE(Eventually([&] { return peer.Targets().size() == 1; }));
        EXPECT_TRUE(thread.CancelAndJoin());
    }
    EXPECT_EQ(0, ConnectionsTo(peer.Port()));
    EXPECT_TRUE(Eventually([&] { return peer.ClosedByClient() == 1; }));

    EXPECT_EQ("for main", Request("main"));
    CWaitingThreads idle(1, m_pfnRequest);
    Unload();
    EXPECT_NE(std::string::npos, Log().find("\n\nDLL_PROCESS_DETACH   0\n\n")) << Log();
    EXPECT_EQ(0, ConnectionsTo(peer.Port()));
}

TEST_F(ExportsKeptConnectionTest, UnloadClosesAndFreesTheConnectionsOfLiveThreads)
{
    Peer peer(Answer);
    Publish(peer.Port());
    EXPECT_EQ("for main", Request("main"));
    CWaitingThreads waiting(3, m_pfnRequest);
    EXPECT_EQ(4, ConnectionsTo(peer.Port()));
    Unload();
    EXPECT_EQ(0, ConnectionsTo(peer.Port()));
    waiting.Release(false); // they end after the unload: nothing of theirs is touched
    // Every record went with the library, those of live threads too.
    EXPECT_NE(std::string::npos, Log().find("\n\nDLL_PROCESS_DETACH   0\n\n")) << Log();
    EXPECT_TRUE(Eventually([&] { return peer.ClosedByClient() == 4; }));
    EXPECT_EQ(m_nSocketsBefore + 1, OpenDescriptors(true)); // the peer's listener
}

TEST_F(ExportsKeptConnectionTest, ForkedChildNeverUsesTheParentsConnection)
{
    if (!TestSystemForks())
        GTEST_SKIP() << "a host's child without exec is a fork, which Windows does not have";
    Peer peer(Answer);
    Publish(peer.Port());
    EXPECT_EQ("for before", Request("before"));
    ASSERT_EQ(1, ConnectionsTo(peer.Port()));
    const int status = TestInForkedChild(
        [&]
        {
            // The parent's connection is not open in the child.
            if (ConnectionsTo(peer.Port()) != 0)
                return 10;
            if (Request("child") != "for child")
                return 11;
            if (ConnectionsTo(peer.Port()) != 1)
                return 12;
            return 0;
        });
    EXPECT_EQ(0, status);
    // The parent goes on with its own connection: the child's was the second.
    EXPECT_EQ("for after", Request("after"));
    EXPECT_EQ(2, peer.Accepted());
    std::vector<std::string> targets = peer.Targets();
    ASSERT_EQ(3u, targets.size());
    EXPECT_NE(std::string::npos, targets[2].find("url=after"));
}

TEST_F(ExportsKeptConnectionTest, ClientRestartedOnANewPortIsReached)
{
    std::unique_ptr<Peer> first(
        new Peer([](int, int, const std::string&) { return Peer::Send(Peer::Reply("APIResult;00;first")); }));
    Peer second([](int, int, const std::string&) { return Peer::Send(Peer::Reply("APIResult;00;second")); });
    Publish(first->Port());
    EXPECT_EQ("first", Request("u"));
    // Published elsewhere while the first still serves: the next call goes there.
    Publish(second.Port());
    EXPECT_EQ("second", Request("u"));
    Publish(first->Port());
    EXPECT_EQ("first", Request("u"));
    // The first ends (its connections with it) and the second is published.
    first.reset();
    Publish(second.Port());
    EXPECT_EQ("second", Request("u"));
    EXPECT_EQ(2, second.Accepted());
}

TEST_F(ExportsKeptConnectionTest, ServerClosingIdleConnectionsLosesNoAnswer)
{
    Peer peer(Answer);
    Publish(peer.Port());
    for (int i = 0; i < 5; ++i)
    {
        std::string url = "u" + std::to_string(i);
        EXPECT_EQ("for " + url, Request(url));
        peer.CloseAll(); // the local API's idle time-out, between every two calls
    }
    EXPECT_EQ(5, peer.Accepted());
}

// The process exits while one host thread holds an idle kept connection and
// another waits inside a call: the exit frees what it can, leaves the
// waiting call's record alone, and neither crashes nor hangs. Played by a
// fresh copy of this program (threads in a forked child are not for every
// sanitizer), which prints its last line just before it calls exit.
TEST_F(ExportsKeptConnectionTest, DISABLED_ExitHelper)
{
    if (getenv("KESTRUM_TEST_EXIT_HELPER") == nullptr)
        GTEST_SKIP();
    Peer peer(
        [](int connection, int request, const std::string& target)
        {
            if (target.find("url=wait") != std::string::npos)
                return Peer::Silent();
            return Answer(connection, request, target);
        });
    Publish(peer.Port());
    RequestURLFn request = m_pfnRequest;
    std::thread idle([request] { request("idle"); });
    idle.join();
    std::thread waiting([request] { request("wait"); });
    waiting.detach();
    if (!Eventually([&] { return peer.Targets().size() == 2; }))
        return;
    std::printf("exit-helper: exiting\n");
    std::fflush(stdout);
    exit(0);
}

TEST_F(ExportsKeptConnectionTest, ExitWithThreadsIdleAndInsideACall)
{
    STestChildOptions options;
    options.vecEnv = {{"KESTRUM_TEST_EXIT_HELPER", "1"}};
    std::string out = RunSelf("ExportsKeptConnectionTest.DISABLED_ExitHelper", "exit-helper: ", options);
    EXPECT_EQ("exiting", out); // and no "<exit status ...>" after it
}

// With more kept connections than the local API's accept backlog (128), all
// held by idle host threads, a new caller is still answered at once.
TEST_F(ExportsKeptConnectionTest, ManyIdleKeptConnectionsDoNotStarveANewCaller)
{
    m_pRecord->Write(0);
    EXPECT_EQ("", Request("start")); // starts the real client after the five checks
    ASSERT_TRUE(Eventually([&] { return m_pRecord->Read() != 0; }, 10000));
    const int port = m_pRecord->Read();
    const int kHolders = 160;
    CWaitingThreads holders(kHolders, m_pfnRequest);
    EXPECT_EQ(kHolders, holders.Served()); // each URL is new: served with the empty text
    EXPECT_EQ(kHolders, ConnectionsTo(static_cast<unsigned short>(port)));

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const char* empty = m_pfnRequest("");
    bool fresh = false;
    std::thread([&] { fresh = m_pfnRequest("fresh") != empty; }).join();
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    EXPECT_TRUE(fresh);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(kHolders, ConnectionsTo(static_cast<unsigned short>(port)));
    holders.Release(true);
    EXPECT_EQ(0, ConnectionsTo(static_cast<unsigned short>(port)));
}

} // namespace

#endif // KESTRUMCLIENT_PATH
