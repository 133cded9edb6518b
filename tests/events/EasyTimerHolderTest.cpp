// The keyed timer table, ticked by hand through OnTimerTick: firing schedules,
// deferred additions and cancellations, and ownership of the entries.
#include "events/EasyTimerHolder.h"

#include "common/EventBaseTest.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// What the callbacks saw: "<name>@<tick>" in firing order.
struct Recorder
{
    // Raised before each tick is run, so the first tick is 1.
    int nTick = 0;
    std::vector<std::string> vecFired;
};

// One timer's callback argument; the optional action runs after recording.
struct Probe
{
    Recorder* pRecorder;
    std::string strName;
    // Null means that the firing is only recorded.
    void (*pfnThen)(Probe*) = nullptr;
    CEasyTimerHolder* pHolder = nullptr;
    // Points to the variable and not to the timer, so a handle assigned after the probe was set up
    // is still seen, and the cancellation can null it.
    CEasyTimer** pTarget = nullptr; // a handle the action cancels
    Probe* pAdded = nullptr;        // the probe of a timer the action adds
};

void Record(void* arg)
{
    Probe* p = static_cast<Probe*>(arg);
    // Recorded before the action runs, so the list keeps the firing order whatever the action does
    // to the table.
    p->pRecorder->vecFired.push_back(p->strName + "@" + std::to_string(p->pRecorder->nTick));
    if (p->pfnThen != nullptr)
        p->pfnThen(p);
}

class EasyTimerHolderTest : public ::testing::Test
{
protected:
    // The probe points into the fixture. Tests keep it in a local variable, since AddTimer is
    // given its address and later ticks read it.
    Probe MakeProbe(const std::string& name) { return Probe{&m_recorder, name}; }
    void TickTimes(int n)
    {
        for (int i = 0; i < n; ++i)
        {
            ++m_recorder.nTick;
            CEasyTimerHolder::OnTimerTick(&m_holder);
        }
    }
    const std::vector<std::string>& Fired() const { return m_recorder.vecFired; }

    Recorder m_recorder;
    // With a null base no event loop drives this holder; it advances only through TickTimes.
    CEasyTimerHolder m_holder{nullptr};
};

struct ScheduleCase
{
    unsigned nInterval;
    bool bOneShot;
    int nTicks;
    std::vector<std::string> vecExpected;
};

TEST_F(EasyTimerHolderTest, FiringSchedules)
{
    // Interval 3 over 10 ticks is due at 3, 6 and 9, and as a one-shot at 3 only. Interval 0 is
    // expected to behave like 1, firing on every tick.
    const ScheduleCase cases[] = {
        {3, false, 10, {"t@3", "t@6", "t@9"}}, {3, true, 10, {"t@3"}}, {0, false, 3, {"t@1", "t@2", "t@3"}},
        {1, false, 3, {"t@1", "t@2", "t@3"}},  {1, true, 3, {"t@1"}},
    };
    for (const ScheduleCase& c : cases)
    {
        SCOPED_TRACE("interval " + std::to_string(c.nInterval) + (c.bOneShot ? " one-shot" : " periodic"));
        // A fresh recorder and holder for each case, so ticks count from 1 and no timer carries
        // over.
        Recorder recorder;
        CEasyTimerHolder holder(nullptr);
        Probe probe{&recorder, "t"};
        ASSERT_NE(nullptr, holder.AddTimer(c.nInterval, Record, &probe, c.bOneShot));
        for (int i = 0; i < c.nTicks; ++i)
        {
            ++recorder.nTick;
            CEasyTimerHolder::OnTimerTick(&holder);
        }
        EXPECT_EQ(c.vecExpected, recorder.vecFired);
    }
}

TEST_F(EasyTimerHolderTest, SameTickFiresInOrderOfAdding)
{
    Probe a = MakeProbe("a"), b = MakeProbe("b"), c = MakeProbe("c");
    m_holder.AddTimer(2, Record, &a, false);
    m_holder.AddTimer(2, Record, &b, false);
    m_holder.AddTimer(2, Record, &c, true);
    // Four ticks cover two periods of 2: the one-shot c is missing from the second, while a and b
    // keep their order.
    TickTimes(4);
    EXPECT_EQ((std::vector<std::string>{"a@2", "b@2", "c@2", "a@4", "b@4"}), Fired());
}

