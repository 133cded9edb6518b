// Raw loopback TCP helpers for local API tests: a client written with plain sockets
// (Winsock or POSIX, through common/TestSocket.h) and bytes, ports held or probed, and
// the listening sockets of the system's TCP tables.
// The test's own thread only; it also runs the server's event loop while it waits.
#pragma once

#include "common/TestSocket.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <event2/event.h>
#include <functional>
#include <string>
#include <vector>

namespace localapi_test
{

// Moves the calling process (single-threaded) into a network of its own with
// the loopback interface up, so that the fixed local API ports belong to this test
// alone. False where that is not allowed (no root, no user namespaces, Windows).
inline bool EnterPrivateLoopbackNetwork()
{
    return TestEnterPrivateLoopbackNetwork();
}

inline sockaddr_in LoopbackAddress(const char* address, unsigned short port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// A socket bound to address:port and listening, or -1 when the port is in use. reuse
// binds it as libevent binds a listener: with SO_REUSEADDR on POSIX; on Windows
// without it, since there it would share a port that another socket listens on.
inline TestSocketFd ListenOn(const char* address, unsigned short port, bool reuse = false)
{
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_STREAM);
    if (fd < 0)
        return -1;
    if (reuse)
        TestReuseAddress(fd);
    if (!TestBind(fd, LoopbackAddress(address, port)) || !TestListen(fd, 8))
    {
        TestCloseSocket(fd);
        return -1;
    }
    return fd;
}

// Whether a listener could be bound on 127.0.0.1:port right now (as the server binds it).
inline bool PortIsFree(unsigned short port)
{
    TestSocketFd fd = ListenOn("127.0.0.1", port, true);
    if (fd < 0)
        return false;
    TestCloseSocket(fd);
    return true;
}

// A port of 127.0.0.1 that the system reports free.
inline unsigned short FreeLoopbackPort()
{
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_STREAM);
    unsigned short port = 0;
    if (TestBind(fd, LoopbackAddress("127.0.0.1", 0)))
        port = LocalPortOf(fd);
    TestCloseSocket(fd);
    return port;
}

// A connected TCP socket to address:port, or -1 (refused).
inline TestSocketFd ConnectTo(const char* address, unsigned short port)
{
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_STREAM);
    if (fd < 0 || !TestConnect(fd, LoopbackAddress(address, port)))
    {
        TestCloseSocket(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(TestSocketFd fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        long n = TestSend(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Runs the loop and reads from fd until the peer closes, the bytes read so far are
// complete (when a test is given) or the time is up; the bytes read. A receive comes
// only after the socket showed readable, so it never waits.
inline std::string PumpUntilClosed(event_base* base, TestSocketFd fd, std::chrono::milliseconds limit,
                                   const std::function<bool(const std::string&)>& complete = nullptr)
{
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        event_base_loop(base, EVLOOP_NONBLOCK);
        if (!WaitReadable(fd, 5))
            continue;
        char buf[4096];
        long n = TestRecv(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        received.append(buf, static_cast<size_t>(n));
        if (complete && complete(received))
            break;
    }
    return received;
}

// One exchange on a new connection: sends the bytes, returns all bytes of the answer.
inline std::string Exchange(event_base* base, unsigned short port, const std::string& request)
{
    TestSocketFd fd = ConnectTo("127.0.0.1", port);
    if (fd < 0)
        return "<connect failed>";
    std::string answer = SendAll(fd, request) ? PumpUntilClosed(base, fd, std::chrono::seconds(5)) : "";
    TestCloseSocket(fd);
    return answer;
}

// An HTTP/1.1 GET of the target that asks the server to close afterwards.
inline std::string Get(const std::string& target, const std::string& method = "GET")
{
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

struct CRawReply
{
    std::string strStatusLine;
    std::string strHeaders;
    std::string strBody;
};

inline CRawReply SplitReply(const std::string& raw)
{
    CRawReply reply;
    size_t lineEnd = raw.find("\r\n");
    size_t headEnd = raw.find("\r\n\r\n");
    if (lineEnd == std::string::npos || headEnd == std::string::npos)
    {
        reply.strStatusLine = raw;
        return reply;
    }
    reply.strStatusLine = raw.substr(0, lineEnd);
    reply.strHeaders = raw.substr(lineEnd + 2, headEnd - lineEnd - 2);
    reply.strBody = raw.substr(headEnd + 4);
    return reply;
}

// The local addresses (as Linux's /proc/net/tcp writes them: the address's bytes as a
// host-order hex number, "0100007F" for 127.0.0.1) of every TCP listener on the port,
// IPv4 and IPv6. On Windows from the system's TCP tables.
inline std::vector<std::string> ListenerAddresses(unsigned short port)
{
    return TestListenerAddresses(port);
}

} // namespace localapi_test
