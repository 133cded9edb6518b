// The client thread's control and the service assembly, linked in: start,
// stop, concurrent starts, the end by a signal, and a local API that cannot
// bind. Real threads and loopback sockets; every wait is bounded.
#include "api/ClientThread.h"

#include "api/ClientServices.h"
#include "api/ResponseTablePublisher.h"
#include "api/SharedMemInt.h"
#include "common/LoopbackTcp.h"
#include "common/TestDir.h"
#include "common/TestProcess.h"
#include "common/TestSharedMem.h"
#include "common/TestSignals.h"
#include "common/TestUsers.h"
#include "http/HTTPClient.h"
#include "support/DebugLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <json/json.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using loopback::Connects;
using loopback::ListenOn;

typedef std::chrono::steady_clock Clock;

long MsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int ReadPort()
{
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false);
    return record.Read();
}

int WaitForPort(int timeoutMs)
{
    Clock::time_point start = Clock::now();
    int port;
    while ((port = ReadPort()) == 0 && MsSince(start) < timeoutMs)
        TestSleepMs(20);
    return port;
}

std::string Get(int port, const std::string& pathAndQuery)
{
    std::string result;
    HTTPGetOnce("http://127.0.0.1:" + std::to_string(port) + pathAndQuery, &result);
    return result;
}

// SIGTERM (Ctrl+Break) to the process while the client thread runs, as the
// system sends it; the test program is a host with a handler of its own for
// it (the fixture's). Returns once the port is withdrawn, or after 3 s.
void EndClientThreadBySignal()
{
    ASSERT_TRUE(TestSendStopRequestToSelf(SIGTERM));
    Clock::time_point start = Clock::now();
    while (ReadPort() != 0 && MsSince(start) < 3000)
        TestSleepMs(20);
}

// Runs body in a forked child inside a network of its own with loopback up,
// so that taking local API ports disturbs nothing else; the child's exit
// status (90 when the network could not be made, else what body returned).
int StatusInPrivateNetwork(const std::function<int()>& body)
{
    return TestInForkedChild([&body] { return TestEnterPrivateLoopbackNetwork() ? body() : 90; });
}

bool CanMakePrivateNetwork()
{
    return TestSystemForks() && TestCanEnterPrivateNetwork();
}

const char kPrivateNetworkReason[] = "needs root and a system with network namespaces for a private network";

class ClientThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int s_nTest = 0;
        std::string prefix =
            "kestrum-thread-" + std::to_string(TestProcessId()) + "-" + std::to_string(++s_nTest) + ".";
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", prefix.c_str());
        CTestDir::Write(m_dir.File("marker"), "");
        TestSetEnv("KESTRUM_DEBUG_MARKER", m_dir.File("marker").c_str());
        TestSetEnv("KESTRUM_LOG_FILE", m_dir.File("client.log").c_str());
        // No cache server is needed here: the protocol's datagrams go nowhere.
        TestSetEnv("KESTRUM_SERVER_HOST", "127.0.0.1");
        ResetDebugLogSwitchForTest();
        // A host that handles SIGTERM itself, from before any client starts:
        // a request ends the client's loop, then goes on to this handler.
        m_pHostHandler.reset(new CTestHostStopHandler(SIGTERM));
    }
    void TearDown() override
    {
        ControlClientThread(false);
        TestRemoveSharedMemory(CSharedMemInt::GlobalName(kListenPortRecordName));
        TestRemoveSharedMemory(CSharedMemInt::LocalName(kListenPortRecordName));
        TestRemoveSharedMemory(CSharedMemInt::GlobalName(kResponseTableName));
        TestRemoveSharedMemory(CSharedMemInt::LocalName(kResponseTableName));
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", nullptr);
        TestSetEnv("KESTRUM_DEBUG_MARKER", nullptr);
        TestSetEnv("KESTRUM_LOG_FILE", nullptr);
        TestSetEnv("KESTRUM_SERVER_HOST", nullptr);
        ResetDebugLogSwitchForTest();
    }
    std::string Log() { return CTestDir::Read(m_dir.File("client.log")); }
    size_t CountInLog(const std::string& text)
    {
        const std::string log = Log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++count;
        return count;
    }

    CTestDir m_dir;
    std::unique_ptr<CTestHostStopHandler> m_pHostHandler;
};

