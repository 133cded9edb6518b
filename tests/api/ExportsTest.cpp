// Loads the real libKestrumClient.so with dlopen, as a host does, and drives
// its two exports. Each test has its own listen-port record (through the
// test-only name prefix) and its own log.
#include "api/SharedMemInt.h"
#include "common/LoopbackTcp.h"
#include "common/ScriptedHTTPServer.h"
#include "common/TestDir.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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
        m_pHandle = dlopen(KESTRUMCLIENT_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m_pHandle == nullptr)
            return;
        m_pfnRequest = reinterpret_cast<RequestURLFn>(dlsym(m_pHandle, "RequestURL"));
        m_pfnStop = reinterpret_cast<StopFn>(dlsym(m_pHandle, "StopKestrumClient"));
    }
    ~CLoadedLibrary() { Unload(); }
    void Unload()
    {
        if (m_pHandle == nullptr)
            return;
        if (m_pfnStop)
            m_pfnStop();
        dlclose(m_pHandle);
        m_pHandle = nullptr;
    }
    bool Loaded() const { return m_pHandle && m_pfnRequest && m_pfnStop; }
    const char* Request(const char* url) { return m_pfnRequest(url); }
    void Stop() { m_pfnStop(); }

private:
    void* m_pHandle = nullptr;
    RequestURLFn m_pfnRequest = nullptr;
    StopFn m_pfnStop = nullptr;
};

std::string NextPrefix()
{
    static int s_nTest = 0;
    return "kestrum-exports-" + std::to_string(getpid()) + "-" + std::to_string(++s_nTest) + ".";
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
        usleep(20000);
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
        setenv("KESTRUM_TEST_SHM_PREFIX", NextPrefix().c_str(), 1);
        CTestDir::Write(m_dir.File("marker"), "");
        setenv("KESTRUM_DEBUG_MARKER", m_dir.File("marker").c_str(), 1);
        setenv("KESTRUM_LOG_FILE", m_dir.File("client.log").c_str(), 1);
        m_pLib.reset(new CLoadedLibrary());
        ASSERT_TRUE(m_pLib->Loaded()) << dlerror();
        m_pEmpty = m_pLib->Request("");
    }
    void TearDown() override
    {
        m_pLib.reset();
        shm_unlink(CSharedMemInt::GlobalName(kRecordName).c_str());
        shm_unlink(CSharedMemInt::LocalName(kRecordName).c_str());
        unsetenv("KESTRUM_TEST_SHM_PREFIX");
        unsetenv("KESTRUM_DEBUG_MARKER");
        unsetenv("KESTRUM_LOG_FILE");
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
    EXPECT_NE(0, access(("/dev/shm" + CSharedMemInt::GlobalName(kRecordName)).c_str(), F_OK));
    EXPECT_NE(0, access(("/dev/shm" + CSharedMemInt::LocalName(kRecordName)).c_str(), F_OK));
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
    EXPECT_EQ("/RequestURL?url=a+b%26c&clientid=" + std::to_string(getpid()), targets[0]);
    EXPECT_NE(std::string::npos, server.Heads()[0].find("\r\nHost: 127.0.0.1\r\n"));
    EXPECT_EQ(server.Port(), ReadPort()); // no client was started
}

TEST_F(ExportsTest, RecordRecreatedUnderItsNameIsFollowed)
{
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
        shm_unlink(record.GetObjectName().c_str());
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
    usleep(700000); // past the new thread's first stop poll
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
    for (;;)
        pause();
}

TEST_F(ExportsTest, SecondProcessUsesTheFirstsClientUntilItIsKilled)
{
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(out[1], 1);
        close(out[0]);
        setenv("KESTRUM_TEST_HOST_MODE", "1", 1);
        execl("/proc/self/exe", "host", "--gtest_filter=ExportsHostHelper.DISABLED_Host",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    Clock::time_point start = Clock::now();
    while (MsSince(start) < 15000 && read(out[0], &c, 1) == 1)
    {
        line += c;
        if (line.size() > 6 && line.compare(line.size() - 1, 1, "\n") == 0 &&
            line.find("ready ") != std::string::npos)
            break;
    }
    size_t at = line.find("ready ");
    ASSERT_NE(std::string::npos, at) << line;
    int hostPort = std::atoi(line.c_str() + at + 6);
    ASSERT_NE(0, hostPort);

    // Served by the first process's client: fast, and the record still holds
    // its port (this process started no client of its own).
    start = Clock::now();
    EXPECT_TRUE(Served(m_pLib->Request("shared")));
    EXPECT_LT(MsSince(start), 400);
    EXPECT_EQ(hostPort, ReadPort());

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);

    // The killed host's port is not trusted: this call starts a client of its
    // own after the five checks instead of hanging in the HTTP retries.
    start = Clock::now();
    EXPECT_FALSE(Served(m_pLib->Request("shared")));
    EXPECT_LT(MsSince(start), 1500);
    int port = WaitForPort(5000);
    ASSERT_NE(0, port);
    usleep(700000); // past the new thread's first stop poll
    EXPECT_TRUE(Served(m_pLib->Request("shared")));
}

// A record planted by another user is not trusted: the call answers empty at
// once, sends nothing to the planted port and starts no client.
TEST_F(ExportsTest, PlantedRecordIsRefusedAtOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    CScriptedHTTPServer server([](const std::string&)
                               { return CScriptedHTTPServer::Reply(200, "Client", "APIResult;00;planted"); });
    std::string names[] = {CSharedMemInt::GlobalName(kRecordName), CSharedMemInt::LocalName(kRecordName)};
    pid_t pid = fork();
    if (pid == 0)
    {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        for (const std::string& name : names)
        {
            int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            unsigned port = server.Port();
            unsigned char bytes[8] = {0x78,
                                      0x56,
                                      0x34,
                                      0x12,
                                      static_cast<unsigned char>(port & 0xFF),
                                      static_cast<unsigned char>(port >> 8),
                                      0,
                                      0};
            if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, 8) != 0 || pwrite(fd, bytes, 8, 0) != 8)
                _exit(91);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    Clock::time_point start = Clock::now();
    const char* result = m_pLib->Request("x");
    EXPECT_LT(MsSince(start), 100);
    EXPECT_STREQ("", result);
    EXPECT_FALSE(Served(result));
    EXPECT_TRUE(server.Targets().empty());
    EXPECT_NE(std::string::npos, Log().find("is not trusted")) << Log();
}

} // namespace

#endif // KESTRUMCLIENT_PATH
