// Event objects on a real libevent base: timers, signals, UDP sockets and the
// descriptors they own. Every loop run is bounded by a watchdog exit.
#include "common/EventBaseTest.h"
#include "common/TestDir.h"
#include "common/TestSignals.h"
#include "common/TestSocket.h"
#include "events/KwEvent.h"
#include "events/SignalHandler.h"
#include "events/TimerEvent.h"
#include "events/UDPEvent.h"
#include "platform/PlatformSocket.h"
#include "support/DebugLog.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace
{

const timeval kWatchdog = {5, 0};

// Whether the standard error stream's descriptor is still open.
bool StderrIsOpen()
{
    return TestStandardErrorIsOpen();
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class EventObjectsTest : public CEventBaseTest
{
protected:
    void SetUp() override
    {
        m_dir.PointDebugLogHere();
        CEventBaseTest::SetUp();
    }
    void TearDown() override
    {
        CEventBaseTest::TearDown();
        CTestDir::ForgetDebugLog();
    }
    // Runs the loop until something breaks it or the watchdog ends it; true
    // when it was broken (not ended by the watchdog).
    bool RunBounded()
    {
        event_base_loopexit(m_pBase, &kWatchdog);
        event_base_dispatch(m_pBase);
        return event_base_got_break(m_pBase) != 0;
    }
    std::string Log() { return CTestDir::Read(m_dir.File("client.log")); }

    CTestDir m_dir;
};

// Counts firings; breaks the loop at the limit.
struct Counter
{
    event_base* pBase;
    int nFired;
    int nLimit;
};

void CountAndMaybeBreak(void* arg)
{
    Counter* c = static_cast<Counter*>(arg);
    if (++c->nFired == c->nLimit)
        event_base_loopbreak(c->pBase);
}

TEST_F(EventObjectsTest, OneShotFiresOnceAndPersistentKeepsFiring)
{
    const timeval interval = {0, 100 * 1000};
    Counter once{m_pBase, 0, 0};
    Counter every{m_pBase, 0, 4};
    CTimerEvent oneShot(m_pBase, &interval, CountAndMaybeBreak, &once, false);
    CTimerEvent persistent(m_pBase, &interval, CountAndMaybeBreak, &every, true);
    CTimerEvent silent(m_pBase, &interval, nullptr, nullptr, true); // fires without effect

    EXPECT_EQ(EV_TIMEOUT, oneShot.GetEvents());
    EXPECT_EQ(EV_TIMEOUT | EV_PERSIST, persistent.GetEvents());
    EXPECT_EQ(-1, persistent.GetFd());

    ASSERT_TRUE(RunBounded()) << "the persistent timer stopped firing";
    EXPECT_EQ(4, every.nFired);
    EXPECT_EQ(1, once.nFired);
}

TEST_F(EventObjectsTest, TimerWithoutIntervalNeverFiresAndSaysSo)
{
    Counter never{m_pBase, 0, 1};
    CTimerEvent timer(m_pBase, nullptr, CountAndMaybeBreak, &never, true);
    const timeval shortWait = {0, 300 * 1000};
    event_base_loopexit(m_pBase, &shortWait);
    event_base_dispatch(m_pBase);
    EXPECT_EQ(0, never.nFired);
    EXPECT_NE(std::string::npos,
              Log().find("Time specification for time event is NULL, so there will be no timer\n"));
}

// Sends this process the stop request *arg, as the system sends it.
void SendStopRequest(void* arg)
{
    TestSendStopRequestToSelf(*static_cast<int*>(arg));
}

// Marks that a callback ran after the one that sent the request.
void MarkLate(void* arg)
{
    *static_cast<bool*>(arg) = true;
}

// Waits up to 3 s for the host's handler to have run count times (the
// request goes on to it on another thread, or through the system).
bool HostHandlerRan(const CTestHostStopHandler& host, int count)
{
    for (int waited = 0; waited < 3000 && host.Count() < count; waited += 10)
        TestSleepMs(10);
    return host.Count() == count;
}

// The host's handler was in place before the loop's: the request breaks the
// loop (each time one comes, where the system delivers a second before the
// first has gone on), and reaches the host's handler only once the loop's
// handler is gone.
TEST_F(EventObjectsTest, StopRequestBreaksTheLoopThenGoesOnToTheHost)
{
    for (int signum : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(signum);
        CTestHostStopHandler host(signum);
        size_t before = CountOf(Log(), "End event loop due to signal!\n");
        {
            CSignalHandler handler(m_pBase, signum);
            EXPECT_EQ(signum, handler.GetSignal());
            EXPECT_TRUE(handler.IsCatching());
            EXPECT_EQ(EV_READ | EV_PERSIST, handler.GetEvents());

            const timeval soon = {0, 10 * 1000};
            const timeval later = {2, 0};
            const int rounds = TestSecondStopRequestReachesABusyHandler() ? 2 : 1;
            for (int round = 0; round < rounds; ++round) // persistent: armed again for a second request
            {
                bool late = false;
                CTimerEvent trigger(m_pBase, &soon, SendStopRequest, &signum, false);
                CTimerEvent lateTimer(m_pBase, &later, MarkLate, &late, false);
                ASSERT_TRUE(RunBounded()) << "round " << round;
                EXPECT_FALSE(late);
            }
            EXPECT_EQ(before + rounds, CountOf(Log(), "End event loop due to signal!\n"));
            EXPECT_TRUE(handler.Caught());
            // A request handed on too early would reach the host's handler on
            // another thread (Windows) within this wait.
            TestSleepMs(100);
            EXPECT_EQ(0, host.Count()) << "the host's handler ran while the loop's handler lived";
        }
        // Requests of the same kind that came together reach it as one.
        EXPECT_TRUE(HostHandlerRan(host, 1)) << "the host's handler ran " << host.Count() << " time(s)";
    }
}

// A signal the host watches on an event base of its own keeps reaching it
// while a loop's handler lives: the handler takes no part in libevent's
// signal handling, which serves one base per process.
TEST_F(EventObjectsTest, HostsOwnSignalEventsKeepFiringBesideTheHandlers)
{
    event_base* hostBase = event_base_new();
    ASSERT_NE(nullptr, hostBase);
    int fired = 0;
    event* hostEvent = evsignal_new(
        hostBase, TestSpareSignal(), [](evutil_socket_t, short, void* arg) { ++*static_cast<int*>(arg); },
        &fired);
    ASSERT_EQ(0, event_add(hostEvent, nullptr));
    {
        CSignalHandler sigint(m_pBase, SIGINT);
        CSignalHandler sigterm(m_pBase, SIGTERM);
        raise(TestSpareSignal());
        const timeval wait = {2, 0};
        event_base_loopexit(hostBase, &wait);
        event_base_loop(hostBase, EVLOOP_ONCE);
    }
    EXPECT_EQ(1, fired) << "the host's own signal event did not fire";
    event_free(hostEvent);
    ExpectNothingRegisteredAndFree(hostBase);
}

// A UDP event that records the first datagram it reads and breaks the loop.
class CRecordingUDPEvent final : public CUDPEvent
{
public:
    CRecordingUDPEvent(event_base* base, unsigned short port) : CUDPEvent(base, port), m_pBase(base) {}
    void OnEvent(evutil_socket_t fd, short what) override
    {
        char buf[256];
        long n = TestRecvNow(fd, buf, sizeof(buf));
        if (n > 0)
            m_strReceived.assign(buf, static_cast<size_t>(n));
        m_nWhat = what;
        event_base_loopbreak(m_pBase);
    }
    std::string m_strReceived;
    short m_nWhat = 0;

private:
    event_base* m_pBase;
};

int SendTo(unsigned short port, const std::string& data)
{
    TestSocketFd s = TestOpenSocket(AF_INET, SOCK_DGRAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long n = TestSendTo(s, data.data(), data.size(), to);
    TestCloseSocket(s);
    return static_cast<int>(n);
}

TEST_F(EventObjectsTest, UDPEventOnAnyPortLogsZeroAndReceives)
{
    CRecordingUDPEvent udp(m_pBase, 0);
    ASSERT_GE(udp.GetFd(), 0);
    EXPECT_EQ(EV_READ | EV_PERSIST, udp.GetEvents());
    unsigned short port = platform::SocketLocalPort(udp.GetFd());
    ASSERT_NE(0, port);
    EXPECT_NE(std::string::npos, Log().find("bind() success - [0.0.0.0] [0]\n"));

    ASSERT_EQ(5, SendTo(port, "hello"));
    ASSERT_TRUE(RunBounded()) << "the datagram never arrived";
    EXPECT_EQ("hello", udp.m_strReceived);
    EXPECT_TRUE(udp.m_nWhat & EV_READ);
}

TEST_F(EventObjectsTest, TwoUDPEventsShareAPort)
{
    CUDPEvent first(m_pBase, 0);
    ASSERT_GE(first.GetFd(), 0);
    unsigned short port = platform::SocketLocalPort(first.GetFd());
    CUDPEvent second(m_pBase, port);
    EXPECT_GE(second.GetFd(), 0);
    EXPECT_EQ(port, platform::SocketLocalPort(second.GetFd()));
    EXPECT_NE(std::string::npos, Log().find("bind() success - [0.0.0.0] [" + std::to_string(port) + "]\n"));
}

TEST_F(EventObjectsTest, BindFailureIsReportedAndLeavesNoSocket)
{
    // A socket without the reuse option holds the port, so our bind must fail.
    TestSocketFd holder = TestOpenSocket(AF_INET, SOCK_DGRAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_TRUE(TestBind(holder, addr));
    unsigned short port = platform::SocketLocalPort(holder);

    testing::internal::CaptureStderr();
    std::string err;
    {
        CRecordingUDPEvent udp(m_pBase, port);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(-1, udp.GetFd());
        ASSERT_EQ(5, SendTo(port, "hello")); // goes to the holder, never to us
        const timeval shortWait = {0, 100 * 1000};
        event_base_loopexit(m_pBase, &shortWait);
        event_base_dispatch(m_pBase);
        EXPECT_EQ(0, udp.m_nWhat) << "a socket that was never made fired";
    }
    EXPECT_EQ(0u, err.find("bind(): ")) << err;
    EXPECT_EQ(std::string::npos, Log().find("bind() success"));
    EXPECT_TRUE(TestSocketIsOpen(holder));
    TestCloseSocket(holder);
}

TEST_F(EventObjectsTest, OnlySocketEventsCloseTheirDescriptor)
{
    evutil_socket_t udpFd;
    {
        CUDPEvent udp(m_pBase, 0);
        udpFd = udp.GetFd();
        ASSERT_GE(udpFd, 0);
    }
    EXPECT_FALSE(TestSocketIsOpen(udpFd));

    ASSERT_TRUE(StderrIsOpen());
    const timeval interval = {1, 0};
    {
        CSignalHandler sigint(m_pBase, SIGINT);
        CTimerEvent timer(m_pBase, &interval, nullptr, nullptr, true);
    }
    EXPECT_TRUE(StderrIsOpen());
}

// Counts OnEvent calls of a bare CKwEvent.
class CCountingEvent final : public CKwEvent
{
public:
    CCountingEvent(event_base* base, const timeval* timeout, evutil_socket_t fd, short events)
        : CKwEvent(base, timeout, fd, events)
    {
    }
    void OnEvent(evutil_socket_t, short) override { ++m_nCalls; }
    int m_nCalls = 0;
};

TEST_F(EventObjectsTest, NullBaseIsInert)
{
    const timeval interval = {0, 10 * 1000};
    Counter never{m_pBase, 0, 1};
    CCountingEvent bare(nullptr, &interval, -1, EV_TIMEOUT | EV_PERSIST);
    CTimerEvent timer(nullptr, &interval, CountAndMaybeBreak, &never, true);
    CSignalHandler handler(nullptr, SIGINT);
    EXPECT_FALSE(bare.HasEvent());
    EXPECT_FALSE(timer.HasEvent());
    EXPECT_FALSE(handler.HasEvent());

    const timeval shortWait = {0, 200 * 1000};
    event_base_loopexit(m_pBase, &shortWait);
    event_base_dispatch(m_pBase);
    EXPECT_EQ(0, bare.m_nCalls);
    EXPECT_EQ(0, never.nFired);
}

TEST_F(EventObjectsTest, DispatchCallsTheMostDerivedOverride)
{
    CCountingEvent bare(nullptr, nullptr, -1, EV_TIMEOUT);
    DispatchEventCallback(-1, EV_TIMEOUT, &bare);
    DispatchEventCallback(-1, EV_TIMEOUT, nullptr); // no object: nothing happens
    EXPECT_EQ(1, bare.m_nCalls);
}

} // namespace
