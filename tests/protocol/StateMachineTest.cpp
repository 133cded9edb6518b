// The state machine engine on a small owner: the order of exit, row and entry
// actions, self rows, nested dispatch from an entry action, unlisted events,
// virtual actions, and the running flag.
#include "protocol/StateMachine.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Runs the state machine template on an owner whose actions write their name and event into a
// trace. The owner's constructor builds four states and their rows, then a machine that starts in
// the idle state. A test feeds events through Dispatch and compares the return values, the trace
// and the final state. One entry action dispatches an event itself, so its result is stored in the
// owner and appended to the outer results. The machine has to be started before it accepts events.
enum TestEvent_t
{
    TE_Go = 0,
    TE_Again = 1,
    TE_Fail = 2,
    TE_ToChecked = 3,
    TE_Retry = 4,
    TE_Unlisted = 5,
};

// Note indexes this array with the event value, so the names must stay in the order of the enum
// and cover each value.
const char* const kEventNames[] = {"Go", "Again", "Fail", "ToChecked", "Retry", "Unlisted"};

class COwner;
typedef State<COwner, TestEvent_t> TestState;
typedef StateMachine<COwner, TestEvent_t> TestMachine;

// Records every action with the event it was given; the entry of the
// "checked" state fails at once, the way a request whose retries are used up
// does.
class COwner
{
public:
    COwner()
    {
        // AddTransition takes pointers to the events. Static storage keeps them valid for as long
        // as the rows may exist.
        static const TestEvent_t go = TE_Go, again = TE_Again, fail = TE_Fail, toChecked = TE_ToChecked,
                                 retry = TE_Retry;
        // OnReset is virtual, and a call through a pointer to member picks the override, which is
        // how the derived owner's version gets to run.
        m_pIdle.reset(new TestState(&COwner::OnReset, nullptr));
        m_pWorking.reset(new TestState(&COwner::EnterWorking, &COwner::ExitWorking));
        m_pChecked.reset(new TestState(&COwner::EnterChecked, nullptr));
        m_pFailed.reset(new TestState(&COwner::EnterFailed, nullptr));
        // All four states exist before the first row is added, since a row names its target by
        // pointer.
        m_pIdle->AddTransition(&go, m_pWorking.get(), &COwner::RowGo);
        m_pIdle->AddTransition(&toChecked, m_pChecked.get(), nullptr);
        m_pWorking->AddTransition(&again, m_pWorking.get(), nullptr);
        m_pWorking->AddTransition(&fail, m_pFailed.get(), &COwner::RowFail);
        m_pChecked->AddTransition(&fail, m_pFailed.get(), &COwner::RowFail);
        m_pFailed->AddTransition(&retry, m_pIdle.get(), nullptr);
        m_pFSM.reset(new TestMachine(this, m_pIdle.get()));
    }
    virtual ~COwner() = default;

    virtual void OnReset(const TestEvent_t* e) { Note("Reset", e); }
    void EnterWorking(const TestEvent_t* e) { Note("EnterWorking", e); }
    void ExitWorking(const TestEvent_t* e) { Note("ExitWorking", e); }
    void EnterChecked(const TestEvent_t* e)
    {
        Note("EnterChecked", e);
        static const TestEvent_t fail = TE_Fail;
        // This works only if the machine has already moved to the checked state when its entry
        // action runs: the idle state has no row for Fail, so the call would return 0 and leave no
        // trace.
        m_vecReturns.push_back(m_pFSM->Dispatch(&fail));
    }
    void EnterFailed(const TestEvent_t* e) { Note("EnterFailed", e); }
    void RowGo(const TestEvent_t* e) { Note("RowGo", e); }
    void RowFail(const TestEvent_t* e) { Note("RowFail", e); }

    void Note(const char* what, const TestEvent_t* e)
    {
        // The event is dereferenced, so an action must be given the event that caused it and not
        // null.
        m_vecTrace.push_back(std::string(what) + "(" + kEventNames[*e] + ")");
    }

    // Members are destroyed in reverse order, so the machine goes before the states it points to.
    std::unique_ptr<TestState> m_pIdle, m_pWorking, m_pChecked, m_pFailed;
    std::unique_ptr<TestMachine> m_pFSM;
    std::vector<std::string> m_vecTrace;
    std::vector<int> m_vecReturns;
};

// An owner subclass: the virtual entry action of the idle state must reach it.
class CDerivedOwner final : public COwner
{
public:
    void OnReset(const TestEvent_t* e) override { Note("DerivedReset", e); }
};

// The values double as indexes into the array of states built in the table test; both must keep
// the same order.
enum class Where
{
    Idle,
    Working,
    Checked,
    Failed
};

