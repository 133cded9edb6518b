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
#ifdef _WIN32
// After winsock2.h (TestSocket.h); the TCP tables.
#include <iphlpapi.h>
#else
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#endif

namespace localapi_test
{

// Moves the calling process (single-threaded) into a network namespace of its own with
// the loopback interface up, so that the fixed local API ports belong to this test
// alone. False where that is not allowed (no root, no user namespaces, Windows).
inline bool EnterPrivateLoopbackNetwork()
{
#ifdef _WIN32
    return false;
#else
    static int s_nState = -1; // -1 not tried, 0 refused, 1 entered
    if (s_nState >= 0)
        return s_nState == 1;
    s_nState = 0;
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0)
    {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) == 0)
            s_nState = 1;
    }
    close(fd);
    return s_nState == 1;
#endif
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
#ifndef _WIN32
    int one = 1;
    if (reuse)
        setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
#else
    (void)reuse;
#endif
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
    std::vector<std::string> found;
#ifdef _WIN32
    ULONG size = 0;
    std::vector<char> table;
    while (GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(table.data()), &size, FALSE) ==
           ERROR_INSUFFICIENT_BUFFER)
        table.resize(size);
    if (!table.empty())
    {
        const MIB_TCPTABLE* rows = reinterpret_cast<const MIB_TCPTABLE*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i)
        {
            const MIB_TCPROW& row = rows->table[i];
            if (row.dwState != MIB_TCP_STATE_LISTEN || ntohs(static_cast<u_short>(row.dwLocalPort)) != port)
                continue;
            char text[16];
            std::snprintf(text, sizeof(text), "%08lX", static_cast<unsigned long>(row.dwLocalAddr));
            found.push_back(text);
        }
    }
    size = 0;
    table.clear();
    while (GetTcp6Table(reinterpret_cast<MIB_TCP6TABLE*>(table.data()), &size, FALSE) ==
           ERROR_INSUFFICIENT_BUFFER)
        table.resize(size);
    if (!table.empty())
    {
        const MIB_TCP6TABLE* rows = reinterpret_cast<const MIB_TCP6TABLE*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i)
        {
            const MIB_TCP6ROW& row = rows->table[i];
            if (row.State != MIB_TCP_STATE_LISTEN || ntohs(static_cast<u_short>(row.dwLocalPort)) != port)
                continue;
            std::string text;
            for (int b = 0; b < 16; ++b)
            {
                char hex[4];
                std::snprintf(hex, sizeof(hex), "%02X", row.LocalAddr.s6_addr[b]);
                text += hex;
            }
            found.push_back(text);
        }
    }
#else
    char portHex[8];
    std::snprintf(portHex, sizeof(portHex), "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // column titles
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            size_t colon = local.find(':');
            if (colon == std::string::npos || state != "0A")
                continue;
            if (local.substr(colon + 1) == portHex)
                found.push_back(local.substr(0, colon));
        }
    }
#endif
    return found;
}

} // namespace localapi_test
