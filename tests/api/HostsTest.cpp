// Unusual hosts of the real libKestrumClient.so, each played by a child
// process (this program run again with one of the helper tests below): a host
// whose threads are cancelled inside the exports, a host that uses evdns
// itself and unloads the library, a host that stops the client from an exit
// handler registered before it loaded the library. The child reports through
// its exit status and output; a crash, an abort or a sanitizer report fails
// the test.
#include "api/SharedMemInt.h"
#include "common/TestDir.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef KESTRUMCLIENT_PATH

namespace
{

typedef const char* (*RequestURLFn)(const char*);
typedef void (*StopFn)();
typedef std::chrono::steady_clock Clock;

const char kRecordName[] = "KestrumClientListenPort";
const char kHelperEnv[] = "KESTRUM_TEST_HOSTS_HELPER";

long MsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int ReadPort()
{
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
    return record.Read();
}

int WaitForPort(int timeoutMs)
{
    Clock::time_point start = Clock::now();
    int port = 0;
    while ((port = ReadPort()) == 0 && MsSince(start) < timeoutMs)
        usleep(20000);
    return port;
}

// The two exports, looked up in the library that the child loads.
struct SLibrary
{
    void* pHandle = nullptr;
    RequestURLFn pfnRequest = nullptr;
    StopFn pfnStop = nullptr;

