// CEasyTimerHolder owns a table of keyed software timers (CEasyTimer) and the
// one-second CTimerEvent that ticks them. Client thread only: every call,
// every tick and the destruction on the thread that made it (checked in test
// builds, see support/ThreadChecker.h); callbacks run inside the tick and may
// add and cancel timers freely.
#pragma once

#include "events/EasyTimer.h"
#include "events/TimerEvent.h"
#include "support/ThreadChecker.h"

#include <cstdint>
#include <list>
#include <memory>

class CEasyTimerHolder
{
public:
    // With a null base there is no tick timer and nothing fires unless
    // OnTimerTick is called by hand.
    explicit CEasyTimerHolder(event_base* base) : CEasyTimerHolder(base, "CEasyTimerHolder") {}
    // Deletes every pending and active entry without calling it, then the tick timer.
    ~CEasyTimerHolder();

    CEasyTimerHolder(const CEasyTimerHolder&) = delete;
    CEasyTimerHolder& operator=(const CEasyTimerHolder&) = delete;

    // Adds an entry that fires every interval ticks (once when oneShot) from
    // the next tick on. Returns its handle, or null when it cannot be made.
    CEasyTimer* AddTimer(unsigned interval, TimerCallback callback, void* arg, bool oneShot);

    // Cancels the entry *pHandle names at the next tick and sets *pHandle to
    // null. A null pHandle or *pHandle does nothing.
    void CancelTimer(CEasyTimer** pHandle);

    // One tick of the table: activates the entries added and deletes the
    // entries cancelled since the last tick, then ticks every active entry.
    // holder is the CEasyTimerHolder; null does nothing.
    static void OnTimerTick(void* holder);

    // Ticks since construction: the table's own clock in seconds, by which
    // its owner tells how long ago something happened or when a timer is due.
    uint32_t GetTicks() const { return m_nTicks; }

protected:
    // className names the class of the object in the message of a call from
    // another thread; subclasses check their own entry points with m_threadChecker.
    CEasyTimerHolder(event_base* base, const char* className);

    CThreadChecker m_threadChecker;

private:
    void Tick();

    std::unique_ptr<CTimerEvent> m_pTickTimer;
    std::list<std::unique_ptr<CEasyTimer>> m_lstAdding;
    std::list<CEasyTimer*> m_lstCancelling;
    std::list<std::unique_ptr<CEasyTimer>> m_lstTimers;
    uint32_t m_nTicks = 0;
};
