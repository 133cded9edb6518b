// Inside the Windows platform and its tests only: the seam through which the
// datagram calls reach recvfrom, so that a test can play the errors that
// wine never reports (WSAECONNRESET after an ICMP port-unreachable).
#pragma once

#include <winsock2.h>

namespace platform
{

typedef int (*ReceiveFromFunction)(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromLen);

// Installs fn in the place of recvfrom (null restores recvfrom). Test set-up only.
void SetReceiveFromForTest(ReceiveFromFunction fn);

} // namespace platform
