// Unusual hosts of the real library (libKestrumClient.so, KestrumClient.dll),
// each played by a child
// process (this program run again with one of the helper tests below): a host
// whose threads are cancelled inside the exports, a host that uses evdns
// itself and unloads the library, a host that stops the client from an exit
// handler registered before it loaded the library, hosts sent a stop request
// (SIGINT, SIGTERM; Ctrl+C, Ctrl+Break) with each choice a host makes for
// it. The child reports through
// its exit status and output; a crash, an abort or a sanitizer report fails
// the test.
#include "api/SharedMemInt.h"
#include "common/TestDir.h"
#include "common/TestLibrary.h"
#include "common/TestProcess.h"
#include "common/TestResolver.h"
#include "common/TestSharedMem.h"
#include "common/TestSignals.h"
#include "common/TestSocket.h"
#include "common/TestThreads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <event2/dns.h>
#include <event2/event.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
        TestSleepMs(20);
    return port;
}

// The two exports, looked up in the library that the child loads.
struct SLibrary
{
    CTestLibrary library;
    RequestURLFn pfnRequest = nullptr;
    StopFn pfnStop = nullptr;

    bool Load()
    {
        if (!library.Load(KESTRUMCLIENT_PATH))
            return false;
        pfnRequest = reinterpret_cast<RequestURLFn>(library.Find("RequestURL"));
        pfnStop = reinterpret_cast<StopFn>(library.Find("StopKestrumClient"));
        return pfnRequest != nullptr && pfnStop != nullptr;
    }
    void Unload()
    {
        library.Unload();
        pfnRequest = nullptr;
        pfnStop = nullptr;
    }
    const std::string& Error() const { return library.Error(); }
};

// A UDP socket on 127.0.0.1 that plays the host's DNS server: it drops
// queries until told to answer, then answers each with "no such name".
class CSilentDnsServer
{
public:
    CSilentDnsServer()
    {
        m_nSocket = TestOpenSocket(AF_INET, SOCK_DGRAM);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_nSocket < 0 || !TestBind(m_nSocket, addr))
            return;
        m_nPort = LocalPortOf(m_nSocket);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CSilentDnsServer()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        TestCloseSocket(m_nSocket);
    }
    unsigned short Port() const { return m_nPort; }
    int Queries() const { return m_nQueries.load(); }
    void AnswerFromNowOn() { m_bAnswer = true; }

private:
    void Serve()
    {
        while (!m_bStop)
        {
            if (!WaitReadable(m_nSocket, 50))
                continue;
            unsigned char packet[512];
            sockaddr_in from{};
            long n = TestRecvFrom(m_nSocket, packet, sizeof(packet), from);
            if (n < 12)
                continue;
            m_nQueries.fetch_add(1);
            if (!m_bAnswer)
                continue;
            packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x01)); // a reply, recursion as asked
            packet[3] = 0x83; // recursion available, NXDOMAIN
            TestSendTo(m_nSocket, packet, static_cast<size_t>(n), from);
        }
    }

    TestSocketFd m_nSocket = -1;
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
        m_nSocket = TestListenLoopback(16);
        if (m_nSocket >= 0)
            m_nPort = LocalPortOf(m_nSocket);
    }
    ~CMuteListener() { TestCloseSocket(m_nSocket); }
    unsigned short Port() const { return m_nPort; }

private:
    TestSocketFd m_nSocket = -1;
    unsigned short m_nPort = 0;
};

// Settings every child starts with: its own listen-port record, the debug log
// off (so the server name is resolved through evdns), nothing in the log.
void ChildSettings(const CTestDir& dir)
{
    TestSetEnv("KESTRUM_TEST_SHM_PREFIX", ("kestrum-hosts-" + std::to_string(TestProcessId()) + ".").c_str());
    TestSetEnv("KESTRUM_DEBUG_MARKER", dir.File("no-marker").c_str());
    TestSetEnv("KESTRUM_LOG_FILE", dir.File("client.log").c_str());
    TestSetEnv("KESTRUM_SERVER_HOST", "127.0.0.1");
}