TEST_F(ClientThreadTest, StopWithoutThreadReturnsAtOnce)
{
    Clock::time_point start = Clock::now();
    ControlClientThread(false);
    EXPECT_LT(MsSince(start), 50);
    EXPECT_FALSE(IsClientThreadHeld());
}

TEST_F(ClientThreadTest, StartServesStopWithdraws)
{
    ControlClientThread(true);
    int port = WaitForPort(5000);
    ASSERT_GE(port, 28324);
    ASSERT_LE(port, 28334);
    EXPECT_EQ("APIResult;00;", Get(port, "/RequestURL?url=u&clientid=7"));
    EXPECT_EQ("APIResult;02;Wrong parameters!", Get(port, "/RequestURL?url=u"));

    Clock::time_point start = Clock::now();
    ControlClientThread(false);
    EXPECT_LT(MsSince(start), 1500); // one 500 ms poll plus the teardown
    EXPECT_FALSE(IsClientThreadHeld());
    EXPECT_EQ(0, ReadPort());
    EXPECT_FALSE(Connects(port));
}

TEST_F(ClientThreadTest, StatusPathIsWiredToTheRunningServices)
{
    ControlClientThread(true);
    int port = WaitForPort(5000);
    ASSERT_NE(0, port);
    const std::string reply = Get(port, "/Status");
    const std::string prefix = "APIResult;00;";
    ASSERT_EQ(0u, reply.compare(0, prefix.size(), prefix)) << reply;
    Json::Value doc;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(reply.substr(prefix.size()), doc)) << reply;
    EXPECT_EQ(static_cast<unsigned>(TestProcessId()), doc["ProcessId"].asUInt());
    EXPECT_EQ(static_cast<unsigned>(port), doc["LocalApiPort"].asUInt());
    EXPECT_EQ("WaitRand", doc["LinkState"].asString()) << "started at once, no server answers";
    EXPECT_EQ("127.0.0.1", doc["ServerHost"].asString());
    EXPECT_EQ(915u, doc["ServerPort"].asUInt());
    EXPECT_EQ(1u, doc["SigninAttempts"].asUInt());
    EXPECT_EQ("APIResult;00;", Get(port, "/RequestURL?url=u&clientid=7"));
    ASSERT_TRUE(reader.parse(Get(port, "/Status").substr(prefix.size()), doc));
    EXPECT_EQ(1u, doc["URLs"].asUInt());
    EXPECT_EQ(1u, doc["Callers"].asUInt());
}

