// Linux datagram calls: MSG_DONTWAIT on every call, MSG_TRUNC for the true
// length of a datagram, MSG_ERRQUEUE to clear queued ICMP reports.
#include "platform/PlatformDatagram.h"

#include <cerrno>
#include <cstring>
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

long SendDatagramTo(int fd, const void* data, size_t len, const sockaddr_in& to)
{
    if (fd < 0)
        return -1;
    ssize_t n;
    do
    {
        n = sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

long ReceiveDatagram(int fd, void* buf, size_t cap, sockaddr_in* pFrom, bool bPeek)
{
    if (pFrom)
        std::memset(pFrom, 0, sizeof(*pFrom));
    if (fd < 0)
        return -1;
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
        *pFrom = from;
    return static_cast<long>(n);
}

} // namespace platform