void RemoveRecord()
{
    TestRemoveSharedMemory(CSharedMemInt::GlobalName(kRecordName));
    TestRemoveSharedMemory(CSharedMemInt::LocalName(kRecordName));
}

// Points the client's server name at a name that only dnsServer can answer.
void ResolveThrough(const CTestDir& dir, const CSilentDnsServer& dnsServer, int lines)
{
    std::string conf;
    for (int i = 0; i < lines; ++i)
        conf += "nameserver 127.0.0.1:" + std::to_string(dnsServer.Port()) + "\n";
    CTestDir::Write(dir.File("resolv.conf"), conf);
    TestSetEnv("KESTRUM_RESOLV_CONF", dir.File("resolv.conf").c_str());
    TestSetEnv("KESTRUM_SERVER_HOST", "kestrum-server.test");
}

struct SChildResult
{
    int nStatus = -1; // the exit status, -1 when the child did not exit by itself
    std::string strOutput;
};

// Runs this program again with only the helper test `name`, its output
// collected; killed after timeoutMs.
SChildResult RunChild(const std::string& name, int timeoutMs)
{
    SChildResult result;
    CTestChild child;
    STestChildOptions options;
    options.vecEnv = {{kHelperEnv, "1"}};
    if (!child.Start("HostsHelper.DISABLED_" + name, options))
    {
        result.strOutput = "not started";
        return result;
    }
    if (!child.Wait(timeoutMs))
    {
        child.Kill();
        result.strOutput = child.Output() + "\n(killed after " + std::to_string(timeoutMs) + " ms)\n";
        return result;
    }
    result.strOutput = child.Output();
    result.nStatus = child.ExitCode();
    return result;
}

bool ExitedWithZero(const SChildResult& r)
{
    return r.nStatus == 0;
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
    CTestCancellableThread thread([&args] { CallExport(&args); });
    ASSERT_TRUE(thread.Started());
    TestSleepMs(static_cast<unsigned>(delayMs));
    ASSERT_FALSE(args.bReturned.load()) << "the call ended before it was cancelled";
    Clock::time_point cancelled = Clock::now();
    EXPECT_TRUE(thread.CancelAndJoin());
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
    ASSERT_TRUE(lib.Load()) << lib.Error();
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
        TestSleepMs(10);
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
    TestSetEnv("KESTRUM_SERVER_HOST", "127.0.0.1"); // no client thread reads it now
    lib.pfnRequest("e");
    ASSERT_NE(0, WaitForPort(5000));
    TestSleepMs(600); // past the new client thread's first stop poll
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
    if (!TestThreadsCanBeCancelled())
        GTEST_SKIP() << "cancels POSIX threads (Windows threads are never cancelled inside the library)";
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
    ASSERT_TRUE(lib.Load()) << lib.Error();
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
    if (!TestResolverAsksServersOnAnyPort())
        GTEST_SKIP() << "the library resolves through evdns only on Linux; " << kResolverPortReason;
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

// Never unloaded: the host exits with the library loaded.
SLibrary& g_exitLib = *new SLibrary;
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
    ASSERT_TRUE(g_exitLib.Load()) << g_exitLib.Error();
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

// ---------------------------------------------------------------------------
// Stop requests to a host while its client runs: the client's loop ends
// cleanly (the log line, its port withdrawn), then the request does what the
// host chose for it, as it would without the library.

const char kStopSignalEnv[] = "KESTRUM_TEST_STOP_SIGNAL";
const char kHostChoiceEnv[] = "KESTRUM_TEST_HOST_CHOICE";
const char kEndOfLoopLine[] = "End event loop due to signal!\n";

// The record's section, in whichever scope the client publishes.
bool OpenRecordWord(CTestRecordWord& word)
{
    return word.Open(CSharedMemInt::GlobalName(kRecordName)) ||
           word.Open(CSharedMemInt::LocalName(kRecordName));
}

// Calls RequestURL every 100 ms, as a host does, until done() or until
// timeoutMs have passed; true when done() came.
bool CallUntil(SLibrary& lib, const std::function<bool()>& done, int timeoutMs)
{
    Clock::time_point start = Clock::now();
    while (!done())
    {
        if (MsSince(start) >= timeoutMs)
            return false;
        lib.pfnRequest("kestrum-host:stop-request");
        TestSleepMs(100);
    }
    return true;
}

// A host's own libevent loop on a thread of its own, with a signal event for
// one signal, running without a break from construction to destruction
// (libevent hands the process's signals to the base whose loop started
// last). Made and destroyed by the host's main thread.
class CHostLoop
{
public:
    explicit CHostLoop(int signum)
    {
        m_pBase = event_base_new();
        if (m_pBase == nullptr)
            return;
        m_pSignal = evsignal_new(
            m_pBase, signum,
            [](evutil_socket_t, short, void* arg) { static_cast<CHostLoop*>(arg)->m_nFired.fetch_add(1); },
            this);
        m_pTick = event_new(
            m_pBase, -1, EV_PERSIST,
            [](evutil_socket_t, short, void* arg)
            {
                CHostLoop* self = static_cast<CHostLoop*>(arg);
                if (self->m_bStop.load())
                    event_base_loopbreak(self->m_pBase);
            },
            this);
        const timeval tick = {0, 50 * 1000};
        if (m_pSignal == nullptr || m_pTick == nullptr || event_add(m_pSignal, nullptr) != 0 ||
            event_add(m_pTick, &tick) != 0)
            return;
        m_thread = std::thread([this] { event_base_dispatch(m_pBase); });
    }
    ~CHostLoop()
    {
        m_bStop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_pSignal != nullptr)
            event_free(m_pSignal);
        if (m_pTick != nullptr)
            event_free(m_pTick);
        if (m_pBase != nullptr)
            event_base_free(m_pBase);
    }
    CHostLoop(const CHostLoop&) = delete;
    CHostLoop& operator=(const CHostLoop&) = delete;

    bool Started() const { return m_thread.joinable(); }
    int Fired() const { return m_nFired.load(); }

private:
    event_base* m_pBase = nullptr;
    event* m_pSignal = nullptr;
    event* m_pTick = nullptr;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nFired{0};
    std::thread m_thread;
};

