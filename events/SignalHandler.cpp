/*
 * Turns a caught stop request into the end of one libevent loop. The state of the catch decides
 * whether the base part gets the real base and wake socket or a null base and the invalid socket.
 * When the wake socket becomes readable, OnEvent takes the wake from the catch and breaks the
 * loop. The catch owns that socket, so it has to exist before the event is set up and outlive it
 * at destruction.
 */
#include "events/SignalHandler.h"

#include "support/DebugLog.h"

namespace
{

bool IsCatching(const platform::CStopSignalCatch* catcher)
{
    return catcher != nullptr && catcher->State() == platform::EStopSignalCatch::kCatching;
}

} // namespace

// Members are initialised only after the base class, so the delegation carries the catch as a
// parameter until m_pCatch takes it over.
CSignalHandler::CSignalHandler(event_base* base, int signum)
    : CSignalHandler(base, signum,
                     std::unique_ptr<platform::CStopSignalCatch>(
                         base != nullptr ? new platform::CStopSignalCatch(signum) : nullptr))
{
}

// The catch is made before the base part, which watches its wake socket.
CSignalHandler::CSignalHandler(event_base* base, int signum,
                               std::unique_ptr<platform::CStopSignalCatch> catcher)
    : CKwEvent(::IsCatching(catcher.get()) ? base : nullptr, nullptr,
               ::IsCatching(catcher.get()) ? static_cast<evutil_socket_t>(catcher->WakeSocket())
                                           : static_cast<evutil_socket_t>(platform::kInvalidSocket),
               EV_READ | EV_PERSIST, "CSignalHandler"),
      m_pBase(base), m_nSignal(signum), m_pCatch(std::move(catcher))
{
    if (m_pCatch == nullptr)
        return;
    // In every state but kCatching the base part was given a null base, so only the reason is left
    // to log.
    switch (m_pCatch->State())
    {
    case platform::EStopSignalCatch::kCatching:
        break;
    case platform::EStopSignalCatch::kIgnoredByHost:
        DebugLog("Signal %d is ignored by this process; it does not end the event loop\n", signum);
        break;
    case platform::EStopSignalCatch::kHeldByAnother:
        DebugLog("Signal %d is caught for another event loop; it does not end this one\n", signum);
        break;
    case platform::EStopSignalCatch::kFailed:
        DebugLog("Signal %d cannot be caught; it does not end the event loop\n", signum);
        break;
    }
}

CSignalHandler::~CSignalHandler()
{
    // The wake socket is the catch's: the event goes first, then the catch
    // (which hands a caught request on), then the base part, which has
    // nothing left to close.
    FreeEventKeepDescriptor();
    m_pCatch.reset();
}

void CSignalHandler::OnEvent(evutil_socket_t, short)
{
    // A readable socket alone does not end the loop; the catch must confirm a wake.
    if (m_pCatch == nullptr || !m_pCatch->TakeWake())
        return;
    DebugLog("End event loop due to signal!\n");
    if (m_pBase != nullptr)
        event_base_loopbreak(m_pBase);
}

bool CSignalHandler::IsCatching() const
{
    return ::IsCatching(m_pCatch.get());
}

bool CSignalHandler::Caught() const
{
    return m_pCatch != nullptr && m_pCatch->Caught();
}
