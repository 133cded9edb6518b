// CTimerEvent owns a libevent timer that calls a plain callback each time it
// fires (once, or every interval when persistent). Client thread only: made,
// fired and destroyed on the thread that runs its base (checked, see CKwEvent).
#pragma once

#include "events/KwEvent.h"

class CTimerEvent final : public CKwEvent
{
public:
    // interval is read during construction only; null makes a timer that
    // never fires (logged). callback may be null; arg is not owned.
    CTimerEvent(event_base* base, const timeval* interval, TimerCallback callback, void* arg,
                bool persistent);
    ~CTimerEvent() = default;

    // Calls the callback with its argument; the fired flags are ignored.
    void OnEvent(evutil_socket_t fd, short what) override;

private:
    TimerCallback m_pfnCallback;
    void* m_pArg;
};
