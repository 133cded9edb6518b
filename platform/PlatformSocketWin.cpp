// Windows UDP socket set-up with Windows Sockets 2.2: WSAStartup, socket,
// setsockopt, bind, closesocket. Every socket is made non-blocking, as
// Windows has no per-call flag to keep one send or receive from waiting, and
// has the report of ICMP port-unreachable as WSAECONNRESET turned off.
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformSocket.h"

#include <cstdio>
#include <cstring>

// Winsock first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// Then windows.h, and after it the interfaces that build on it.
#include <windows.h>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace platform
{

namespace
{

SOCKET Sock(SocketHandle fd)
{
    return static_cast<SOCKET>(fd);
}

} // namespace

uint16_t HostToNetwork16(uint16_t value)
{
    return htons(value);
}

uint16_t NetworkToHost16(uint16_t value)
{
    return ntohs(value);
}

bool StartSocketLibrary()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return false;
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2)
    {
        WSACleanup();
        return false;
    }
    return true;
}

void StopSocketLibrary()
{
    WSACleanup();
}

SocketHandle OpenUDPSocket()
{
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET)
        return kInvalidSocket;
    // Not inherited by programs the host starts.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
    {
        int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return kInvalidSocket;
    }
    // An ICMP port-unreachable for an earlier send would otherwise fail the
    // next receive with WSAECONNRESET. Failure is harmless: the receive path
    // takes that error too (wine, for one, never reports it).
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &returned, nullptr, nullptr);
    WSASetLastError(0);
    return static_cast<SocketHandle>(s);
}

bool SetSocketReuseAddress(SocketHandle fd)
{
    // Windows' SO_REUSEADDR also lets a socket bind a port that a socket
    // without it holds; the callers bind port 0 or ports of their own.
    BOOL on = TRUE;
    return ::setsockopt(Sock(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on)) ==
           0;
}

bool BindSocketAnyAddress(SocketHandle fd, unsigned short port)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    return ::bind(Sock(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

unsigned short SocketLocalPort(SocketHandle fd)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    int len = sizeof(addr);
    if (::getsockname(Sock(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        return 0;
    return ntohs(addr.sin_port);
}

void CloseSocket(SocketHandle fd)
{
    if (fd == kInvalidSocket)
        return;
    int saved = WSAGetLastError();
    ::closesocket(Sock(fd));
    WSASetLastError(saved);
}

void PrintSocketError(const char* what)
{
    const int error = WSAGetLastError();
    std::fprintf(stderr, "%s: %s\n", what ? what : "", ErrorText(error).c_str());
}

} // namespace platform
