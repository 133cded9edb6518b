// CUDPEvent owns a UDP socket bound to 0.0.0.0:port and its persistent read
// event; subclasses read the socket in OnEvent. Client thread only: made,
// fired and destroyed on the thread that runs its base (checked, see CKwEvent).
#pragma once

#include "events/KwEvent.h"
#include "platform/PlatformSocket.h"

// Creates an IPv4 UDP socket with SO_REUSEADDR bound to 0.0.0.0:port (0: any
// free port). The descriptor, or -1 after a perror-style line on standard
// error ("socket()", "setsockopt()" or "bind()").
platform::SocketHandle CreateUDPSocket(unsigned short port);

class CUDPEvent : public CKwEvent
{
public:
    // Binds the socket with CreateUDPSocket and watches it for reading
    // (EV_READ | EV_PERSIST). When the socket cannot be made the descriptor
    // is invalid and the object never fires. className as for CKwEvent.
    CUDPEvent(event_base* base, unsigned short port, const char* className = "CUDPEvent");
    ~CUDPEvent() = default;

    void OnEvent(evutil_socket_t fd, short what) override;
};