struct Case
{
    const char* szName;
    bool bStart;
    std::vector<TestEvent_t> vecEvents;
    std::vector<int> vecReturns; // of each outer Dispatch, then of nested ones
    std::vector<std::string> vecTrace;
    Where eEnd;
};

TEST(StateMachineTest, ProcessesEventsByTheTable)
{
    // An event without a row returns 0 and leaves no trace. In the fourth case the first Go moves
    // to working and gives 1, while the second gives 0 because working has no row for it.
    const Case cases[] = {
        {"dispatch before start", false, {TE_Go, TE_Fail}, {0, 0}, {}, Where::Idle},
        {"exit, row, entry in that order",
         true,
         {TE_Go, TE_Fail},
         {1, 1},
         {"RowGo(Go)", "EnterWorking(Go)", "ExitWorking(Fail)", "RowFail(Fail)", "EnterFailed(Fail)"},
         Where::Failed},
        {"self row runs exit and entry again",
         true,
         {TE_Go, TE_Again, TE_Again},
         {1, 1, 1},
         {"RowGo(Go)", "EnterWorking(Go)", "ExitWorking(Again)", "EnterWorking(Again)", "ExitWorking(Again)",
          "EnterWorking(Again)"},
         Where::Working},
        {"events without a row change nothing",
         true,
         {TE_Fail, TE_Retry, TE_Unlisted, TE_Go, TE_Go},
         {0, 0, 0, 1, 0},
         {"RowGo(Go)", "EnterWorking(Go)"},
         Where::Working},
        {"entry action dispatches against the new state",
         true,
         {TE_ToChecked},
         {1, 1},
         {"EnterChecked(ToChecked)", "RowFail(Fail)", "EnterFailed(Fail)"},
         Where::Failed},
        {"virtual entry action runs the owner's override",
         true,
         {TE_Go, TE_Fail, TE_Retry},
         {1, 1, 1},
         {"RowGo(Go)", "EnterWorking(Go)", "ExitWorking(Fail)", "RowFail(Fail)", "EnterFailed(Fail)",
          "DerivedReset(Retry)"},
         Where::Idle},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szName);
        CDerivedOwner owner;
        if (c.bStart)
        {
            ASSERT_EQ(1, owner.m_pFSM->Start());
        }
        std::vector<int> outer;
        for (TestEvent_t e : c.vecEvents)
            outer.push_back(owner.m_pFSM->Dispatch(&e));
        // Nested results go behind the outer ones: a single ToChecked gives 1 from the outer call
        // and 1 from the nested Fail, hence two values for one event.
        outer.insert(outer.end(), owner.m_vecReturns.begin(), owner.m_vecReturns.end());
        EXPECT_EQ(c.vecReturns, outer);
        EXPECT_EQ(c.vecTrace, owner.m_vecTrace);
        const TestState* end[] = {owner.m_pIdle.get(), owner.m_pWorking.get(), owner.m_pChecked.get(),
                                  owner.m_pFailed.get()};
        // Each of the four states is asked, so the machine must be in the expected one and in no
        // other.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(static_cast<int>(c.eEnd) == i, owner.m_pFSM->IsInState(end[i])) << "state " << i;
    }
}

TEST(StateMachineTest, StartAndStopRunNoActionAndKeepTheState)
{
    CDerivedOwner owner;
    const TestEvent_t go = TE_Go;
    EXPECT_EQ(1, owner.m_pFSM->Start());
    EXPECT_EQ(1, owner.m_pFSM->Dispatch(&go));
    EXPECT_EQ(0, owner.m_pFSM->Start()); // already running: the state stays
    EXPECT_TRUE(owner.m_pFSM->IsInState(owner.m_pWorking.get()));
    EXPECT_EQ(0, owner.m_pFSM->Stop());
    const TestEvent_t fail = TE_Fail;
    EXPECT_EQ(0, owner.m_pFSM->Dispatch(&fail)); // stopped: ignored
    EXPECT_EQ(1, owner.m_pFSM->Start());         // not back to the initial state
    EXPECT_TRUE(owner.m_pFSM->IsInState(owner.m_pWorking.get()));
    // The machine is running again here, so the 0 comes from the null event and not from being
    // stopped.
    EXPECT_EQ(0, owner.m_pFSM->Dispatch(nullptr));
    // The trace still holds just the two actions of the first Go: starting, stopping and
    // restarting ran no exit or entry action.
    EXPECT_EQ((std::vector<std::string>{"RowGo(Go)", "EnterWorking(Go)"}), owner.m_vecTrace);
    // A row needs both an event and a target; the action may be null, as several rows of the owner
    // show.
    EXPECT_FALSE(owner.m_pWorking->AddTransition(nullptr, owner.m_pIdle.get(), nullptr));
    EXPECT_FALSE(owner.m_pWorking->AddTransition(&go, nullptr, nullptr));
}

} // namespace