// The client publishes its response table with its port, unless it is
// switched off, and withdraws it with the port.
TEST_F(ClientThreadTest, TheResponseTableGoesWithThePortUnlessSwitchedOff)
{
    const struct
    {
        const char* setting;
        bool bPublished;
        unsigned long long nCapacity;
    } cases[] = {{nullptr, true, 33554432ull}, {"off", false, 0}, {"2097152", true, 2097152ull}};
    // Root's client publishes machine-wide, anyone else's in its user's scope.
    const std::string tables[2] = {CSharedMemInt::GlobalName(kResponseTableName),
                                   CSharedMemInt::LocalName(kResponseTableName)};
    for (const auto& c : cases)
    {
        for (const std::string& table : tables)
            TestRemoveSharedMemory(table);
        TestSetEnv(c.setting != nullptr && c.setting[0] != 'o' ? "KESTRUM_RESPONSE_TABLE_BYTES"
                                                               : "KESTRUM_RESPONSE_TABLE",
                   c.setting);
        ControlClientThread(true);
        int port = WaitForPort(5000);
        ASSERT_NE(0, port);
        EXPECT_EQ("APIResult;00;", Get(port, "/RequestURL?url=u&clientid=7"));
        const std::string reply = Get(port, "/Status");
        Json::Value doc;
        Json::Reader reader;
        ASSERT_TRUE(reader.parse(reply.substr(std::string("APIResult;00;").size()), doc)) << reply;
        const char* what = c.setting != nullptr ? c.setting : "(default)";
        EXPECT_EQ(c.bPublished, doc["ResponseTablePublished"].asBool()) << what;
        EXPECT_EQ(c.nCapacity, doc["ResponseTableCapacityBytes"].asUInt64()) << what;
        EXPECT_EQ(c.bPublished ? 1u : 0u, doc["ResponseTableEntries"].asUInt64()) << what;
        EXPECT_EQ(c.bPublished, TestSharedMemoryExists(tables[0]) || TestSharedMemoryExists(tables[1]))
            << what;
        ControlClientThread(false);
        TestSetEnv("KESTRUM_RESPONSE_TABLE", nullptr);
        TestSetEnv("KESTRUM_RESPONSE_TABLE_BYTES", nullptr);
    }
}

TEST_F(ClientThreadTest, ConcurrentStartsLeaveOneThread)
{
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i)
        starters.emplace_back([] { ControlClientThread(true); });
    for (std::thread& t : starters)
        t.join();
    EXPECT_TRUE(IsClientThreadHeld());
    int port = WaitForPort(5000);
    ASSERT_NE(0, port);
    // The last thread started keeps running past its first stop polls.
    TestSleepMs(1200);
    EXPECT_EQ(port, ReadPort());
    EXPECT_EQ("APIResult;00;", Get(port, "/RequestURL?url=u&clientid=7"));
}

TEST_F(ClientThreadTest, SignalEndsTheLoopAndTheNextStartReplacesTheThread)
{
    ControlClientThread(true);
    ASSERT_NE(0, WaitForPort(5000)); // the handlers exist once the port is out
    EndClientThreadBySignal();
    EXPECT_EQ(0, ReadPort());
    EXPECT_TRUE(IsClientThreadHeld()); // ended by itself, handle still held
    EXPECT_NE(std::string::npos, Log().find("End event loop due to signal!\n"));
    // Once the thread has ended, the host's own handler got the request.
    Clock::time_point ending = Clock::now();
    while (m_pHostHandler->Count() == 0 && MsSince(ending) < 3000)
        TestSleepMs(20);
    EXPECT_EQ(1, m_pHostHandler->Count());

    Clock::time_point start = Clock::now();
    ControlClientThread(true); // the old thread is gone: no wait
    EXPECT_LT(MsSince(start), 200);
    EXPECT_NE(0, WaitForPort(5000));
}

// What a caller that found no port does with this process's client thread:
// one that runs is left alone (its cache and sign-in go on), one that has
// ended by itself is replaced at once.
TEST_F(ClientThreadTest, CallersStartLeavesARunningThreadAndReplacesAnEndedOne)
{
    ASSERT_TRUE(StartClientThreadUnlessRunning());
    int port = WaitForPort(5000);
    ASSERT_NE(0, port);
    EXPECT_EQ("APIResult;00;", Get(port, "/RequestURL?url=u&clientid=7"));
    EXPECT_FALSE(StartClientThreadUnlessRunning());
    EXPECT_FALSE(StartClientThreadUnlessRunning());
    EXPECT_EQ(port, ReadPort());
    Json::Value doc;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(Get(port, "/Status").substr(13), doc));
    EXPECT_EQ(1u, doc["URLs"].asUInt()) << "the same client, its cache kept";
    EXPECT_EQ(1u, doc["SigninAttempts"].asUInt());
    EXPECT_EQ(2u, CountInLog("this process's client thread runs and is left to publish"));

    EndClientThreadBySignal();
    ASSERT_EQ(0, ReadPort());
    // The thread's teardown goes on a little after its port reads 0; a caller
    // in that window leaves it alone. Once it has ended, the next call
    // replaces it, and no call waits for it.
    bool replaced = false;
    Clock::time_point start = Clock::now();
    while (!replaced && MsSince(start) < 5000)
    {
        Clock::time_point call = Clock::now();
        replaced = StartClientThreadUnlessRunning();
        EXPECT_LT(MsSince(call), 200);
        if (!replaced)
            TestSleepMs(10);
    }
    EXPECT_TRUE(replaced) << "an ended thread is replaced";
    EXPECT_NE(0, WaitForPort(5000));
}

