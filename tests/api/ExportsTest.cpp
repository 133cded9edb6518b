// Loads the real library (libKestrumClient.so, KestrumClient.dll) as a host
// does, and drives its two exports. Each test has its own listen-port record (through the
// test-only name prefix) and its own log.
#include "api/SharedMemInt.h"
#include "common/LoopbackTcp.h"
#include "common/ScriptedHTTPServer.h"
#include "common/TestDir.h"
#include "common/TestLibrary.h"
#include "common/TestProcess.h"
#include "common/TestSharedMem.h"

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

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUM_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUM_TEST_LSAN 1
#endif
#endif
#ifdef KESTRUM_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#ifdef KESTRUMCLIENT_PATH

namespace
{

using loopback::Connects;

typedef const char* (*RequestURLFn)(const char*);
typedef void (*StopFn)();

const char kRecordName[] = "KestrumClientListenPort";

typedef std::chrono::steady_clock Clock;

long MsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The library as a host sees it.
class CLoadedLibrary
{
public:
    CLoadedLibrary()
    {
        if (!m_library.Load(KESTRUMCLIENT_PATH))
            return;
        m_pfnRequest = reinterpret_cast<RequestURLFn>(m_library.Find("RequestURL"));
        m_pfnStop = reinterpret_cast<StopFn>(m_library.Find("StopKestrumClient"));
    }
    ~CLoadedLibrary() { Unload(); }
    void Unload()
    {
        if (!m_library.Loaded())
            return;
        if (m_pfnStop)
            m_pfnStop();
        m_library.Unload();
    }
    bool Loaded() const { return m_library.Loaded() && m_pfnRequest && m_pfnStop; }
    const std::string& Error() const { return m_library.Error(); }
    const char* Request(const char* url) { return m_pfnRequest(url); }
    void Stop() { m_pfnStop(); }

private:
    CTestLibrary m_library;
    RequestURLFn m_pfnRequest = nullptr;
    StopFn m_pfnStop = nullptr;
};

std::string NextPrefix()
{
    static int s_nTest = 0;
    return "kestrum-exports-" + std::to_string(TestProcessId()) + "-" + std::to_string(++s_nTest) + ".";
}

// The published port of this test's record, waiting up to timeoutMs for one.
int WaitForPort(int timeoutMs)
{
    Clock::time_point start = Clock::now();
    for (;;)
    {
        CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
        int port = record.Read();
        if (port != 0 || MsSince(start) > timeoutMs)
            return port;
        TestSleepMs(20);
    }
}

int ReadPort()
{
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
    return record.Read();
}

// The value of query parameter key in a request target, undecoded.
std::string QueryValue(const std::string& target, const std::string& key)
{
    size_t q = target.find('?');
    if (q == std::string::npos)
        return "";
    std::string query = "&" + target.substr(q + 1);
    size_t at = query.find("&" + key + "=");
    if (at == std::string::npos)
        return "";
    size_t start = at + key.size() + 2;
    return query.substr(start, query.find('&', start) - start);
}

class ExportsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", NextPrefix().c_str());
        CTestDir::Write(m_dir.File("marker"), "");
        TestSetEnv("KESTRUM_DEBUG_MARKER", m_dir.File("marker").c_str());
        TestSetEnv("KESTRUM_LOG_FILE", m_dir.File("client.log").c_str());
        m_pLib.reset(new CLoadedLibrary());
        ASSERT_TRUE(m_pLib->Loaded()) << m_pLib->Error();
        m_pEmpty = m_pLib->Request("");
    }
    void TearDown() override
    {
        m_pLib.reset();
        TestRemoveSharedMemory(CSharedMemInt::GlobalName(kRecordName));
        TestRemoveSharedMemory(CSharedMemInt::LocalName(kRecordName));
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", nullptr);
        TestSetEnv("KESTRUM_DEBUG_MARKER", nullptr);
        TestSetEnv("KESTRUM_LOG_FILE", nullptr);
    }
    std::string Log() { return CTestDir::Read(m_dir.File("client.log")); }

    // A call answered by the local API returns the thread's own text; every
    // other path returns the library's constant empty text.
    bool Served(const char* result) const { return result != m_pEmpty; }

    CTestDir m_dir;
    std::unique_ptr<CLoadedLibrary> m_pLib;
    const char* m_pEmpty = nullptr;
};

