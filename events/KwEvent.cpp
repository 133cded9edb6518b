/*
 * Ties one libevent event to an object: the constructor registers DispatchEventCallback with the
 * object as its argument, and each firing passes through it to the virtual OnEvent. Teardown frees
 * the event first, then closes a read/write descriptor.
 */
#include "events/KwEvent.h"

#include "platform/PlatformSocket.h"
#include "support/DebugLog.h"

void DispatchEventCallback(evutil_socket_t fd, short what, void* arg)
{
    if (arg == nullptr)
        return;
    CKwEvent* self = static_cast<CKwEvent*>(arg);
    self->m_threadChecker.Check();
    self->OnEvent(fd, what);
}

CKwEvent::CKwEvent(event_base* base, const timeval* timeout, evutil_socket_t fd, short events,
                   const char* className)
    : m_pEvent(nullptr), m_nFd(fd), m_nEvents(events), m_threadChecker(className)
{
    if (base == nullptr)
        return;
    event* ev = event_new(base, m_nFd, m_nEvents, DispatchEventCallback, this);
    if (ev == nullptr)
        return;
    // Kept even if event_add fails below, so HasEvent is true and the destructor still frees it.
    m_pEvent = ev;
    if (event_add(m_pEvent, timeout) == -1)
        DebugLog("event_add() failed\n");
}

CKwEvent::~CKwEvent()
{
    m_threadChecker.Check();
    if (m_pEvent != nullptr)
    {
        // event_free also removes a pending event, so the loop cannot fire it on a closed
        // descriptor.
        event_free(m_pEvent);
        m_pEvent = nullptr;
    }
    // Descriptor 0 is a valid socket on Linux when standard input was closed,
    // so only the invalid value means "no socket".
    if ((m_nEvents & (EV_READ | EV_WRITE)) != 0 &&
        m_nFd != static_cast<evutil_socket_t>(platform::kInvalidSocket))
    {
        platform::CloseSocket(static_cast<platform::SocketHandle>(m_nFd));
        m_nFd = static_cast<evutil_socket_t>(platform::kInvalidSocket);
    }
}

void CKwEvent::FreeEventKeepDescriptor()
{
    m_threadChecker.Check();
    if (m_pEvent != nullptr)
    {
        event_free(m_pEvent);
        m_pEvent = nullptr;
    }
    // The invalid value makes the destructor skip CloseSocket, although m_nEvents keeps its flags.
    m_nFd = static_cast<evutil_socket_t>(platform::kInvalidSocket);
}