// A host that forks while its client thread runs (a worker, a daemon going
// into the background): the client thread stayed in the parent, whatever the
// child's copy of its memory says. The child holds no thread, so it neither
// joins the parent's thread (its id means nothing in the child) nor waits for
// a lock that a stop in another of the parent's threads held at the fork; its
// stop returns at once, and the parent's thread goes on.
TEST_F(ClientThreadTest, ForkedChildHoldsNoThreadOfItsParent)
{
    if (!TestSystemForks())
        GTEST_SKIP() << "a host's child without exec is a fork, which Windows does not have";
    ControlClientThread(true);
    const int port = WaitForPort(5000);
    ASSERT_NE(0, port);
    const int status = TestRunAsUser(
        0,
        []
        {
            if (IsClientThreadHeld())
                return 10;
            const Clock::time_point start = Clock::now();
            ControlClientThread(false);
            return MsSince(start) < 1000 ? 0 : 11;
        },
        10);
    EXPECT_EQ(0, status) << "10: the child held its parent's thread; -1: its stop did not return";
    EXPECT_TRUE(IsClientThreadHeld());
    EXPECT_EQ(port, ReadPort());
    EXPECT_EQ("APIResult;00;", Get(port, "/RequestURL?url=u&clientid=7"));
}

// The record a client publishes in loses its name (another program removed
// it): nobody would find the port, and callers no longer restart a running
// client, so the client publishes it afresh under the name.
TEST_F(ClientThreadTest, RecordThatLosesItsNameIsPublishedAfresh)
{
    if (!TestSharedMemoryCanLoseItsName())
        GTEST_SKIP() << "a Windows section cannot be removed while a process holds it";
    ControlClientThread(true);
    int port = WaitForPort(5000);
    ASSERT_NE(0, port);
    TestRemoveSharedMemory(CSharedMemInt::GlobalName(kListenPortRecordName));
    TestRemoveSharedMemory(CSharedMemInt::LocalName(kListenPortRecordName));
    EXPECT_EQ(port, WaitForPort(3000));
    EXPECT_EQ(1u, CountInLog("The listen-port record lost its name; port "));
    EXPECT_EQ("APIResult;00;", Get(port, "/RequestURL?url=u&clientid=7"));
    ControlClientThread(false);
    EXPECT_EQ(0, ReadPort());
}