    bool Load()
    {
        pHandle = dlopen(KESTRUMCLIENT_PATH, RTLD_NOW | RTLD_LOCAL);
        if (pHandle == nullptr)
            return false;
        pfnRequest = reinterpret_cast<RequestURLFn>(dlsym(pHandle, "RequestURL"));
        pfnStop = reinterpret_cast<StopFn>(dlsym(pHandle, "StopKestrumClient"));
        return pfnRequest != nullptr && pfnStop != nullptr;
    }
    void Unload()
    {
        dlclose(pHandle);
        pHandle = nullptr;
        pfnRequest = nullptr;
        pfnStop = nullptr;
    }
};

// A UDP socket on 127.0.0.1 that plays the host's DNS server: it drops
// queries until told to answer, then answers each with "no such name".
class CSilentDnsServer
{
public:
    CSilentDnsServer()
    {
        m_nSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_nSocket < 0 || bind(m_nSocket, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_nPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CSilentDnsServer()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_nSocket >= 0)
            close(m_nSocket);
    }
    unsigned short Port() const { return m_nPort; }
    int Queries() const { return m_nQueries.load(); }
    void AnswerFromNowOn() { m_bAnswer = true; }

private:
    void Serve()
    {
        while (!m_bStop)
        {
            pollfd p = {m_nSocket, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            unsigned char packet[512];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n =
                recvfrom(m_nSocket, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12)
                continue;
            m_nQueries.fetch_add(1);
            if (!m_bAnswer)
                continue;
            packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x01)); // a reply, recursion as asked
            packet[3] = 0x83; // recursion available, NXDOMAIN
            sendto(m_nSocket, packet, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int m_nSocket = -1;
    unsigned short m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bAnswer{false};
    std::atomic<int> m_nQueries{0};
    std::thread m_thread;
};

// A TCP listener on 127.0.0.1 that never accepts: a connection to it is
// completed by the kernel and then waits for a reply that never comes.
class CMuteListener
{
public:
    CMuteListener()
    {
        m_nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_nSocket >= 0 && bind(m_nSocket, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            listen(m_nSocket, 16) == 0 &&
            getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_nPort = ntohs(addr.sin_port);
    }
    ~CMuteListener()
    {
        if (m_nSocket >= 0)
            close(m_nSocket);
    }
    unsigned short Port() const { return m_nPort; }

private:
    int m_nSocket = -1;
    unsigned short m_nPort = 0;
};

// Settings every child starts with: its own listen-port record, the debug log
// off (so the server name is resolved through evdns), nothing in the log.
void ChildSettings(const CTestDir& dir)
{
    setenv("KESTRUM_TEST_SHM_PREFIX", ("kestrum-hosts-" + std::to_string(getpid()) + ".").c_str(), 1);
    setenv("KESTRUM_DEBUG_MARKER", dir.File("no-marker").c_str(), 1);
    setenv("KESTRUM_LOG_FILE", dir.File("client.log").c_str(), 1);
    setenv("KESTRUM_SERVER_HOST", "127.0.0.1", 1);
}

void RemoveRecord()
{
    shm_unlink(CSharedMemInt::GlobalName(kRecordName).c_str());
    shm_unlink(CSharedMemInt::LocalName(kRecordName).c_str());
}

// Points the client's server name at a name that only dnsServer can answer.
void ResolveThrough(const CTestDir& dir, const CSilentDnsServer& dnsServer, int lines)
{
    std::string conf;
    for (int i = 0; i < lines; ++i)
        conf += "nameserver 127.0.0.1:" + std::to_string(dnsServer.Port()) + "\n";
    CTestDir::Write(dir.File("resolv.conf"), conf);
    setenv("KESTRUM_RESOLV_CONF", dir.File("resolv.conf").c_str(), 1);
    setenv("KESTRUM_SERVER_HOST", "kestrum-server.test", 1);
}

struct SChildResult
{
    int nStatus = -1;
    std::string strOutput;
};

// Runs this program again with only the helper test `name`, its output
// collected; killed after timeoutMs.
SChildResult RunChild(const std::string& name, int timeoutMs)
{
    SChildResult result;
    int out[2];
    if (pipe(out) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        setenv(kHelperEnv, "1", 1);
        std::string filter = "--gtest_filter=HostsHelper.DISABLED_" + name;
        execl("/proc/self/exe", "host", filter.c_str(), "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (pid < 0)
    {
        close(out[0]);
        result.strOutput = "fork failed";
        return result;
    }
    Clock::time_point start = Clock::now();
    for (;;)
    {
        pollfd p = {out[0], POLLIN, 0};
        int left = timeoutMs - static_cast<int>(MsSince(start));
        if (left <= 0)
        {
            kill(pid, SIGKILL);
            result.strOutput += "\n(killed after " + std::to_string(timeoutMs) + " ms)\n";
            break;
        }
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        result.strOutput.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(pid, &result.nStatus, 0);
    return result;
}

bool ExitedWithZero(const SChildResult& r)
{
    return WIFEXITED(r.nStatus) && WEXITSTATUS(r.nStatus) == 0;
}

bool IsHelper()
{
    return getenv(kHelperEnv) != nullptr;
}

// ---------------------------------------------------------------------------
// Cancelled host threads.

struct SCallArgs
{
    SLibrary* pLib;
    const char* szUrl; // null: StopKestrumClient
    std::atomic<bool> bReturned{false};
};

void* CallExport(void* p)
{
    SCallArgs* args = static_cast<SCallArgs*>(p);
    if (args->szUrl != nullptr)
        args->pLib->pfnRequest(args->szUrl);
    else
        args->pLib->pfnStop();
    args->bReturned = true;
    return nullptr;
}

// Starts a thread in the export, cancels it after delayMs and checks that it
// ended cancelled, inside the export, within a short time.
void CancelInside(SLibrary& lib, const char* url, int delayMs, const char* what)
{
    SCOPED_TRACE(what);
    SCallArgs args;
    args.pLib = &lib;
    args.szUrl = url;
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, CallExport, &args));
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    ASSERT_FALSE(args.bReturned.load()) << "the call ended before it was cancelled";
    Clock::time_point cancelled = Clock::now();
    ASSERT_EQ(0, pthread_cancel(thread));
    void* status = nullptr;
    ASSERT_EQ(0, pthread_join(thread, &status));
    EXPECT_EQ(PTHREAD_CANCELED, status);
    EXPECT_FALSE(args.bReturned.load());
    EXPECT_LT(MsSince(cancelled), 400) << "the cancellation waited for the call to finish";
}

TEST(HostsHelper, DISABLED_CancelledThreads)
{
    if (!IsHelper())
        GTEST_SKIP();
    CTestDir dir;
    ChildSettings(dir);
    SLibrary lib;
    ASSERT_TRUE(lib.Load()) << dlerror();
    const char* empty = lib.pfnRequest("");

    // In the port checks, with no client anywhere: no client is started.
    CancelInside(lib, "a", 150, "RequestURL, port checks");
    EXPECT_EQ(0, ReadPort());

    // In the local HTTP exchange, with a published port that never answers.
    {
        CMuteListener mute;
        ASSERT_NE(0, mute.Port());
        {
            CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
            ASSERT_TRUE(record.Write(mute.Port()));
            CancelInside(lib, "b", 300, "RequestURL, HTTP exchange");
            record.Write(0);
        }
    }

    // A client thread that hangs in its start-up (its server's name waits for
    // a DNS server that does not answer yet): cancelled while stopping it,
    // holding the start/stop lock. A caller that finds no port meanwhile leaves
    // the running thread alone: it neither waits for it nor replaces it.
    CSilentDnsServer dns;
    ASSERT_NE(0, dns.Port());
    ResolveThrough(dir, dns, 3);
    EXPECT_EQ(empty, lib.pfnRequest("c")); // starts the client
    Clock::time_point asked = Clock::now();
    while (dns.Queries() == 0 && MsSince(asked) < 5000)
        usleep(10000);
    ASSERT_NE(0, dns.Queries()) << "the client never asked for its server's address";
    CancelInside(lib, nullptr, 200, "StopKestrumClient, waiting for the client thread");
    Clock::time_point calling = Clock::now();
    EXPECT_EQ(empty, lib.pfnRequest("d"));
    EXPECT_LT(MsSince(calling), 1500) << "the call waited for the hanging client thread";

    // The lock is free and the library serves other threads.
    dns.AnswerFromNowOn();
    Clock::time_point stopping = Clock::now();
    lib.pfnStop();
    EXPECT_LT(MsSince(stopping), 8000);
    EXPECT_EQ(0, ReadPort());
    setenv("KESTRUM_SERVER_HOST", "127.0.0.1", 1); // no client thread reads it now
    lib.pfnRequest("e");
    ASSERT_NE(0, WaitForPort(5000));
    usleep(600000); // past the new client thread's first stop poll
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(
            [&, i]
            {
                std::string url = "f" + std::to_string(i);
                if (lib.pfnRequest(url.c_str()) != empty)
                    served.fetch_add(1);
            });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(4, served.load());
    lib.pfnStop();
    lib.Unload();
    RemoveRecord();
}

TEST(HostsTest, CancelledThreadsLeaveTheLibraryUsable)
{
    if (IsHelper())
        GTEST_SKIP();
    SChildResult r = RunChild("CancelledThreads", 60000);
    EXPECT_TRUE(ExitedWithZero(r)) << "status " << r.nStatus << "\n" << r.strOutput;
}

// ---------------------------------------------------------------------------
// A host that uses evdns itself.

std::mutex g_hostLogLock;
std::vector<std::string> g_vecHostLog;

// Each line as "libevent: " or "evdns: ", "debug: " or "warning: ", the text.
void HostLibeventLog(int severity, const char* msg)
{
    std::lock_guard<std::mutex> lock(g_hostLogLock);
    g_vecHostLog.push_back(std::string("libevent: ") +
                           (severity == EVENT_LOG_DEBUG ? "debug: " : "warning: ") + msg);
}

void HostEvdnsLog(int isWarning, const char* msg)
{
    std::lock_guard<std::mutex> lock(g_hostLogLock);
    g_vecHostLog.push_back(std::string("evdns: ") + (isWarning ? "warning: " : "debug: ") + msg);
}

// Every line the host's log functions got since the last call.
std::vector<std::string> TakeHostLog()
{
    std::lock_guard<std::mutex> lock(g_hostLogLock);
    std::vector<std::string> lines;
    lines.swap(g_vecHostLog);
    return lines;
}

// The host's own evdns use that makes evdns log one warning; the lines the
// host got for it.
std::vector<std::string> HostEvdnsWarning(const std::string& name)
{
    TakeHostLog();
    event_base* base = event_base_new();
    evdns_base* dns = evdns_base_new(base, 0);
    evdns_base_nameserver_ip_add(dns, name.c_str()); // no address: a warning
    evdns_base_free(dns, 0);
    event_base_free(base);
    std::vector<std::string> got;
    for (const std::string& line : TakeHostLog())
        if (line.find(name) != std::string::npos)
            got.push_back(line);
    return got;
}

// ownEvdnsLog: the host sets its own evdns log function; otherwise evdns uses
// libevent's log, whose callback the host sets.
void HostUsingEvdns(bool ownEvdnsLog)
{
    CTestDir dir;
    ChildSettings(dir);
    event_set_log_callback(HostLibeventLog);
    if (ownEvdnsLog)
        evdns_set_log_fn(HostEvdnsLog);
    const std::string prefix = ownEvdnsLog ? "evdns: warning: " : "libevent: warning: ";
    ASSERT_EQ(1u, HostEvdnsWarning("before-loading").size());

    CSilentDnsServer dns;
    dns.AnswerFromNowOn();
    ResolveThrough(dir, dns, 1);
    SLibrary lib;
    ASSERT_TRUE(lib.Load()) << dlerror();
    lib.pfnRequest("a");
    ASSERT_NE(0, WaitForPort(10000)) << "no client";
    ASSERT_NE(0, dns.Queries()) << "the client's resolver did not run";
    // A host's own evdns log function gets evdns's debug lines, those of the
    // library's lookups too; nothing else may come from them.
    for (const std::string& line : TakeHostLog())
        if (line.find(": debug: ") == std::string::npos)
            ADD_FAILURE() << "the library's lookup logged to the host: " << line;

    // While the library is loaded and after its resolver ran, the host's
    // warnings still reach the host.
    std::vector<std::string> loaded = HostEvdnsWarning("while-loaded");
    EXPECT_EQ(1u, loaded.size());
    for (const std::string& line : loaded)
        EXPECT_EQ(0u, line.find(prefix)) << line;

    lib.pfnStop();
    lib.Unload();
    RemoveRecord();

    std::vector<std::string> unloaded = HostEvdnsWarning("after-unloading");
    ASSERT_EQ(1u, unloaded.size());
    EXPECT_EQ(0u, unloaded[0].find(prefix)) << unloaded[0];
    printf("host evdns log intact\n");
}

TEST(HostsHelper, DISABLED_EvdnsHostWithLibeventLog)
{
    if (!IsHelper())
        GTEST_SKIP();
    HostUsingEvdns(false);
}

TEST(HostsHelper, DISABLED_EvdnsHostWithItsOwnEvdnsLog)
{
    if (!IsHelper())
        GTEST_SKIP();
    HostUsingEvdns(true);
}

TEST(HostsTest, HostsEvdnsLoggingSurvivesTheLibrary)
{
    if (IsHelper())
        GTEST_SKIP();
    for (const char* name : {"EvdnsHostWithLibeventLog", "EvdnsHostWithItsOwnEvdnsLog"})
    {
        SChildResult r = RunChild(name, 30000);
        EXPECT_TRUE(ExitedWithZero(r)) << name << ": status " << r.nStatus << "\n" << r.strOutput;
        EXPECT_NE(std::string::npos, r.strOutput.find("host evdns log intact")) << name << "\n"
                                                                                << r.strOutput;
    }
}

// ---------------------------------------------------------------------------
// A host that stops the client from an exit handler registered before it
// loaded the library, and exits while the client runs.

SLibrary g_exitLib;
CTestDir* g_pExitDir = nullptr; // left for the exit handler, which runs after the test

void StopAtExit()
{
    if (g_exitLib.pfnStop != nullptr)
        g_exitLib.pfnStop();
    printf("stopped by the exit handler, port %d\n", ReadPort());
    fflush(stdout);
    RemoveRecord();
    delete g_pExitDir;
}

TEST(HostsHelper, DISABLED_StopFromEarlierExitHandler)
{
    if (!IsHelper())
        GTEST_SKIP();
    g_pExitDir = new CTestDir();
    ChildSettings(*g_pExitDir);
    ASSERT_EQ(0, atexit(StopAtExit));
    ASSERT_TRUE(g_exitLib.Load()) << dlerror();
    g_exitLib.pfnRequest("a");
    ASSERT_NE(0, WaitForPort(10000)) << "no client";
    printf("exiting with the client running\n");
    fflush(stdout);
    exit(0);
}

TEST(HostsTest, ExitHandlerRegisteredBeforeLoadingStopsTheClient)
{
    if (IsHelper())
        GTEST_SKIP();
    SChildResult r = RunChild("StopFromEarlierExitHandler", 30000);
    EXPECT_TRUE(ExitedWithZero(r)) << "status " << r.nStatus << "\n" << r.strOutput;
    EXPECT_NE(std::string::npos, r.strOutput.find("exiting with the client running")) << r.strOutput;
    EXPECT_NE(std::string::npos, r.strOutput.find("stopped by the exit handler, port 0")) << r.strOutput;
}

} // namespace

#endif // KESTRUMCLIENT_PATH