// The host: its choice for the stop request (environment, see the table
// below), a client that serves, then what it saw after the request came.
TEST(HostsHelper, DISABLED_StopRequestHost)
{
    if (!IsHelper())
        GTEST_SKIP();
    const int sig = atoi(getenv(kStopSignalEnv));
    const std::string choice = getenv(kHostChoiceEnv);
    // A host that starts with the system's default for the request, whatever
    // its parent left it (a shell ignores SIGINT for a job it starts in the
    // background).
    TestUseDefaultForStopRequest(sig);

    std::unique_ptr<CTestHostStopHandler> handler;
    if (choice == "handler")
        handler.reset(new CTestHostStopHandler(sig));
    if (choice == "ignore")
        TestIgnoreStopRequest(sig);
    // The host's own event loop, with a signal event of its own, running on a
    // thread of the host's from before the library is loaded; a 50 ms timer
    // of the loop ends it once the host is done.
    std::unique_ptr<CHostLoop> hostLoop;
    if (choice == "libevent")
    {
        hostLoop.reset(new CHostLoop(TestLibeventSignalOf(sig)));
        ASSERT_TRUE(hostLoop->Started());
    }

    SLibrary lib;
    ASSERT_TRUE(lib.Load()) << lib.Error();
    lib.pfnRequest("kestrum-host:stop-request");
    ASSERT_NE(0, WaitForPort(10000)) << "no client";
    CTestRecordWord word;
    ASSERT_TRUE(OpenRecordWord(word));
    if (choice == "handler-after")
        handler.reset(new CTestHostStopHandler(sig, ETestHandlerPlace::kAddedNow));
    if (choice == "blocked")
        TestBlockStopRequest(sig); // this host's one thread; the client's was started before
    if (handler)
        handler->NoteWordWhenCalled(word.Word());
    printf("client serving\n");
    fflush(stdout);

    if (choice == "default")
    {
        CallUntil(
            lib, [] { return false; }, 10000);
        printf("outlived the stop request\n");
        fflush(stdout);
        std::_Exit(3);
    }
    if (choice == "handler" || choice == "libevent")
    {
        auto hostGotIt = [&] { return handler ? handler->Count() > 0 : hostLoop->Fired() > 0; };
        ASSERT_TRUE(CallUntil(lib, hostGotIt, 10000)) << "the host never got the request";
        ASSERT_TRUE(CallUntil(
            lib, [] { return ReadPort() != 0; }, 10000))
            << "no client again";
        if (handler)
            printf("host handler ran %d time(s), the published port then %u\n", handler->Count(),
                   static_cast<unsigned>(handler->NotedWord()));
        else
            printf("host libevent event ran %d time(s)\n", hostLoop->Fired());
        printf("client serving again\n");
    }
    if (choice == "blocked")
    {
        bool taken = false;
        Clock::time_point start = Clock::now();
        // Looked for between calls, without waiting for it: a wait for a
        // signal unblocks it meanwhile, and the kernel would hand it to the
        // waiting thread whatever the other threads do.
        while (!taken && MsSince(start) < 10000)
        {
            lib.pfnRequest("kestrum-host:stop-request");
            TestSleepMs(100);
            taken = TestTakeBlockedStopRequest(sig, 0);
        }
        printf(taken ? "host took the request itself\n" : "host never saw the request\n");
    }
    if (choice == "ignore" || choice == "handler-after" || choice == "blocked")
    {
        // Nothing tells when an ignored request has come: the client is
        // watched for 2 s, its published port read every 10 ms.
        bool withdrawn = false;
        Clock::time_point start = Clock::now();
        while (MsSince(start) < 2000 && !(handler && handler->Count() > 0 && MsSince(start) > 1000))
        {
            withdrawn = withdrawn || word.Value() == 0;
            TestSleepMs(10);
        }
        if (handler)
            printf("host handler ran %d time(s)\n", handler->Count());
        printf(withdrawn ? "the port was withdrawn\n" : "the client served throughout\n");
        fflush(stdout);
    }
    if (choice == "handler-after")
    {
        // Once the client has stopped, the host's handler is still the
        // process's: another request goes to it.
        lib.pfnStop();
        ASSERT_TRUE(TestSendStopRequestToSelf(sig));
        Clock::time_point start = Clock::now();
        while (handler->Count() < 2 && MsSince(start) < 5000)
            TestSleepMs(10);
        printf("after the client stopped the host handler ran %d time(s)\n", handler->Count());
    }
    fflush(stdout);
    lib.pfnStop();
}

