// The event loop's timers and the reliable socket's retransmission tick on the
// real clock, measured against the standard library's steady clock.
//
// Every other timer test drives its ticks by hand, so none of them sees the
// clock that libevent reads. These run the loop on real time because that
// clock is what they check: a libevent that reads a wrong clock (a monotonic
// clock that moves once a second, say) passes every hand-driven test while
// each 100 ms tick of the client comes a second apart. The bounds are wide for
// a loaded machine and wine; a run past its limit ends itself, and the hang
// guard ends the program should no timer fire at all.
#include "common/EventBaseTest.h"
#include "common/HangGuard.h"
#include "common/ScriptedUdpPeer.h"
#include "events/TimerEvent.h"
#include "transport/KwTxMessage.h"
#include "transport/MessageSink.h"
#include "transport/ReliableUDPSocket.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// One bounded run of a loop on the real clock: the times (seconds since the
// start) at which what the test watches happened.
struct SRealRun
{
    SRealRun(event_base* base, double limit) : pBase(base), dLimit(limit) {}

    event_base* pBase;
    double dLimit; // seconds after which any timer of the run ends it
    Clock::time_point start = Clock::now();
    std::vector<double> vecTimes;

    double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
    void BreakPastLimit()
    {
        if (Elapsed() > dLimit)
            event_base_loopbreak(pBase);
    }
};

void RecordTick(void* arg)
{
    SRealRun* run = static_cast<SRealRun*>(arg);
    run->vecTimes.push_back(run->Elapsed());
    run->BreakPastLimit();
}

void RecordEnd(void* arg)
{
    SRealRun* run = static_cast<SRealRun*>(arg);
    run->vecTimes.push_back(run->Elapsed());
    event_base_loopbreak(run->pBase);
}

void BreakPastLimit(void* arg)
{
    static_cast<SRealRun*>(arg)->BreakPastLimit();
}

std::vector<double> Gaps(const std::vector<double>& times)
{
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back(times[i] - times[i - 1]);
    return gaps;
}

std::string Show(const std::vector<double>& seconds)
{
    std::string text;
    for (double s : seconds)
        text += std::to_string(s).substr(0, 5) + " ";
    return text;
}

using RealClockTest = CEventBaseTest;

TEST_F(RealClockTest, RepeatingAndOneShotTimersKeepTheirIntervals)
{
    CHangGuard guard(std::chrono::seconds(60));
    event_base* base = m_pBase;
    SRealRun ticks(base, 6.0);
    SRealRun end(base, 6.0);
    const timeval every100ms = {0, 100 * 1000};
    const timeval after2s = {2, 0};
    {
        CTimerEvent repeating(base, &every100ms, RecordTick, &ticks, true);
        CTimerEvent once(base, &after2s, RecordEnd, &end, false);
        event_base_dispatch(base);
    }

    ASSERT_EQ(1u, end.vecTimes.size())
        << "the 2 s timer never fired; 100 ms ticks at " << Show(ticks.vecTimes);
    EXPECT_GE(end.vecTimes[0], 1.9);
    EXPECT_LE(end.vecTimes[0], 3.5);
    // About 20 ticks before the 2 s timer: each one interval after the last,
    // none early (the loop's clock may be a tick of the system timer behind).
    ASSERT_GE(ticks.vecTimes.size(), 12u) << "100 ms ticks at " << Show(ticks.vecTimes);
    EXPECT_LE(ticks.vecTimes.size(), 21u) << "100 ms ticks at " << Show(ticks.vecTimes);
    const std::vector<double> gaps = Gaps(ticks.vecTimes);
    const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / double(gaps.size());
    EXPECT_GE(mean, 0.08) << "gaps " << Show(gaps);
    EXPECT_LE(mean, 0.2) << "gaps " << Show(gaps);
    for (double gap : gaps)
        EXPECT_GE(gap, 0.05) << "gaps " << Show(gaps);
}

// Takes no message in and reports nothing: the test watches the wire only.
class CSilentSink : public CMessageSink
{
public:
    bool OnReceive(CKwMessage*) override { return true; }
    void OnSendTimeout(CKwTxMessage*) override {}
    void OnAcked(CKwTxMessage*) override {}
};

struct SArrivals
{
    SRealRun* pRun;
    CScriptedUdpPeer* pPeer;
    size_t nWanted;
};

// A datagram reached the peer, which never acknowledges: its arrival time is
// recorded, and the run ends once enough have come.
void RecordArrival(evutil_socket_t, short, void* arg)
{
    SArrivals* a = static_cast<SArrivals*>(arg);
    for (size_t n = a->pPeer->DrainQueued(); n > 0; --n)
        a->pRun->vecTimes.push_back(a->pRun->Elapsed());
    if (a->pRun->vecTimes.size() >= a->nWanted)
        event_base_loopbreak(a->pRun->pBase);
}

TEST_F(RealClockTest, UnacknowledgedMessageIsResentAbout900MsApart)
{
    CHangGuard guard(std::chrono::seconds(60));
    event_base* base = m_pBase;
    CScriptedUdpPeer peer;
    SRealRun run(base, 8.0);
    SArrivals arrivals{&run, &peer, 4};
    {
        CSilentSink sink;
        CReliableUDPSocket socket(base, &sink, 0);
        ASSERT_TRUE(socket.HasRetransTimer());
        event* arrival = event_new(base, peer.Fd(), EV_READ | EV_PERSIST, RecordArrival, &arrivals);
        ASSERT_NE(nullptr, arrival);
        ASSERT_EQ(0, event_add(arrival, nullptr));
        const timeval every100ms = {0, 100 * 1000};
        CTimerEvent bound(base, &every100ms, BreakPastLimit, &run, true);

        const std::string body = "{}\n";
        auto msg =
            std::make_unique<CKwTxMessage>(MSG_Json, 7, 3, 0x4242, unsigned(body.size() + 1), body.c_str());
        msg->SetSendLen(unsigned(body.size() + 1 + 14));
        run.start = Clock::now();
        ASSERT_GT(socket.SendReliableTo(std::move(msg), CScriptedUdpPeer::LoopbackNet(), peer.PortNet()), 0);
        event_base_dispatch(base);
        event_free(arrival);
    }

    // The first transmission at once, then one every nine 100 ms ticks: the
    // first tick comes up to one interval after the send.
    ASSERT_EQ(4u, run.vecTimes.size()) << "transmissions at " << Show(run.vecTimes);
    EXPECT_LE(run.vecTimes[0], 0.5);
    for (double gap : Gaps(run.vecTimes))
    {
        EXPECT_GE(gap, 0.7) << "transmissions at " << Show(run.vecTimes);
        EXPECT_LE(gap, 1.3) << "transmissions at " << Show(run.vecTimes);
    }
}

} // namespace
