// Windows datagram calls on the non-blocking sockets of PlatformSocketWin.cpp.
// Windows has no MSG_TRUNC: a datagram longer than the buffer fails the
// receive with WSAEMSGSIZE (the buffer holds its first bytes; a peek leaves
// it queued, a read drops it), so a peek learns the full length by peeking
// once more into a buffer that holds any UDP datagram.
#include "platform/PlatformDatagramWin.h"

#include "platform/PlatformDatagram.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

// Winsock first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// Then windows.h, and after it the interfaces that build on it.

namespace platform
{

namespace
{

// More than the largest UDP payload over IPv4 (65507 bytes).
const size_t kLargestDatagram = 65536;

int SystemReceiveFrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromLen)
{
    return ::recvfrom(s, buf, len, flags, from, fromLen);
}

std::atomic<ReceiveFromFunction> g_pfnReceiveFrom{&SystemReceiveFrom};

int ReceiveFrom(SOCKET s, char* buf, size_t cap, int flags, sockaddr_in* from)
{
    int fromLen = sizeof(*from);
    const int len = cap > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(cap);
    return g_pfnReceiveFrom.load()(s, buf, len, flags, reinterpret_cast<sockaddr*>(from), &fromLen);
}

// Clears an error the socket holds, so that it is reported once only.
void ClearSocketError(SOCKET s)
{
    int error = 0;
    int len = sizeof(error);
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
}

bool IsErrorReport(int error)
{
    return error == WSAECONNRESET || error == WSAENETRESET;
}

// After a receive failed with an error report (WSAECONNRESET for an ICMP
// port-unreachable that an earlier send caused, WSAENETRESET for a TTL
// expiry): makes sure the report is gone, so the read event does not fire
// for it again and the datagrams behind it are read. A read takes the report
// off; whether a peek does is not documented, so after a peek the head is
// peeked again and, while it is still a report, read off. Bounded.
void DropErrorReport(SOCKET s, bool bPeek)
{
    ClearSocketError(s);
    if (!bPeek)
        return;
    for (int i = 0; i < 8; ++i)
    {
        char none = 0;
        sockaddr_in from;
        if (ReceiveFrom(s, &none, 0, MSG_PEEK, &from) != SOCKET_ERROR || !IsErrorReport(WSAGetLastError()))
            return;
        ReceiveFrom(s, &none, 0, 0, &from);
        ClearSocketError(s);
    }
}

void CopySender(const sockaddr_in& from, SocketAddress* pFrom)
{
    if (pFrom != nullptr && from.sin_family == AF_INET)
    {
        pFrom->nAddr = from.sin_addr.s_addr;
        pFrom->wPort = from.sin_port;
    }
}

} // namespace

void SetReceiveFromForTest(ReceiveFromFunction fn)
{
    g_pfnReceiveFrom.store(fn != nullptr ? fn : &SystemReceiveFrom);
}

long SendDatagramTo(SocketHandle socket, const void* data, size_t len, const SocketAddress& to)
{
    if (socket == kInvalidSocket || len > static_cast<size_t>(INT_MAX))
        return -1;
    sockaddr_in dest;
    std::memset(&dest, 0, sizeof(dest));
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = to.nAddr;
    dest.sin_port = to.wPort;
    int n = ::sendto(static_cast<SOCKET>(socket), static_cast<const char*>(data), static_cast<int>(len), 0,
                     reinterpret_cast<const sockaddr*>(&dest), sizeof(dest));
    return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

long ReceiveDatagram(SocketHandle socket, void* buf, size_t cap, SocketAddress* pFrom, bool bPeek)
{
    if (pFrom != nullptr)
        *pFrom = SocketAddress();
    if (socket == kInvalidSocket)
        return -1;
    const SOCKET s = static_cast<SOCKET>(socket);
    sockaddr_in from;
    std::memset(&from, 0, sizeof(from));
    // A zero-length buffer is still a valid place for recvfrom to report into.
    char none = 0;
    char* target = cap > 0 ? static_cast<char*>(buf) : &none;
    int n = ReceiveFrom(s, target, cap, bPeek ? MSG_PEEK : 0, &from);
    if (n != SOCKET_ERROR)
    {
        CopySender(from, pFrom);
        return static_cast<long>(n);
    }
    const int error = WSAGetLastError();
    if (error == WSAEMSGSIZE)
    {
        CopySender(from, pFrom);
        if (!bPeek)
            return static_cast<long>(cap) + 1; // dropped by the system; only "longer" is known
        std::vector<char> whole(kLargestDatagram);
        std::memset(&from, 0, sizeof(from));
        n = ReceiveFrom(s, whole.data(), whole.size(), MSG_PEEK, &from);
        if (n == SOCKET_ERROR)
            return static_cast<long>(cap) + 1;
        return static_cast<long>(n);
    }
    if (error != WSAEWOULDBLOCK)
        DropErrorReport(s, bPeek);
    return -1;
}

} // namespace platform