struct SStopRequestCase
{
    const char* szChoice;
    // Lines the host prints (each must be there).
    std::vector<std::string> vecOutput;
    // Whether the client's loop ends by the request.
    bool bLoopEnds;
    // Whether the host ends by the request, as without a handler.
    bool bHostEnds;
};

TEST(HostsTest, StopRequestsGoToTheHostsOwnChoiceAfterTheClientsCleanEnd)
{
    if (IsHelper())
        GTEST_SKIP();
    const std::vector<SStopRequestCase> cases = {
        // Nothing of the host's own: the host ends by the request, its
        // client's port withdrawn first.
        {"default", {}, true, true},
        // The host's handler, installed before the client started: it runs
        // once the port is withdrawn, the host goes on, and its next calls
        // start a client again.
        {"handler",
         {"host handler ran 1 time(s), the published port then 0", "client serving again"},
         true,
         false},
        // The host's handler, installed while the client runs: it alone
        // gets the request, and keeps getting them once the client stopped.
        {"handler-after",
         {"host handler ran 1 time(s)", "the client served throughout",
          "after the client stopped the host handler ran 2 time(s)"},
         false,
         false},
        // Ignored by the host: ignored by the client too.
        {"ignore", {"the client served throughout"}, false, false},
        // Blocked on the host's threads and taken by the host itself: the
        // client's thread, started before, takes none of them either.
        {"blocked", {"host took the request itself", "the client served throughout"}, false, false},
        // A host's own libevent signal event keeps working while the client
        // runs.
        {"libevent", {"host libevent event ran 1 time(s)", "client serving again"}, true, false},
    };
    static int s_nRun = 0;
    for (const SStopRequestCase& c : cases)
    {
        for (int sig : {SIGINT, SIGTERM})
        {
            const std::string choice = c.szChoice;
            if (choice == "ignore" && !TestCanIgnoreStopRequest(sig))
                continue; // Windows: Ctrl+Break cannot be ignored
            if (choice == "blocked" && !TestCanBlockStopRequest(sig))
                continue; // Windows: console events cannot be blocked
            if (choice == "libevent" && !TestLibeventSeesStopRequest(sig))
                continue; // wine: its C run-time has no SIGBREAK for Ctrl+Break
            SCOPED_TRACE(choice + (sig == SIGINT ? ", SIGINT (Ctrl+C)" : ", SIGTERM (Ctrl+Break)"));
            CTestDir dir;
            CTestDir::Write(dir.File("marker"), "");
            const std::string prefix =
                "kestrum-stop-" + std::to_string(TestProcessId()) + "-" + std::to_string(++s_nRun) + ".";
            STestChildOptions options;
            options.vecEnv = {{kHelperEnv, "1"},
                              {kStopSignalEnv, std::to_string(sig)},
                              {kHostChoiceEnv, choice},
                              {"KESTRUM_TEST_SHM_PREFIX", prefix},
                              {"KESTRUM_DEBUG_MARKER", dir.File("marker")},
                              {"KESTRUM_LOG_FILE", dir.File("client.log")},
                              {"KESTRUM_SERVER_HOST", "127.0.0.1"}};
            CTestChild child;
            ASSERT_TRUE(child.Start("HostsHelper.DISABLED_StopRequestHost", options));
            ASSERT_TRUE(child.WaitForOutput("client serving", 20000)) << child.Output();
            // This process's own view of the record keeps its last value.
            TestSetEnv("KESTRUM_TEST_SHM_PREFIX", prefix.c_str());
            CTestRecordWord word;
            EXPECT_TRUE(OpenRecordWord(word));
            ASSERT_TRUE(child.SendStopRequest(sig));
            if (!child.Wait(20000))
            {
                child.Kill();
                ADD_FAILURE() << "the host did not end\n" << child.Output();
            }
            std::string output = child.Output();
            output.erase(std::remove(output.begin(), output.end(), '\r'), output.end()); // Windows' text mode
            const std::string log = CTestDir::Read(dir.File("client.log"));
            bool ok = true;
            if (c.bHostEnds)
            {
                ok = child.EndedByStopRequest(sig) && ok;
                EXPECT_TRUE(child.EndedByStopRequest(sig))
                    << "the host did not end by the request; exit status " << child.ExitCode();
                ok = word.Value() == 0 && ok;
                EXPECT_EQ(0u, word.Value()) << "the host ended with its client's port still written";
            }
            else
            {
                ok = child.ExitCode() == 0 && ok;
                EXPECT_EQ(0, child.ExitCode()) << "the host did not go on and end by itself";
            }
            for (const std::string& line : c.vecOutput)
            {
                ok = output.find(line + "\n") != std::string::npos && ok;
                EXPECT_NE(std::string::npos, output.find(line + "\n")) << "the host did not print: " << line;
            }
            ok = c.bLoopEnds == (log.find(kEndOfLoopLine) != std::string::npos) && ok;
            EXPECT_EQ(c.bLoopEnds, log.find(kEndOfLoopLine) != std::string::npos)
                << "whether the client's loop ended by the request";
            if (!ok)
                ADD_FAILURE() << "the host's output:\n" << output << "the client's log:\n" << log;
            RemoveRecord();
            TestSetEnv("KESTRUM_TEST_SHM_PREFIX", nullptr);
        }
    }
}

} // namespace

#endif // KESTRUMCLIENT_PATH
