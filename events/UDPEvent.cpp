#include "events/UDPEvent.h"

#include "platform/PlatformSocket.h"
#include "support/DebugLog.h"

int CreateUDPSocket(unsigned short port)
{
    int fd = platform::OpenUDPSocket();
    if (fd < 0)
    {
        platform::PrintSocketError("socket()");
        return -1;
    }
    if (!platform::SetSocketReuseAddress(fd))
    {
        platform::PrintSocketError("setsockopt()");
        platform::CloseSocket(fd);
        return -1;
    }
    if (!platform::BindSocketAnyAddress(fd, port))
    {
        platform::PrintSocketError("bind()");
        platform::CloseSocket(fd);
        return -1;
    }
    // The requested port is logged, so a request for any port logs 0.
    DebugLog("bind() success - [0.0.0.0] [%u]\n", static_cast<unsigned>(port));
    return fd;
}

CUDPEvent::CUDPEvent(event_base* base, unsigned short port)
    : CKwEvent(base, nullptr, CreateUDPSocket(port), EV_READ | EV_PERSIST)
{
}

void CUDPEvent::OnEvent(int, short) {}
