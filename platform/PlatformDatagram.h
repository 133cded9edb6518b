// Datagram sends and receives on an IPv4 UDP socket, none of which ever
// waits. Any thread may call these functions on a socket it uses.
#pragma once

#include "platform/PlatformSocket.h"

#include <cstddef>

namespace platform
{

// Sends len bytes of data as one datagram to `to` without waiting for room in
// the send buffer. The number of bytes sent, or -1.
long SendDatagramTo(SocketHandle fd, const void* data, size_t len, const SocketAddress& to);

// Takes the next queued datagram off fd (or, with bPeek, copies it and leaves
// it queued) without waiting: at most cap bytes go to buf and the sender to
// *pFrom (zeroed first; pFrom may be null).
// Returns:
// - the datagram's full length, exact also when it is greater than cap: the
//   caller sizes its buffer by it, so a peek that reports only that the
//   datagram was cut (WSAEMSGSIZE) must learn the length otherwise, e.g. by
//   peeking again into a buffer of 65,535 bytes, the largest UDP datagram
//   (without bPeek the exact length of a cut datagram is not needed: any
//   value greater than cap will do, the datagram being gone);
// - 0 for an empty datagram;
// - -1 when no datagram could be read: nothing queued, or an error queued on
//   the socket (an ICMP report such as port unreachable), which the call
//   clears together with the socket's error queue so that it does not fire
//   again. Nothing is taken off then.
// The call allocates nothing, whatever the datagram's length.
long ReceiveDatagram(SocketHandle fd, void* buf, size_t cap, SocketAddress* pFrom, bool bPeek);

} // namespace platform