TEST_F(ExportsTest, NullOrEmptyURLReturnsAtOnceAndStartsNothing)
{
    Clock::time_point start = Clock::now();
    const char* a = m_pLib->Request(nullptr);
    const char* b = m_pLib->Request("");
    EXPECT_LT(MsSince(start), 50);
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("", a);
    EXPECT_EQ(m_pEmpty, a);
    EXPECT_EQ(m_pEmpty, b);
    // Not even the record was opened.
    EXPECT_FALSE(TestSharedMemoryExists(CSharedMemInt::GlobalName(kRecordName)));
    EXPECT_FALSE(TestSharedMemoryExists(CSharedMemInt::LocalName(kRecordName)));
}

TEST_F(ExportsTest, FirstCallStartsTheClientLaterCallsAreServed)
{
    Clock::time_point start = Clock::now();
    const char* first = m_pLib->Request("http://example.com/a");
    long elapsed = MsSince(start);
    EXPECT_STREQ("", first);
    EXPECT_FALSE(Served(first));
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 2000);

    int port = WaitForPort(5000);
    ASSERT_GE(port, 28324);
    ASSERT_LE(port, 28334);

    start = Clock::now();
    const char* second = m_pLib->Request("http://example.com/a");
    EXPECT_LT(MsSince(start), 400);
    EXPECT_TRUE(Served(second)); // "APIResult;00;" with the pending, empty response
    EXPECT_STREQ("", second);

    // 32 host threads at once, each with its own URL, are all served.
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (int i = 0; i < 32; ++i)
        threads.emplace_back(
            [&, i]
            {
                std::string url = "http://example.com/t" + std::to_string(i);
                const char* r = m_pLib->Request(url.c_str());
                if (r != m_pEmpty && r[0] == '\0')
                    served.fetch_add(1);
            });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(32, served.load());
    EXPECT_EQ(port, ReadPort()); // no restart happened
}

