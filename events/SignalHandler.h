// CSignalHandler catches one stop request for the loop of its base: SIGINT
// or SIGTERM (on Windows the console's Ctrl+C or Ctrl+Break, by the same
// numbers), through a process-wide catch that keeps the host's own choice
// for it (platform::CStopSignalCatch, owned). Each request that comes while
// it lives logs "End event loop due to signal!" and breaks the loop; it owns
// a persistent read event on the catch's wake socket. Destroying it ends the
// catch: the host's disposition is back, and a request caught goes on to it
// (the host's handler runs, or the process ends by it as it would without
// the library), so the owner destroys it once its clean end is done. A
// request the host ignores is not caught. Client thread only: made, fired
// and destroyed on the thread that runs its base (checked, see CKwEvent).
#pragma once

#include "events/KwEvent.h"
#include "platform/PlatformSignal.h"

#include <memory>

class CSignalHandler final : public CKwEvent
{
public:
    // Catches signum for base's loop; base is not owned. With a null base
    // the object is inert and catches nothing.
    CSignalHandler(event_base* base, int signum);
    // Ends the catch; a caught request goes on to the host's disposition.
    ~CSignalHandler();

    // Logs "End event loop due to signal!" and breaks the running loop when
    // a request has come.
    void OnEvent(evutil_socket_t fd, short what) override;

    int GetSignal() const { return m_nSignal; }
    // Whether the request is caught for this loop (false when the host
    // ignores it, another loop holds it, or the base is null).
    bool IsCatching() const;
    // Whether a request came while this handler caught it.
    bool Caught() const;

private:
    CSignalHandler(event_base* base, int signum, std::unique_ptr<platform::CStopSignalCatch> catcher);

    event_base* m_pBase; // not owned
    int m_nSignal;
    std::unique_ptr<platform::CStopSignalCatch> m_pCatch; // null for a null base
};