// The record could not be opened when the client started (here: sections
// that another user could write stood under both names for a moment). The
// client opens it again at its poll and publishes, as its callers leave a
// running client alone.
TEST_F(ClientThreadTest, RecordThatCouldNotBeOpenedAtTheStartIsOpenedAgain)
{
    if (!CTestPlantedRecord::Possible())
        GTEST_SKIP() << "needs root to act as another user";
    const std::string names[] = {CSharedMemInt::GlobalName(kListenPortRecordName),
                                 CSharedMemInt::LocalName(kListenPortRecordName)};
    std::unique_ptr<CTestPlantedRecord> planted(new CTestPlantedRecord);
    for (const std::string& name : names)
        ASSERT_TRUE(planted->Plant(name, 1)) << name;
    ControlClientThread(true);
    // The client's refusal of what stands under the names.
    const char line[] = "Shared memory integer: refused ";
    Clock::time_point start = Clock::now();
    while (Log().find(line) == std::string::npos && MsSince(start) < 5000)
        TestSleepMs(20);
    ASSERT_NE(std::string::npos, Log().find(line)) << Log();
    TestSleepMs(100); // the client logs its wait right after
    EXPECT_NE(std::string::npos, Log().find("The listen-port record could not be opened; port ")) << Log();
    EXPECT_EQ(std::string::npos, Log().find("Now TxGetRand")) << "signed in without a published port";

    planted.reset();
    for (const std::string& name : names)
        TestRemoveSharedMemory(name);
    const int port = WaitForPort(3000);
    ASSERT_NE(0, port) << "the client never opened the record again\n" << Log();
    EXPECT_EQ(1u, CountInLog("The listen-port record is open now; port "));
    EXPECT_EQ("APIResult;00;", Get(port, "/RequestURL?url=u&clientid=7"));
    Json::Value doc;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(Get(port, "/Status").substr(13), doc));
    EXPECT_EQ(static_cast<unsigned>(TestProcessId()), doc["ProcessId"].asUInt());
    EXPECT_EQ(1u, doc["SigninAttempts"].asUInt()) << "published now, it signs in";
    ControlClientThread(false);
    EXPECT_EQ(0, ReadPort());
}

TEST_F(ClientThreadTest, NoPortIsPublishedWhenTheLocalApiCannotBind)
{
    if (!CanMakePrivateNetwork())
        GTEST_SKIP() << kPrivateNetworkReason;
    const int status = StatusInPrivateNetwork(
        [this]
        {
            std::vector<TestSocketFd> taken;
            for (int port = 28324; port <= 28334; ++port)
                taken.push_back(ListenOn(port));
            for (TestSocketFd fd : taken)
                if (fd < 0)
                    return 91;
            ControlClientThread(true);
            const char line[] = "Local API is not listening, no port published\n";
            Clock::time_point start = Clock::now();
            while (Log().find(line) == std::string::npos && MsSince(start) < 5000)
                TestSleepMs(20);
            bool logged = Log().find(line) != std::string::npos;
            // Nobody could reach such a client: its thread ends without a
            // word to the server, and a caller's start replaces it.
            bool ended = false;
            while (!ended && MsSince(start) < 5000)
                if (!(ended = StartClientThreadUnlessRunning()))
                    TestSleepMs(20);
            int port = ReadPort();
            ControlClientThread(false);
            bool silent = Log().find("Now TxGetRand") == std::string::npos;
            return port == 0 && logged ? (ended ? (silent ? 0 : 3) : 2) : 1;
        });
    EXPECT_EQ(0, status);
}

TEST_F(ClientThreadTest, DefaultPortTakenPublishesTheBoundPort)
{
    if (!CanMakePrivateNetwork())
        GTEST_SKIP() << kPrivateNetworkReason;
    const int status = StatusInPrivateNetwork(
        []
        {
            TestSocketFd fd = ListenOn(28324);
            if (fd < 0)
                return 91;
            ControlClientThread(true);
            int port = WaitForPort(5000);
            bool served = Get(port, "/RequestURL?url=u&clientid=7") == "APIResult;00;";
            ControlClientThread(false);
            return port == 28325 && served ? 0 : 1;
        });
    EXPECT_EQ(0, status);
}

// Two clients (two processes): the second neither hides nor clears the first's
// port, stays silent towards the server while it waits, and publishes its own
// and signs in once the first has withdrawn.
const char kDoneFileEnv[] = "KESTRUM_TEST_DONE_FILE";

// Waits up to timeoutMs for the file at path to exist.
bool WaitForFile(const std::string& path, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs && !TestPathExists(path); waited += 20)
        TestSleepMs(20);
    return TestPathExists(path);
}

