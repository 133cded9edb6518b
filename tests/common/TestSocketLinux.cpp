// The tests' socket calls on Linux: POSIX sockets, closed on exec.
#include "common/TestSocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

// Wraps POSIX socket calls for the tests' peers, narrowing each intptr_t handle to an int
// descriptor and turning most results into a bool, a count or -1. Sockets from TestOpenSocket and
// TestAccept are closed on exec from the moment they exist, so a program started by another thread
// meanwhile cannot inherit them. TestListenLoopback is built from the open, reuse, bind and listen
// helpers, and its caller owns the result. The waits are single polls, while the listener search
// reads /proc and the private network is set up with unshare and interface ioctls.
TestSocketFd TestOpenSocket(int family, int type, int protocol)
{
    return static_cast<TestSocketFd>(socket(family, type | SOCK_CLOEXEC, protocol));
}

void TestCloseSocket(TestSocketFd fd)
{
    // Lets failure paths pass -1 without checking first, as TestListenLoopback does when no socket
    // could be opened.
    if (fd >= 0)
        close(static_cast<int>(fd));
}

bool WaitReadable(TestSocketFd fd, int timeoutMs)
{
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    // poll returns the number of entries with an event, so 1 means this one. It reports POLLERR
    // and POLLHUP unasked, which is why an error ends the wait too; a timeout (0) or a failed poll
    // (-1) gives false.
    return poll(&p, 1, timeoutMs) == 1;
}

bool WaitAnyReadable(const std::vector<TestSocketFd>& fds, int timeoutMs, std::vector<bool>* ready)
{
    // Done before the poll, so that after a timeout or failure the caller still finds one false
    // for each fd.
    ready->assign(fds.size(), false);
    std::vector<pollfd> p;
    for (TestSocketFd fd : fds)
        p.push_back(pollfd{static_cast<int>(fd), POLLIN, 0});
    if (poll(p.data(), p.size(), timeoutMs) <= 0)
        return false;
    for (size_t i = 0; i < p.size(); ++i)
        (*ready)[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return true;
}

uint16_t LocalPortOf(TestSocketFd fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

bool TestBind(TestSocketFd fd, const sockaddr_in& a)
{
    return bind(static_cast<int>(fd), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
}

void TestReuseAddress(TestSocketFd fd)
{
    int on = 1;
    setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

long TestSendTo(TestSocketFd fd, const void* data, size_t len, const sockaddr_in& to)
{
    return sendto(static_cast<int>(fd), data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

long TestRecvNow(TestSocketFd fd, void* buf, size_t len)
{
    // The flag holds for this call alone, so the socket stays blocking for a later TestRecvFrom. A
    // result of 0 can be an empty datagram, not just nothing received.
    return recv(static_cast<int>(fd), buf, len, MSG_DONTWAIT);
}

long TestRecvFrom(TestSocketFd fd, void* buf, size_t len, sockaddr_in& from)
{
    socklen_t fromLen = sizeof(from);
    return recvfrom(static_cast<int>(fd), buf, len, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
}

bool TestInheritedByChildren(intptr_t fd)
{
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) == 0;
}

bool TestSocketIsOpen(TestSocketFd fd)
{
    // Only EBADF says that the descriptor is closed; a failure of another kind still counts as
    // open.
    return fcntl(static_cast<int>(fd), F_GETFD) != -1 || errno != EBADF;
}

TestSocketFd TestListenLoopback(int backlog, uint16_t port)
{
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Must come before the bind, because that is where the kernel decides whether the port may be
    // taken. With port 0 the kernel picks a free one, which LocalPortOf then tells.
    if (fd >= 0)
        TestReuseAddress(fd);
    if (fd < 0 || !TestBind(fd, addr) || !TestListen(fd, backlog))
    {
        TestCloseSocket(fd);
        return -1;
    }
    return fd;
}

bool TestListen(TestSocketFd fd, int backlog)
{
    return listen(static_cast<int>(fd), backlog) == 0;
}

bool TestConnect(TestSocketFd fd, const sockaddr_in& to)
{
    return connect(static_cast<int>(fd), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
}

bool TestStartConnect(TestSocketFd fd, const sockaddr_in& to)
{
    const int s = static_cast<int>(fd);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    // EINPROGRESS is the normal answer of a non-blocking connect under way. WaitWritable then
    // waits for the outcome, but a refused connect ends that wait as well, so writable alone does
    // not prove a connection.
    return connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 || errno == EINPROGRESS;
}

bool WaitWritable(TestSocketFd fd, int timeoutMs)
{
    pollfd p{static_cast<int>(fd), POLLOUT, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

TestSocketFd TestAccept(TestSocketFd listenFd)
{
    return accept4(static_cast<int>(listenFd), nullptr, nullptr, SOCK_CLOEXEC);
}

long TestRecv(TestSocketFd fd, void* buf, size_t len)
{
    return recv(static_cast<int>(fd), buf, len, 0);
}

long TestSend(TestSocketFd fd, const void* data, size_t len)
{
    return send(static_cast<int>(fd), data, len, MSG_NOSIGNAL);
}

void TestShutdownWrite(TestSocketFd fd)
{
    shutdown(static_cast<int>(fd), SHUT_WR);
}

std::vector<std::string> TestListenerAddresses(unsigned short port)
{
    std::vector<std::string> found;
    char portHex[8];
    // The kernel prints ports as four upper-case hex digits: 8080 becomes "1F90", which matches a
    // local field of "0100007F:1F90" after its colon.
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
            // State 0A is TCP_LISTEN; rows of connections on the same port are passed over.
            if (colon == std::string::npos || state != "0A")
                continue;
            if (local.substr(colon + 1) == portHex)
                found.push_back(local.substr(0, colon));
        }
    }
    return found;
}

bool TestEnterPrivateLoopbackNetwork()
{
    static int s_nState = -1; // -1 not tried, 0 refused, 1 entered
    if (s_nState >= 0)
        return s_nState == 1;
    // Set before the first step that can fail, so that every early return leaves "refused" behind
    // and later calls do not try again.
    s_nState = 0;
    // unshare moves the calling thread, and threads it starts afterwards inherit the new network;
    // threads already running stay in the old one. Call this before starting any that should share
    // it.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The loopback device of a new network is down at first. Its flags are read before they are
    // written back, so that only the up and running bits are added.
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0)
    {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) == 0)
            s_nState = 1;
    }
    close(fd);
    return s_nState == 1;
}

bool TestCanEnterPrivateNetwork()
{
    return geteuid() == 0;
}

bool TestHasIPv6Loopback()
{
    TestSocketFd fd = TestOpenSocket(AF_INET6, SOCK_DGRAM);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Port 0 lets the kernel choose, so a port in use cannot be mistaken for missing IPv6.
    const bool ok = bind(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    TestCloseSocket(fd);
    return ok;
}

bool TestSystemQueuesIcmpErrors()
{
    return true;
}

bool TestQueueIcmpErrors(TestSocketFd fd)
{
    int on = 1;
    return setsockopt(static_cast<int>(fd), IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) == 0;
}