TEST_F(ExportsTest, RequestFormAndReplyPrefix)
{
    std::mutex mutex;
    std::string reply;
    CScriptedHTTPServer server(
        [&](const std::string&)
        {
            std::lock_guard<std::mutex> lock(mutex);
            return reply;
        });
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
    record.Write(server.Port());

    struct Case
    {
        std::string raw;
        std::string expected;
        bool served;
    } cases[] = {
        {CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;hello"), "hello", true},
        {CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;a;b\nc"), "a;b\nc", true},
        {CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;"), "", true},
        {CScriptedHTTPServer::Reply(200, "Client", "APIResult;02;Wrong parameters!"), "", false},
        {CScriptedHTTPServer::Reply(200, "Client", "xAPIResult;00;hello"), "", false},
        {CScriptedHTTPServer::Reply(200, "Client", "APIResult;00"), "", false},
        {CScriptedHTTPServer::Reply(404, "Not Found", "APIResult;00;hello"), "", false},
    };
    for (const Case& c : cases)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reply = c.raw;
        }
        const char* result = m_pLib->Request("a b&c");
        EXPECT_EQ(c.expected, result) << c.raw;
        EXPECT_EQ(c.served, Served(result)) << c.raw;
    }
    std::vector<std::string> targets = server.Targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ("/RequestURL?url=a+b%26c&clientid=" + std::to_string(TestProcessId()), targets[0]);
    EXPECT_NE(std::string::npos, server.Heads()[0].find("\r\nHost: 127.0.0.1\r\n"));
    EXPECT_EQ(server.Port(), ReadPort()); // no client was started
}

TEST_F(ExportsTest, RecordRecreatedUnderItsNameIsFollowed)
{
    if (!TestSharedMemoryCanLoseItsName())
        GTEST_SKIP() << "a Windows section cannot be removed while a process holds it";
    CScriptedHTTPServer first([](const std::string&)
                              { return CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;first"); });
    CScriptedHTTPServer second([](const std::string&)
                               { return CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;second"); });
    {
        CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
        ASSERT_TRUE(record.Write(first.Port()));
        EXPECT_STREQ("first", m_pLib->Request("u"));
        EXPECT_STREQ("first", m_pLib->Request("u"));
        ASSERT_FALSE(record.GetObjectName().empty());
        // The section goes while its publisher still holds it; a new one takes the name.
        TestRemoveSharedMemory(record.GetObjectName());
        CSharedMemInt replacement(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
        ASSERT_TRUE(replacement.Write(second.Port()));
        EXPECT_STREQ("second", m_pLib->Request("u"));
    }
    // A withdrawn port is not asked again, from a cached record or otherwise.
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
    ASSERT_TRUE(record.Write(first.Port()));
    EXPECT_STREQ("first", m_pLib->Request("u"));
}

// The look-up keeps the per-user record it found while no machine-wide one
// existed; once a machine-wide record is published, the next call uses it.
TEST_F(ExportsTest, MachineWideRecordPublishedLaterIsUsedAtTheNextCall)
{
    CScriptedHTTPServer own([](const std::string&)
                            { return CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;own"); });
    CScriptedHTTPServer machine(
        [](const std::string&) { return CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;machine"); });
    CSharedMemInt local(SMS_LOCAL, kRecordName, false);
    ASSERT_TRUE(local.Write(own.Port()));
    EXPECT_STREQ("own", m_pLib->Request("u"));
    EXPECT_STREQ("own", m_pLib->Request("u")); // from the kept record
    CSharedMemInt global(SMS_GLOBAL, kRecordName, false);
    if (!global.IsWritable())
        GTEST_SKIP() << "needs root to publish a machine-wide record";
    ASSERT_TRUE(global.Write(machine.Port()));
    EXPECT_STREQ("machine", m_pLib->Request("u"));
    EXPECT_TRUE(global.Write(0));
    EXPECT_TRUE(local.Write(0));
}

TEST_F(ExportsTest, ManyThreadsGetTheirOwnAnswers)
{
    CScriptedHTTPServer server(
        [](const std::string& target) {
            return CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;for " + QueryValue(target, "url"));
        });
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
    record.Write(server.Port());
    std::vector<std::string> results(32);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back(
            [&, i]
            {
                std::string url = "u" + std::to_string(i);
                // The text stays valid until this thread's next call: copy it now.
                results[i] = m_pLib->Request(url.c_str());
            });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ("for u" + std::to_string(i), results[i]);
}

TEST_F(ExportsTest, StopWithoutClientReturnsAtOnce)
{
    Clock::time_point start = Clock::now();
    m_pLib->Stop();
    m_pLib->Stop();
    EXPECT_LT(MsSince(start), 50);
}

TEST_F(ExportsTest, StopEndsTheClientAndWithdrawsThePort)
{
    m_pLib->Request("x");
    int port = WaitForPort(5000);
    ASSERT_NE(0, port);
    ASSERT_TRUE(Connects(port));
    Clock::time_point start = Clock::now();
    m_pLib->Stop();
    EXPECT_LT(MsSince(start), 1500); // one 500 ms poll plus the teardown
    EXPECT_EQ(0, ReadPort());
    // A later call finds no port and starts a new client, which keeps serving.
    EXPECT_FALSE(Served(m_pLib->Request("x")));
    ASSERT_NE(0, WaitForPort(5000));
    TestSleepMs(700); // past the new thread's first stop poll
    EXPECT_TRUE(Served(m_pLib->Request("x")));
}

TEST_F(ExportsTest, ResultTextsOfEndedThreadsAreFreed)
{
    CScriptedHTTPServer server([](const std::string&)
                               { return CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;r"); });
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
    record.Write(server.Port());

    // Three threads call and end; one calls and is still alive at unload; the
    // unloading thread's own text is freed by the unload itself, and so is
    // the live thread's (no call can reach it after the unload).
    for (int i = 0; i < 3; ++i)
        std::thread([&] { EXPECT_STREQ("r", m_pLib->Request("a")); }).join();
    std::mutex mutex;
    std::condition_variable cv;
    bool called = false, release = false;
    std::thread alive(
        [&]
        {
            EXPECT_STREQ("r", m_pLib->Request("b"));
            std::unique_lock<std::mutex> lock(mutex);
            called = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return called; });
    }
    EXPECT_STREQ("r", m_pLib->Request("c"));
    m_pLib->Unload();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        cv.notify_all();
    }
    alive.join(); // ends after the unload: its record is not touched again, nothing crashes

    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("\n\nDLL_PROCESS_ATTACH   0\n\n")) << log;
    EXPECT_NE(std::string::npos, log.find("\n\nDLL_PROCESS_DETACH   0\n\n")) << log;
}

// A second host process: started by the tests below with
// KESTRUM_TEST_HOST_MODE set, it loads the library, waits until its own client
// has published a port, reports it on stdout and then waits to be killed.
TEST(ExportsHostHelper, DISABLED_Host)
{
    if (getenv("KESTRUM_TEST_HOST_MODE") == nullptr)
        GTEST_SKIP();
    CLoadedLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    lib.Request("warm");
    int port = WaitForPort(10000);
    printf("ready %d\n", port);
    fflush(stdout);
    TestSleepMs(60000); // killed by the test long before
}

TEST_F(ExportsTest, SecondProcessUsesTheFirstsClientUntilItIsKilled)
{
    CTestChild host;
    STestChildOptions options;
    options.vecEnv = {{"KESTRUM_TEST_HOST_MODE", "1"}};
    ASSERT_TRUE(host.Start("ExportsHostHelper.DISABLED_Host", options));
    ASSERT_TRUE(host.WaitForOutput("ready ", 15000)) << host.Output();
    std::string line = host.Output();
    for (int i = 0; i < 100 && line.find('\n', line.find("ready ")) == std::string::npos; ++i)
    {
        TestSleepMs(10);
        line = host.Output();
    }
    int hostPort = std::atoi(line.c_str() + line.find("ready ") + 6);
    ASSERT_NE(0, hostPort) << line;

    // Served by the first process's client: fast, and the record still holds
    // its port (this process started no client of its own).
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(Served(m_pLib->Request("shared")));
    EXPECT_LT(MsSince(start), 400);
    EXPECT_EQ(hostPort, ReadPort());

    host.Kill();

    // The killed host's port is not trusted: this call starts a client of its
    // own after the five checks instead of hanging in the HTTP retries.
    start = Clock::now();
    EXPECT_FALSE(Served(m_pLib->Request("shared")));
    EXPECT_LT(MsSince(start), 1500);
    int port = WaitForPort(5000);
    ASSERT_NE(0, port);
    TestSleepMs(700); // past the new thread's first stop poll
    EXPECT_TRUE(Served(m_pLib->Request("shared")));
}

// A record planted by another user is not trusted: the call answers empty at
// once, sends nothing to the planted port and starts no client.
TEST_F(ExportsTest, PlantedRecordIsRefusedAtOnce)
{
    if (!CTestPlantedRecord::Possible())
        GTEST_SKIP() << "needs root to act as another user";
    CScriptedHTTPServer server([](const std::string&)
                               { return CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;planted"); });
    CTestPlantedRecord planted;
    for (const std::string& name :
         {CSharedMemInt::GlobalName(kRecordName), CSharedMemInt::LocalName(kRecordName)})
        ASSERT_TRUE(planted.Plant(name, server.Port())) << name;

    Clock::time_point start = Clock::now();
    const char* result = m_pLib->Request("x");
    // Well below the five port checks (450 ms and more) that a call which
    // found no port makes before it starts a client; under wine on a loaded
    // machine the refusal itself has taken 300 ms.
    EXPECT_LT(MsSince(start), 400);
    EXPECT_STREQ("", result);
    EXPECT_FALSE(Served(result));
    EXPECT_TRUE(server.Targets().empty());
    EXPECT_NE(std::string::npos, Log().find("is not trusted")) << Log();
}

} // namespace

#endif // KESTRUMCLIENT_PATH
