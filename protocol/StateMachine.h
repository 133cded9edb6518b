// A table-driven finite state machine generic over its owner class and event
// type: actions (owned by their states and rows), states with one row per
// event, and the machine that walks them. The machine owns no state; the
// owner keeps its states. Used on one thread only (the owner's).
#pragma once

#include <map>
#include <memory>
#include <utility>

// What a state or row does: one call on the owner with the event being processed.
template <class Owner, class Event> class Action
{
public:
    virtual ~Action() = default;
    virtual void Execute(Owner* owner, const Event* event) = 0;
};

// The action of a state or row that was given none.
template <class Owner, class Event> class NoAction : public Action<Owner, Event>
{
public:
    void Execute(Owner*, const Event*) override {}
};

// Calls one member function of the owner (through its virtual table when the
// member is virtual, so a subclass's override runs).
template <class Owner, class Event> class EventAction : public Action<Owner, Event>
{
public:
    typedef void (Owner::*Handler)(const Event*);

    explicit EventAction(Handler handler) : m_pfnHandler(handler) {}
    void Execute(Owner* owner, const Event* event) override
    {
        if (owner != nullptr && m_pfnHandler != nullptr)
            (owner->*m_pfnHandler)(event);
    }

private:
    Handler m_pfnHandler;
};

// Makes the action for a member-function pointer: NoAction for null.
template <class Owner, class Event>
std::unique_ptr<Action<Owner, Event>> MakeAction(typename EventAction<Owner, Event>::Handler handler)
{
    if (handler == nullptr)
        return std::unique_ptr<Action<Owner, Event>>(new NoAction<Owner, Event>());
    return std::unique_ptr<Action<Owner, Event>>(new EventAction<Owner, Event>(handler));
}

template <class Owner, class Event> class State;

// One row of a state's table: where the event leads and what runs on the way.
template <class Owner, class Event> class Transition
{
public:
    Transition(State<Owner, Event>* target, std::unique_ptr<Action<Owner, Event>> action)
        : m_pTarget(target), m_pAction(std::move(action))
    {
    }

    State<Owner, Event>* m_pTarget;
    std::unique_ptr<Action<Owner, Event>> m_pAction;
};

// A state: its rows keyed by event value, and its entry and exit actions.
template <class Owner, class Event> class State
{
public:
    typedef typename EventAction<Owner, Event>::Handler Handler;

    // Null entry or exit runs nothing.
    State(Handler entry, Handler exit)
        : m_pEntryAction(MakeAction<Owner, Event>(entry)), m_pExitAction(MakeAction<Owner, Event>(exit))
    {
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Stores the row for the value *event, replacing an earlier row for the
    // same value. False (and nothing stored) when event or target is null.
    bool AddTransition(const Event* event, State* target, Handler action)
    {
        if (event == nullptr || target == nullptr)
            return false;
        m_mapTransitions[*event] = std::unique_ptr<Transition<Owner, Event>>(
            new Transition<Owner, Event>(target, MakeAction<Owner, Event>(action)));
        return true;
    }

    // The row for the value *event, or null.
    const Transition<Owner, Event>* FindTransition(const Event* event) const
    {
        auto it = m_mapTransitions.find(*event);
        return it == m_mapTransitions.end() ? nullptr : it->second.get();
    }

    std::map<Event, std::unique_ptr<Transition<Owner, Event>>> m_mapTransitions;
    std::unique_ptr<Action<Owner, Event>> m_pEntryAction;
    std::unique_ptr<Action<Owner, Event>> m_pExitAction;
};

// The machine: the current state of an owner's states, and whether events are
// processed. Entry actions may dispatch again; the nested event is processed
// against the new state before the outer dispatch returns.
template <class Owner, class Event> class StateMachine
{
public:
    StateMachine(Owner* owner, State<Owner, Event>* initial)
        : m_pOwner(owner), m_pInitialState(initial), m_pCurrentState(initial), m_nRunning(0)
    {
    }
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    // 1 when this call started the machine, 0 when it was running already.
    // Runs no action and keeps the current state.
    int Start()
    {
        if (m_nRunning != 0)
            return 0;
        m_nRunning = 1;
        return 1;
    }

    // Stops processing events; runs no action. Always 0.
    int Stop()
    {
        m_nRunning = 0;
        return 0;
    }

    const State<Owner, Event>* GetInitialState() const { return m_pInitialState; }
    bool IsRunning() const { return m_nRunning != 0; }
    bool IsInState(const State<Owner, Event>* state) const
    {
        return state != nullptr && state == m_pCurrentState;
    }
    const State<Owner, Event>* GetCurrentState() const { return m_pCurrentState; }

    // 1 when the event moved the machine (through a row), 0 when it was not
    // running, the event was null or the current state has no row for it.
    int Dispatch(const Event* event)
    {
        if (m_nRunning == 0 || event == nullptr)
            return 0;
        return Process(event);
    }

private:
    // Exit action of the current state, the row's action, the move, then the
    // entry action of the new state.
    int Process(const Event* event)
    {
        State<Owner, Event>* from = m_pCurrentState;
        if (from == nullptr)
            return 0;
        const Transition<Owner, Event>* row = from->FindTransition(event);
        if (row == nullptr)
            return 0;
        State<Owner, Event>* target = row->m_pTarget;
        from->m_pExitAction->Execute(m_pOwner, event);
        row->m_pAction->Execute(m_pOwner, event);
        m_pCurrentState = target;
        target->m_pEntryAction->Execute(m_pOwner, event);
        return 1;
    }

    Owner* m_pOwner;
    State<Owner, Event>* m_pInitialState;
    State<Owner, Event>* m_pCurrentState;
    int m_nRunning;
};
