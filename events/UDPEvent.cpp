/*
 * Opens, configures and binds a UDP socket, then hands it to the base event for persistent
 * reading; a step that fails after the opening closes the socket again, so no descriptor leaks.
 */
#include "events/UDPEvent.h"

#include "platform/PlatformSocket.h"
#include "support/DebugLog.h"

platform::SocketHandle CreateUDPSocket(unsigned short port)
{
    platform::SocketHandle fd = platform::OpenUDPSocket();
    if (fd == platform::kInvalidSocket)
    {
        platform::PrintSocketError("socket()");
        return platform::kInvalidSocket;
    }
    // Address reuse has to be set before the bind, which is where it takes effect.
    if (!platform::SetSocketReuseAddress(fd))
    {
        // Printed before the close, which could replace the pending socket error.
        platform::PrintSocketError("setsockopt()");
        platform::CloseSocket(fd);
        return platform::kInvalidSocket;
    }
    if (!platform::BindSocketAnyAddress(fd, port))
    {
        platform::PrintSocketError("bind()");
        platform::CloseSocket(fd);
        return platform::kInvalidSocket;
    }
    // The requested port is logged, so a request for any port logs 0.
    DebugLog("bind() success - [0.0.0.0] [%u]\n", static_cast<unsigned>(port));
    return fd;
}

CUDPEvent::CUDPEvent(event_base* base, unsigned short port, const char* className)
    : CKwEvent(base, nullptr, static_cast<evutil_socket_t>(CreateUDPSocket(port)), EV_READ | EV_PERSIST,
               className)
{
}

void CUDPEvent::OnEvent(evutil_socket_t, short) {}