TEST_F(EasyTimerHolderTest, CancelledTimerNeverFiresAgain)
{
    Probe pending = MakeProbe("pending"), active = MakeProbe("active"), keep = MakeProbe("keep");
    CEasyTimer* hPending = m_holder.AddTimer(1, Record, &pending, false);
    CEasyTimer* hActive = m_holder.AddTimer(2, Record, &active, false);
    m_holder.AddTimer(2, Record, &keep, false);

    m_holder.CancelTimer(&hPending); // before it was ever activated
    EXPECT_EQ(nullptr, hPending);
    TickTimes(1);
    m_holder.CancelTimer(&hActive); // activated, one tick counted
    EXPECT_EQ(nullptr, hActive);
    // These are ticks 2 to 5. The cancelled active timer would have been due at 2 and 4, exactly
    // where keep fires.
    TickTimes(4);
    EXPECT_EQ((std::vector<std::string>{"keep@2", "keep@4"}), Fired());

    CEasyTimer* hNull = nullptr;
    m_holder.CancelTimer(&hNull);
    m_holder.CancelTimer(nullptr);
    TickTimes(1);
}

TEST_F(EasyTimerHolderTest, CancellingOneHandleTwiceDeletesOnce)
{
    Probe doomed = MakeProbe("doomed"), other = MakeProbe("other");
    CEasyTimer* first = m_holder.AddTimer(1, Record, &doomed, false);
    // CancelTimer nulls only the variable it is given, so copy still brings the old address to the
    // second call.
    CEasyTimer* copy = first;
    m_holder.AddTimer(1, Record, &other, false);
    TickTimes(1);
    m_holder.CancelTimer(&first);
    m_holder.CancelTimer(&copy);
    TickTimes(2);
    EXPECT_EQ((std::vector<std::string>{"doomed@1", "other@1", "other@2", "other@3"}), Fired());
}

void CancelTarget(Probe* p)
{
    p->pHolder->CancelTimer(p->pTarget);
}

TEST_F(EasyTimerHolderTest, CancelFromCallbackTakesEffectNextTick)
{
    Probe later = MakeProbe("later");
    Probe canceller = MakeProbe("canceller");
    canceller.pfnThen = [](Probe* p)
    {
        // The canceller is periodic and runs again on tick 2, when its target handle is already
        // null.
        if (*p->pTarget != nullptr)
            CancelTarget(p);
    };
    canceller.pHolder = &m_holder;
    CEasyTimer* hLater = nullptr;
    // Set before hLater has its timer; the callback reads the variable only when a tick runs.
    canceller.pTarget = &hLater;

    m_holder.AddTimer(1, Record, &canceller, false);
    hLater = m_holder.AddTimer(1, Record, &later, false);
    TickTimes(2);
    // "later" comes after its canceller in the table, so it still fires on tick 1.
    EXPECT_EQ((std::vector<std::string>{"canceller@1", "later@1", "canceller@2"}), Fired());
    EXPECT_EQ(nullptr, hLater);
}

void AddOnce(Probe* p)
{
    // Clearing pAdded below limits this to one addition, even when the adder itself is periodic.
    if (p->pAdded != nullptr)
    {
        p->pHolder->AddTimer(1, Record, p->pAdded, false);
        p->pAdded = nullptr;
    }
}

TEST_F(EasyTimerHolderTest, TimerAddedFromCallbackStartsNextTick)
{
    Probe added = MakeProbe("added");
    Probe adder = MakeProbe("adder");
    adder.pfnThen = AddOnce;
    adder.pHolder = &m_holder;
    adder.pAdded = &added;
    m_holder.AddTimer(1, Record, &adder, false);
    // Added during tick 1 with interval 1, the new timer is first due on tick 2, not within the
    // tick that added it.
    TickTimes(3);
    EXPECT_EQ((std::vector<std::string>{"adder@1", "adder@2", "added@2", "adder@3", "added@3"}), Fired());
}