// The second client, started by the tests below in another process once the
// first client publishes: it starts its client thread, reports "waiting"
// when that client found the other's port and says nothing to the server,
// and ends its client once the file named by kDoneFileEnv exists.
TEST(ClientThreadHelper, DISABLED_SecondClient)
{
    const char* done = std::getenv(kDoneFileEnv);
    if (done == nullptr)
        GTEST_SKIP();
    const std::string log = CTestDir::Read(std::getenv("KESTRUM_LOG_FILE"));
    ControlClientThread(true);
    const std::string line = "Another client publishes its port, port ";
    auto Log = [] { return CTestDir::Read(std::getenv("KESTRUM_LOG_FILE")); };
    for (int waited = 0; Log().find(line, log.size()) == std::string::npos && waited < 5000; waited += 20)
        TestSleepMs(20);
    const size_t at = Log().find(line, log.size());
    if (at != std::string::npos)
    {
        // While it waits, the client says nothing to the server.
        Json::Value doc;
        Json::Reader reader;
        const int own = std::atoi(Log().c_str() + at + line.size());
        const std::string reply = Get(own, "/Status");
        if (reader.parse(reply.substr(std::min<size_t>(13, reply.size())), doc) &&
            doc["LinkState"].asString() == "Idle" && doc["SigninAttempts"].asUInt() == 0)
            std::printf("second: waiting\n");
    }
    std::fflush(stdout);
    EXPECT_TRUE(WaitForFile(done, 30000)); // until the test is done with it
    ControlClientThread(false);
}

// Two clients (two processes): the second neither hides nor clears the first's
// port, stays silent towards the server while it waits, and publishes its own
// and signs in once the first has withdrawn.
TEST_F(ClientThreadTest, SecondClientPublishesWhenTheFirstWithdraws)
{
    ControlClientThread(true);
    int first = WaitForPort(5000);
    ASSERT_NE(0, first);
    CTestChild child;
    STestChildOptions options;
    options.vecEnv = {{kDoneFileEnv, m_dir.File("done")}};
    ASSERT_TRUE(child.Start("ClientThreadHelper.DISABLED_SecondClient", options));
    EXPECT_TRUE(child.WaitForOutput("second: waiting", 10000)) << child.Output();
    EXPECT_EQ(first, ReadPort());

    ControlClientThread(false);
    Clock::time_point start = Clock::now();
    int second = 0;
    while (((second = ReadPort()) == 0 || second == first) && MsSince(start) < 5000)
        TestSleepMs(20);
    EXPECT_NE(0, second);
    EXPECT_NE(first, second);
    EXPECT_EQ("APIResult;00;", Get(second, "/RequestURL?url=u&clientid=7"));
    // Published now, it signs in.
    Json::Value doc;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(Get(second, "/Status").substr(13), doc));
    EXPECT_EQ("WaitRand", doc["LinkState"].asString());
    EXPECT_EQ(1u, doc["SigninAttempts"].asUInt());
    EXPECT_EQ(1u, CountInLog("now that the other client withdrew its own; signing in"));

    CTestDir::Write(m_dir.File("done"), "");
    EXPECT_TRUE(child.Wait(10000));
    EXPECT_EQ(0, child.ExitCode()) << child.Output();
    EXPECT_EQ(0, ReadPort());
}

