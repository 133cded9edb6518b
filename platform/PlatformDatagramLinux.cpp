// Linux datagram calls: MSG_DONTWAIT on every call, MSG_TRUNC for the true
// length of a datagram, MSG_ERRQUEUE to clear queued ICMP reports.
#include "platform/PlatformDatagram.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace platform
{

namespace
{

// Reads and discards what the kernel queued on the socket's error queue
// (only sockets with IP_RECVERR have one). Bounded: the queue is finite, and
// the loop stops at the first empty read.
void DrainErrorQueue(int fd)
{
    for (int i = 0; i < 64; ++i)
    {
        char data[64];
        char control[512];
        iovec iov{data, sizeof(data)};
        msghdr hdr{};
        hdr.msg_iov = &iov;
        hdr.msg_iovlen = 1;
        hdr.msg_control = control;
        hdr.msg_controllen = sizeof(control);
        if (recvmsg(fd, &hdr, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return;
    }
}

} // namespace

long SendDatagramTo(SocketHandle socket, const void* data, size_t len, const SocketAddress& to)
{
    if (socket < 0)
        return -1;
    const int fd = static_cast<int>(socket);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = to.nAddr;
    dest.sin_port = to.wPort;
    ssize_t n;
    do
    {
        n = sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dest), sizeof(dest));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

long ReceiveDatagram(SocketHandle socket, void* buf, size_t cap, SocketAddress* pFrom, bool bPeek)
{
    if (pFrom)
        *pFrom = SocketAddress();
    if (socket < 0)
        return -1;
    const int fd = static_cast<int>(socket);
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    int flags = MSG_DONTWAIT | MSG_TRUNC | (bPeek ? MSG_PEEK : 0);
    ssize_t n;
    do
    {
        fromLen = sizeof(from);
        n = recvfrom(fd, buf, cap, flags, reinterpret_cast<sockaddr*>(&from), &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
    {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            DrainErrorQueue(fd);
        return -1;
    }
    if (pFrom && fromLen >= sizeof(sockaddr_in) && from.sin_family == AF_INET)
    {
        pFrom->nAddr = from.sin_addr.s_addr;
        pFrom->wPort = from.sin_port;
    }
    return static_cast<long>(n);
}

} // namespace platform
