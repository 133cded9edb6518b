// Linux TCP client sockets with socket(2), connect(2), send(2) and recv(2);
// the time-outs are the descriptor's SO_SNDTIMEO and SO_RCVTIMEO, which Linux
// also applies to a blocking connect.
#include "platform/PlatformStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace platform
{

namespace
{

int Fd(SocketHandle fd)
{
    return static_cast<int>(fd);
}

bool ResolveIPv4(const char* host, in_addr* address)
{
    if (inet_pton(AF_INET, host, address) == 1)
        return true;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

StreamStatus StatusOfError(int error)
{
    switch (error)
    {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case ETIMEDOUT:
        return kStreamTimedOut;
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
        return kStreamClosed;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
        return kStreamRefused;
    default:
        return kStreamFailed;
    }
}

long long MonotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// A connect interrupted by a signal goes on in the background: wait for it,
// for what is left of the time-out counted from startMs (the start of the
// connect), so that signals arriving all the time do not lengthen the wait.
StreamStatus FinishInterruptedConnect(int fd, unsigned timeoutMs, long long startMs)
{
    pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    int n;
    for (;;)
    {
        int waitMs = -1;
        if (timeoutMs != 0)
        {
            long long left = startMs + timeoutMs - MonotonicMs();
            waitMs = left > 0 ? static_cast<int>(left) : 0;
        }
        n = ::poll(&p, 1, waitMs);
        if (n >= 0 || errno != EINTR)
            break;
    }
    if (n == 0)
        return kStreamTimedOut;
    int error = 0;
    socklen_t len = sizeof(error);
    if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return kStreamFailed;
    return error == 0 ? kStreamOk : StatusOfError(error);
}

// Closes a descriptor being set up unless it is handed out: also when the
// thread is cancelled inside connect and unwinds.
class CClosesUnlessReleased
{
public:
    explicit CClosesUnlessReleased(int fd) : m_nFd(fd) {}
    ~CClosesUnlessReleased() { StreamClose(m_nFd); }
    int Release()
    {
        int fd = m_nFd;
        m_nFd = -1;
        return fd;
    }

private:
    int m_nFd;
};

// The descriptor's time-out starts again with every call, so a wait that
// signals keep interrupting would never time out. This holds the time of
// the first call; after an interruption the wait goes on only for what is
// left, and the descriptor gets its own time-out back at the end.
class CWaitAfterSignals
{
public:
    CWaitAfterSignals(int fd, int option) : m_nFd(fd), m_nOption(option), m_bShortened(false)
    {
        clock_gettime(CLOCK_MONOTONIC, &m_start);
    }
    ~CWaitAfterSignals()
    {
        if (m_bShortened)
            ::setsockopt(m_nFd, SOL_SOCKET, m_nOption, &m_original, sizeof(m_original));
    }
    CWaitAfterSignals(const CWaitAfterSignals&) = delete;
    CWaitAfterSignals& operator=(const CWaitAfterSignals&) = delete;

    // After EINTR: false when the time-out has run out, otherwise the
    // descriptor's time-out is set to what is left of it.
    bool GoOn()
    {
        if (!m_bShortened)
        {
            socklen_t len = sizeof(m_original);
            if (::getsockopt(m_nFd, SOL_SOCKET, m_nOption, &m_original, &len) != 0 ||
                (m_original.tv_sec == 0 && m_original.tv_usec == 0))
                return true; // no time-out: wait on
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long usedUs = (now.tv_sec - m_start.tv_sec) * 1000000LL + (now.tv_nsec - m_start.tv_nsec) / 1000;
        long long leftUs = m_original.tv_sec * 1000000LL + m_original.tv_usec - usedUs;
        if (leftUs <= 0)
            return false;
        timeval left;
        left.tv_sec = static_cast<time_t>(leftUs / 1000000);
        left.tv_usec = static_cast<suseconds_t>(leftUs % 1000000);
        ::setsockopt(m_nFd, SOL_SOCKET, m_nOption, &left, sizeof(left));
        m_bShortened = true;
        return true;
    }

private:
    int m_nFd;
    int m_nOption;
    bool m_bShortened;
    timespec m_start;
    timeval m_original;
};

} // namespace

SocketHandle StreamConnect(const char* host, unsigned short port, unsigned timeoutMs, StreamStatus* status)
{
    StreamStatus ignored;
    if (status == nullptr)
        status = &ignored;
    *status = kStreamFailed;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (host == nullptr || !ResolveIPv4(host, &addr.sin_addr))
        return kInvalidSocket;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kInvalidSocket;
    CClosesUnlessReleased owner(fd);
    // No part of a request waits for the server's delayed acknowledgement
    // of an earlier part.
    SetStreamNoDelay(fd);
    if (timeoutMs != 0)
    {
        timeval tv;
        tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    const long long startMs = MonotonicMs();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
        *status = kStreamOk;
    else if (errno == EINTR)
        *status = FinishInterruptedConnect(fd, timeoutMs, startMs);
    else
        *status = StatusOfError(errno);
    if (*status != kStreamOk)
        return kInvalidSocket;
    return static_cast<SocketHandle>(owner.Release());
}

StreamStatus StreamSendAll(SocketHandle socket, const char* data, size_t length)
{
    const int fd = Fd(socket);
    CWaitAfterSignals wait(fd, SO_SNDTIMEO);
    while (length > 0)
    {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                if (!wait.GoOn())
                    return kStreamTimedOut;
                continue;
            }
            return StatusOfError(errno);
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return kStreamOk;
}

StreamStatus StreamReceive(SocketHandle socket, char* buffer, size_t capacity, size_t* received)
{
    const int fd = Fd(socket);
    *received = 0;
    CWaitAfterSignals wait(fd, SO_RCVTIMEO);
    for (;;)
    {
        ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n > 0)
        {
            *received = static_cast<size_t>(n);
            return kStreamOk;
        }
        if (n == 0)
            return kStreamClosed;
        if (errno != EINTR)
            return StatusOfError(errno);
        if (!wait.GoOn())
            return kStreamTimedOut;
    }
}

bool StreamIsQuiet(SocketHandle socket)
{
    const int fd = Fd(socket);
    char byte;
    ssize_t n;
    do
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void StreamClose(SocketHandle fd)
{
    if (fd < 0)
        return;
    int saved = errno;
    ::close(Fd(fd));
    errno = saved;
}

bool SetStreamNoDelay(SocketHandle fd)
{
    int on = 1;
    return ::setsockopt(Fd(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

bool StreamIsNoDelay(SocketHandle fd)
{
    int on = 0;
    socklen_t len = sizeof(on);
    return ::getsockopt(Fd(fd), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

} // namespace platform