// A one-shot entry cancelled by an earlier callback still fires in that tick
// and is deleted; a timer added later in the same tick may get the freed
// address. The pending cancellation must not delete that new timer.
TEST_F(EasyTimerHolderTest, CancelOfFiredOneShotSparesTimerReusingItsAddress)
{
    CEasyTimer* hOneShot = nullptr;
    Probe canceller = MakeProbe("canceller");
    canceller.pHolder = &m_holder;
    canceller.pTarget = &hOneShot;
    canceller.pfnThen = [](Probe* p)
    {
        if (*p->pTarget != nullptr)
            CancelTarget(p);
    };
    Probe oneShot = MakeProbe("oneshot");
    Probe added = MakeProbe("added");
    Probe adder = MakeProbe("adder");
    adder.pfnThen = AddOnce;
    adder.pHolder = &m_holder;
    adder.pAdded = &added;

    // The order of adding matters: within tick 1 the cancellation comes first, then the one-shot
    // fires, and only then does the adder create its timer.
    m_holder.AddTimer(1, Record, &canceller, true);
    hOneShot = m_holder.AddTimer(1, Record, &oneShot, true);
    m_holder.AddTimer(1, Record, &adder, true);
    // Ticks 2 and 3 show that the new timer outlives the old cancellation. Whether the address is
    // really reused depends on the allocator; the expected list is the same either way.
    TickTimes(3);
    EXPECT_EQ((std::vector<std::string>{"canceller@1", "oneshot@1", "adder@1", "added@2", "added@3"}),
              Fired());
}

// A global, because these timers are added with a null argument and the callback has nowhere else
// to count.
int g_nDestroyedCalls = 0;
void CountCall(void*)
{
    ++g_nDestroyedCalls;
}

TEST_F(EasyTimerHolderTest, DestroyingDeletesEntriesWithoutCalling)
{
    g_nDestroyedCalls = 0;
    {
        CEasyTimerHolder holder(nullptr);
        holder.AddTimer(2, CountCall, nullptr, false); // becomes active
        holder.AddTimer(2, CountCall, nullptr, true);  // becomes active
        // One tick is short of the interval of 2, so both timers become active without firing.
        CEasyTimerHolder::OnTimerTick(&holder);
        holder.AddTimer(1, CountCall, nullptr, false); // still pending
        CEasyTimer* cancelled = holder.AddTimer(1, CountCall, nullptr, false);
        // No tick follows, so the holder is destroyed with this cancellation still outstanding.
        holder.CancelTimer(&cancelled);
    }
    // Checked after the inner scope, so calls made by the destructor would be counted too.
    EXPECT_EQ(0, g_nDestroyedCalls);
}

TEST_F(EasyTimerHolderTest, NullCallbackAndNullHolderAreHarmless)
{
    Probe after = MakeProbe("after");
    // The timers without a callback come before the recording one, so each tick must get past them
    // to reach it.
    m_holder.AddTimer(1, nullptr, nullptr, false);
    m_holder.AddTimer(1, nullptr, nullptr, true);
    m_holder.AddTimer(1, Record, &after, false);
    // Called directly, not through TickTimes, so it does not raise the tick number.
    CEasyTimerHolder::OnTimerTick(nullptr);
    TickTimes(2);
    EXPECT_EQ((std::vector<std::string>{"after@1", "after@2"}), Fired());
}

void BreakLoop(void* base)
{
    event_base_loopbreak(static_cast<event_base*>(base));
}

// The one real-time case: the holder's own one-second tick drives the table.
using EasyTimerHolderLoopTest = CEventBaseTest;

TEST_F(EasyTimerHolderLoopTest, OwnTickTimerDrivesTheTable)
{
    event_base* base = m_pBase;
    {
        CEasyTimerHolder holder(base);
        holder.AddTimer(1, BreakLoop, base, true);
        const timeval watchdog = {5, 0};
        // Ends the loop after 5 seconds if the timer never fires. An exit by timeout does not set
        // the break flag, so the check below tells the two endings apart.
        event_base_loopexit(base, &watchdog);
        event_base_dispatch(base);
        EXPECT_TRUE(event_base_got_break(base)) << "the table was never ticked";
    }
}

} // namespace
