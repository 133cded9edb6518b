// Raw loopback TCP helpers for local API tests: a client written with plain sockets and
// bytes, ports held or probed, and the listening sockets of the kernel's TCP tables.
// The test's own thread only; it also runs the server's event loop while it waits.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <event2/event.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace localapi_test
{

// Moves the calling process (single-threaded) into a network namespace of its own with
// the loopback interface up, so that the fixed local API ports belong to this test
// alone. False where that is not allowed (no root, no user namespaces).
inline bool EnterPrivateLoopbackNetwork()
{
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
}

inline sockaddr_in LoopbackAddress(const char* address, unsigned short port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// A socket bound to address:port and listening, or -1 when the port is in use.
inline int ListenOn(const char* address, unsigned short port, bool reuse = false)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = LoopbackAddress(address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 8) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether a listener could be bound on 127.0.0.1:port right now (as the server binds it).
inline bool PortIsFree(unsigned short port)
{
    int fd = ListenOn("127.0.0.1", port, true);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// A port of 127.0.0.1 that the kernel reports free.
inline unsigned short FreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = LoopbackAddress("127.0.0.1", 0);
    socklen_t len = sizeof(sa);
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

// A connected TCP socket to address:port, or -1 (refused).
inline int ConnectTo(const char* address, unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = LoopbackAddress(address, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Runs the loop and reads from fd until the peer closes, the bytes read so far are
// complete (when a test is given) or the time is up; the bytes read.
inline std::string PumpUntilClosed(event_base* base, int fd, std::chrono::milliseconds limit,
                                   const std::function<bool(const std::string&)>& complete = nullptr)
{
    std::string received;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        event_base_loop(base, EVLOOP_NONBLOCK);
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 5) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
        {
            received.append(buf, static_cast<size_t>(n));
            if (complete && complete(received))
                break;
        }
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
    }
    return received;
}

// One exchange on a new connection: sends the bytes, returns all bytes of the answer.
inline std::string Exchange(event_base* base, unsigned short port, const std::string& request)
{
    int fd = ConnectTo("127.0.0.1", port);
    if (fd < 0)
        return "<connect failed>";
    std::string answer = SendAll(fd, request) ? PumpUntilClosed(base, fd, std::chrono::seconds(5)) : "";
    close(fd);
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

// The local addresses (as the kernel's hex text) of every TCP listener on the port,
// IPv4 and IPv6.
inline std::vector<std::string> ListenerAddresses(unsigned short port)
{
    std::vector<std::string> found;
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
    return found;
}

} // namespace localapi_test
