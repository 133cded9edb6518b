// CSignalHandler owns a persistent signal event that breaks its base's loop
// each time the signal arrives. Client thread only: made, fired and destroyed
// on the thread that runs its base (checked, see CKwEvent).
#pragma once

#include "events/KwEvent.h"

class CSignalHandler final : public CKwEvent
{
public:
    // Watches signal signum on base (EV_SIGNAL | EV_PERSIST); base is not owned.
    CSignalHandler(event_base* base, int signum);
    ~CSignalHandler() = default;

    // Logs "End event loop due to signal!" and breaks the running loop.
    void OnEvent(evutil_socket_t fd, short what) override;

private:
    event_base* m_pBase;
};