// A client waits while another publishes; the other withdraws. A host that
// starts just then makes five look-ups 100 ms apart (400 ms from the first
// to the last) before it starts a client of its own: the waiting client must
// have taken the record over well before, or every short-lived host would
// start one (and keep the machine's client from ever signing in). The other
// publisher here is a record of this process, its withdrawal timed from the
// waiting client's first refusal, so the waiting client's poll is at its
// latest; three rounds.
TEST_F(ClientThreadTest, WaitingClientTakesOverWithinACallersLookups)
{
    for (int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE(round);
        CSharedMemInt other(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false);
        ASSERT_TRUE(other.Write(40000 + round));
        const std::string waiting = "Another client publishes its port, port ";
        const size_t before = CountInLog(waiting);
        ControlClientThread(true);
        Clock::time_point start = Clock::now();
        while (CountInLog(waiting) == before && MsSince(start) < 5000)
            TestSleepMs(5);
        ASSERT_EQ(before + 1, CountInLog(waiting)) << Log();
        EXPECT_EQ(40000 + round, ReadPort());

        ASSERT_TRUE(other.Write(0));
        Clock::time_point withdrawn = Clock::now();
        int port = 0;
        while ((port = ReadPort()) == 0 && MsSince(withdrawn) < 3000)
            TestSleepMs(5);
        const long ms = MsSince(withdrawn);
        ASSERT_NE(0, port) << Log();
        EXPECT_LT(ms, 300) << "the waiting client took the record " << ms
                           << " ms after the other withdrew, after a caller's look-ups";
        std::printf("round %d: taken over %ld ms after the withdrawal\n", round, ms);
        ControlClientThread(false);
        EXPECT_EQ(0, ReadPort());
    }
}

// Root's client publishes; an ordinary user's client (another process) waits,
// holding root's record read-only. Once root's client withdraws, the user's
// client publishes its own port in the user's record and serves the user's
// callers without a restart.
// The waiting client of another user, started by the test below: it starts
// its client thread, reports "waiting" once it found root's port, and once
// the file named by kDoneFileEnv exists (root's client has withdrawn) checks
// that it publishes in its own record and serves its user's callers.
TEST(ClientThreadHelper, DISABLED_OtherUsersClient)
{
    const char* done = std::getenv(kDoneFileEnv);
    if (done == nullptr)
        GTEST_SKIP();
    auto Log = [] { return CTestDir::Read(std::getenv("KESTRUM_LOG_FILE")); };
    ControlClientThread(true);
    const char waiting[] = "Another client publishes its port";
    for (int waited = 0; Log().find(waiting) == std::string::npos && waited < 5000; waited += 20)
        TestSleepMs(20);
    if (Log().find(waiting) != std::string::npos)
        std::printf("other: waiting\n");
    std::fflush(stdout);
    ASSERT_TRUE(WaitForFile(done, 30000)); // root's client has withdrawn
    int port = WaitForPort(5000);
    EXPECT_NE(0, port);
    EXPECT_EQ("APIResult;00;", Get(port, "/RequestURL?url=u&clientid=7"));
    EXPECT_NE(std::string::npos, Log().find("now that the other client withdrew its own"));
    ControlClientThread(false);
    TestRemoveSharedMemory(CSharedMemInt::LocalName(kListenPortRecordName));
}

// Root's client publishes; an ordinary user's client (another process) waits,
// holding root's record read-only. Once root's client withdraws, the user's
// client publishes its own port in the user's record and serves the user's
// callers without a restart.
TEST_F(ClientThreadTest, OrdinaryUsersClientPublishesWhenRootsWithdraws)
{
    if (!TestCanActAsOtherUsers())
        GTEST_SKIP() << "needs root to act as another user";
    // User nobody logs into the same file.
    CTestDir::Write(m_dir.File("client.log"), "");
    ASSERT_TRUE(TestGiveToUser(m_dir.Path(), kTestNobody));
    ASSERT_TRUE(TestGiveToUser(m_dir.File("client.log"), kTestNobody));
    ControlClientThread(true);
    int rootPort = WaitForPort(5000);
    ASSERT_NE(0, rootPort);
    CTestChild child;
    STestChildOptions options;
    options.vecEnv = {{kDoneFileEnv, m_dir.File("done")}};
    options.nUser = kTestNobody;
    ASSERT_TRUE(child.Start("ClientThreadHelper.DISABLED_OtherUsersClient", options));
    EXPECT_TRUE(child.WaitForOutput("other: waiting", 10000)) << child.Output();
    ControlClientThread(false);
    CTestDir::Write(m_dir.File("done"), "");
    EXPECT_TRUE(child.Wait(30000));
    EXPECT_EQ(0, child.ExitCode()) << child.Output() << Log();
}

} // namespace
