#include "events/SignalHandler.h"

#include "support/DebugLog.h"

CSignalHandler::CSignalHandler(event_base* base, int signum)
    : CKwEvent(base, nullptr, signum, EV_SIGNAL | EV_PERSIST, "CSignalHandler"), m_pBase(base)
{
}

void CSignalHandler::OnEvent(evutil_socket_t, short)
{
    DebugLog("End event loop due to signal!\n");
    if (m_pBase != nullptr)
        event_base_loopbreak(m_pBase);
}
