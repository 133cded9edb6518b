// The few socket calls the tests' own peers make, in one form for Winsock and
// for POSIX sockets, so that the peers read the same on both systems. A
// socket is held as an intptr_t, -1 when there is none (INVALID_SOCKET is
// ~0 and so -1 too). Header-only; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using TestSocketFd = intptr_t;

#ifdef _WIN32
// Winsock is started once for the test program, before any peer is made.
struct CTestWinsockStart
{
    CTestWinsockStart()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
inline CTestWinsockStart g_testWinsockStart;
#endif

// A new socket; on POSIX closed on exec, so that programs a test starts do
// not hold the test's peers open.
inline TestSocketFd TestOpenSocket(int family, int type, int protocol = 0)
{
#ifdef _WIN32
    SOCKET s = socket(family, type, protocol);
    return s == INVALID_SOCKET ? -1 : static_cast<TestSocketFd>(s);
#else
    return static_cast<TestSocketFd>(socket(family, type | SOCK_CLOEXEC, protocol));
#endif
}

inline void TestCloseSocket(TestSocketFd fd)
{
    if (fd < 0)
        return;
#ifdef _WIN32
    closesocket(static_cast<SOCKET>(fd));
#else
    close(static_cast<int>(fd));
#endif
}

// Waits at most timeoutMs for fd to become readable (an error counts).
inline bool WaitReadable(TestSocketFd fd, int timeoutMs)
{
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
    return WSAPoll(&p, 1, timeoutMs) == 1;
#else
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
#endif
}

// Waits at most timeoutMs until one of fds is readable (an error or the
// peer's close counts); (*ready)[i] tells which. False when none is.
inline bool WaitAnyReadable(const std::vector<TestSocketFd>& fds, int timeoutMs, std::vector<bool>* ready)
{
    ready->assign(fds.size(), false);
#ifdef _WIN32
    std::vector<WSAPOLLFD> p;
    for (TestSocketFd fd : fds)
        p.push_back(WSAPOLLFD{static_cast<SOCKET>(fd), POLLRDNORM, 0});
    if (WSAPoll(p.data(), static_cast<ULONG>(p.size()), timeoutMs) <= 0)
        return false;
    const short any = POLLRDNORM | POLLHUP | POLLERR;
#else
    std::vector<pollfd> p;
    for (TestSocketFd fd : fds)
        p.push_back(pollfd{static_cast<int>(fd), POLLIN, 0});
    if (poll(p.data(), p.size(), timeoutMs) <= 0)
        return false;
    const short any = POLLIN | POLLHUP | POLLERR;
#endif
    for (size_t i = 0; i < p.size(); ++i)
        (*ready)[i] = (p[i].revents & any) != 0;
    return true;
}

// The local port of a bound socket, host byte order (0 when unknown).
inline uint16_t LocalPortOf(TestSocketFd fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
#ifdef _WIN32
    if (getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0)
#else
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0)
#endif
        return 0;
    return ntohs(a.sin_port);
}

inline bool TestBind(TestSocketFd fd, const sockaddr_in& a)
{
#ifdef _WIN32
    return bind(static_cast<SOCKET>(fd), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
#else
    return bind(static_cast<int>(fd), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
#endif
}

// Sends len bytes as one datagram to `to`; the count sent or -1.
inline long TestSendTo(TestSocketFd fd, const void* data, size_t len, const sockaddr_in& to)
{
#ifdef _WIN32
    return sendto(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(len), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
#else
    return sendto(static_cast<int>(fd), data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
#endif
}

// One receive that never blocks: the count received, or -1 when nothing is
// queued (or on error).
inline long TestRecvNow(TestSocketFd fd, void* buf, size_t len)
{
#ifdef _WIN32
    if (!WaitReadable(fd, 0))
        return -1;
    return recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(len), 0);
#else
    return recv(static_cast<int>(fd), buf, len, MSG_DONTWAIT);
#endif
}

// One receive that waits until a datagram is there; its sender in `from`.
inline long TestRecvFrom(TestSocketFd fd, void* buf, size_t len, sockaddr_in& from)
{
    socklen_t fromLen = sizeof(from);
#ifdef _WIN32
    return recvfrom(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(len), 0,
                    reinterpret_cast<sockaddr*>(&from), &fromLen);
#else
    return recvfrom(static_cast<int>(fd), buf, len, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
#endif
}

// Whether fd is still an open socket (on POSIX: any open descriptor).
inline bool TestSocketIsOpen(TestSocketFd fd)
{
#ifdef _WIN32
    int type = 0;
    int len = sizeof(type);
    return getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) ==
           0;
#else
    return fcntl(static_cast<int>(fd), F_GETFD) != -1 || errno != EBADF;
#endif
}

// A listening TCP socket on 127.0.0.1 and an ephemeral port, or the given
// one; -1 on failure. A server restarted on its port gets it back while the
// old connections wait out their TIME_WAIT: on POSIX through SO_REUSEADDR
// (which Linux asks of the old socket as well as of the new one); Windows
// lets it anyway, and its SO_REUSEADDR would share a port with a live
// listener.
inline TestSocketFd TestListenLoopback(int backlog = 128, uint16_t port = 0)
{
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
#ifndef _WIN32
    if (fd >= 0)
    {
        int on = 1;
        setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
#endif
    if (fd < 0 || !TestBind(fd, addr))
    {
        TestCloseSocket(fd);
        return -1;
    }
#ifdef _WIN32
    const bool listening = listen(static_cast<SOCKET>(fd), backlog) == 0;
#else
    const bool listening = listen(static_cast<int>(fd), backlog) == 0;
#endif
    if (!listening)
    {
        TestCloseSocket(fd);
        return -1;
    }
    return fd;
}

inline bool TestListen(TestSocketFd fd, int backlog)
{
#ifdef _WIN32
    return listen(static_cast<SOCKET>(fd), backlog) == 0;
#else
    return listen(static_cast<int>(fd), backlog) == 0;
#endif
}

// A blocking connect of a stream socket; true when it is connected.
inline bool TestConnect(TestSocketFd fd, const sockaddr_in& to)
{
#ifdef _WIN32
    return connect(static_cast<SOCKET>(fd), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
#else
    return connect(static_cast<int>(fd), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
#endif
}

inline TestSocketFd TestAccept(TestSocketFd listenFd)
{
#ifdef _WIN32
    SOCKET s = accept(static_cast<SOCKET>(listenFd), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<TestSocketFd>(s);
#else
    return accept4(static_cast<int>(listenFd), nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// One blocking receive on a stream socket; the count, 0 at its end, or -1.
inline long TestRecv(TestSocketFd fd, void* buf, size_t len)
{
#ifdef _WIN32
    return recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(len), 0);
#else
    return recv(static_cast<int>(fd), buf, len, 0);
#endif
}

// One send on a stream socket that never raises SIGPIPE; the count or -1.
inline long TestSend(TestSocketFd fd, const void* data, size_t len)
{
#ifdef _WIN32
    return send(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(len), 0);
#else
    return send(static_cast<int>(fd), data, len, MSG_NOSIGNAL);
#endif
}

// Ends the sending direction of a stream socket.
inline void TestShutdownWrite(TestSocketFd fd)
{
#ifdef _WIN32
    shutdown(static_cast<SOCKET>(fd), SD_SEND);
#else
    shutdown(static_cast<int>(fd), SHUT_WR);
#endif
}
