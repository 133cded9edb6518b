// Windows TCP client sockets with Windows Sockets 2.2: socket, connect,
// send, recv, select, closesocket. The socket library is started once per
// process on the first connect and never stopped (host threads of the
// process may hold sockets until it ends). The send and receive time-outs
// are SO_SNDTIMEO and SO_RCVTIMEO in DWORD milliseconds; connect ignores
// them, so it runs non-blocking and is waited for with select.
#include "platform/PlatformStream.h"
#include "platform/PlatformTextWin.h"

#include <climits>
#include <cstring>

// Winsock first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// Then windows.h, and after it the interfaces that build on it.
#include <windows.h>

namespace platform
{

namespace
{

SOCKET Sock(SocketHandle fd)
{
    return static_cast<SOCKET>(fd);
}

// The largest part handed to one send or recv (they take an int length).
const size_t kMaxPart = static_cast<size_t>(INT_MAX);

INIT_ONCE g_socketLibraryOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK StartSocketLibraryOnce(PINIT_ONCE, PVOID, PVOID*)
{
    return StartSocketLibrary() ? TRUE : FALSE;
}

// True once Windows Sockets is started for the process; a failed start is
// tried again by the next caller.
bool SocketLibraryStarted()
{
    return InitOnceExecuteOnce(&g_socketLibraryOnce, StartSocketLibraryOnce, nullptr, nullptr) != FALSE;
}

bool ResolveIPv4(const char* host, in_addr* address)
{
    if (inet_pton(AF_INET, host, address) == 1)
        return true;
    // A URL's host in UTF-8, as every text above the platform.
    std::wstring wideHost;
    if (!Utf8ToWide(host, wideHost))
        return false;
    ADDRINFOW hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* found = nullptr;
    if (GetAddrInfoW(wideHost.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    FreeAddrInfoW(found);
    return true;
}

StreamStatus StatusOfError(int error)
{
    switch (error)
    {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAETIMEDOUT:
        return kStreamTimedOut;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
        return kStreamClosed;
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
        return kStreamRefused;
    default:
        return kStreamFailed;
    }
}

bool SetBlocking(SOCKET s, bool blocking)
{
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

// Waits for a non-blocking connect to end: writable means connected, an
// exception means it failed (the reason is the socket's SO_ERROR).
StreamStatus WaitForConnect(SOCKET s, unsigned timeoutMs)
{
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv;
    tv.tv_sec = static_cast<long>(timeoutMs / 1000);
    tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
    // The first argument is ignored by Windows.
    int n = ::select(0, nullptr, &writable, &failed, timeoutMs != 0 ? &tv : nullptr);
    if (n == 0)
        return kStreamTimedOut;
    if (n < 0)
        return kStreamFailed;
    int error = 0;
    int len = sizeof(error);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
        return kStreamFailed;
    if (error != 0)
        return StatusOfError(error);
    return FD_ISSET(s, &writable) ? kStreamOk : kStreamFailed;
}

// Closes a socket being set up unless it is handed out.
class CClosesUnlessReleased
{
public:
    explicit CClosesUnlessReleased(SOCKET s) : m_hSocket(s) {}
    ~CClosesUnlessReleased() { StreamClose(static_cast<SocketHandle>(m_hSocket)); }
    CClosesUnlessReleased(const CClosesUnlessReleased&) = delete;
    CClosesUnlessReleased& operator=(const CClosesUnlessReleased&) = delete;
    SOCKET Release()
    {
        SOCKET s = m_hSocket;
        m_hSocket = INVALID_SOCKET;
        return s;
    }

private:
    SOCKET m_hSocket;
};

} // namespace

SocketHandle StreamConnect(const char* host, unsigned short port, unsigned timeoutMs, StreamStatus* status)
{
    StreamStatus ignored;
    if (status == nullptr)
        status = &ignored;
    *status = kStreamFailed;
    if (host == nullptr || !SocketLibraryStarted())
        return kInvalidSocket;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!ResolveIPv4(host, &addr.sin_addr))
        return kInvalidSocket;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return kInvalidSocket;
    CClosesUnlessReleased owner(s);
    // Not inherited by programs the host starts.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // No part of a request waits for the server's delayed acknowledgement
    // of an earlier part.
    SetStreamNoDelay(static_cast<SocketHandle>(s));
    if (timeoutMs != 0)
    {
        DWORD ms = timeoutMs;
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
    }
    if (!SetBlocking(s, false))
        return kInvalidSocket;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
        *status = kStreamOk;
    else if (WSAGetLastError() == WSAEWOULDBLOCK)
        *status = WaitForConnect(s, timeoutMs);
    else
        *status = StatusOfError(WSAGetLastError());
    if (*status == kStreamOk && !SetBlocking(s, true))
        *status = kStreamFailed;
    if (*status != kStreamOk)
        return kInvalidSocket;
    return static_cast<SocketHandle>(owner.Release());
}

StreamStatus StreamSendAll(SocketHandle fd, const char* data, size_t length)
{
    // Windows raises no signal for a closed connection: flags 0.
    while (length > 0)
    {
        const int part = static_cast<int>(length < kMaxPart ? length : kMaxPart);
        int n = ::send(Sock(fd), data, part, 0);
        if (n == SOCKET_ERROR)
            return StatusOfError(WSAGetLastError());
        data += n;
        length -= static_cast<size_t>(n);
    }
    return kStreamOk;
}

StreamStatus StreamReceive(SocketHandle fd, char* buffer, size_t capacity, size_t* received)
{
    *received = 0;
    const int part = static_cast<int>(capacity < kMaxPart ? capacity : kMaxPart);
    int n = ::recv(Sock(fd), buffer, part, 0);
    if (n > 0)
    {
        *received = static_cast<size_t>(n);
        return kStreamOk;
    }
    if (n == 0)
        return kStreamClosed;
    return StatusOfError(WSAGetLastError());
}

bool StreamIsQuiet(SocketHandle fd)
{
    if (fd == kInvalidSocket)
        return false;
    // Windows has no per-call flag for a receive that does not wait: select
    // tells without waiting whether a receive would return at once.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Sock(fd), &readable);
    timeval none;
    none.tv_sec = 0;
    none.tv_usec = 0;
    // Readable is a stale byte, the peer's close or its reset alike: none of
    // them is quiet, so there is nothing left to peek at. An error (not a
    // socket) is not quiet either.
    return ::select(0, &readable, nullptr, nullptr, &none) == 0;
}

void StreamClose(SocketHandle fd)
{
    if (fd == kInvalidSocket)
        return;
    int saved = WSAGetLastError();
    ::closesocket(Sock(fd));
    WSASetLastError(saved);
}

bool SetStreamNoDelay(SocketHandle fd)
{
    BOOL on = TRUE;
    return ::setsockopt(Sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on)) ==
           0;
}

bool StreamIsNoDelay(SocketHandle fd)
{
    // A BOOL; zeroed first, since a shorter answer fills only its first bytes.
    BOOL on = FALSE;
    int len = sizeof(on);
    return ::getsockopt(Sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), &len) == 0 &&
           on != FALSE;
}

} // namespace platform
