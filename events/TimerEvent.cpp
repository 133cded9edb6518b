/*
 * Passes a libevent time-out on to a plain function pointer; descriptor -1 makes the event a pure
 * timer, and without EV_PERSIST it fires at most once.
 */
#include "events/TimerEvent.h"

#include "support/DebugLog.h"

CTimerEvent::CTimerEvent(event_base* base, const timeval* interval, TimerCallback callback, void* arg,
                         bool persistent)
    : CKwEvent(base, interval, -1, persistent ? (EV_TIMEOUT | EV_PERSIST) : EV_TIMEOUT, "CTimerEvent"),
      m_pfnCallback(callback), m_pArg(arg)
{
    if (interval == nullptr)
        DebugLog("Time specification for time event is NULL, so there will be no timer\n");
}

void CTimerEvent::OnEvent(evutil_socket_t, short)
{
    if (m_pfnCallback != nullptr)
        m_pfnCallback(m_pArg);
}
