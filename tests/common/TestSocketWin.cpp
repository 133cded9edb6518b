// The tests' socket calls on Windows: Winsock 2.2, started once for the test
// program before any peer is made; sockets are not inheritable.
#include "common/TestSocket.h"

// After winsock2.h (TestSocket.h): windows.h and the TCP tables.
#include <cstdio>
#include <iphlpapi.h>
#include <windows.h>

namespace
{

// Winsock is started once, at the first socket the tests make (and at the
// program's start, for tests that hand sockets of their own making around).
void StartWinsockOnce()
{
    // The initialiser of a local static runs once even when several threads arrive together; the
    // others wait until WSAStartup has returned. Its result is kept, so a failed start is not
    // tried again.
    static const bool s_bStarted = []
    {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)s_bStarted;
}

// The global object below runs this constructor while the program's statics are set up, which
// covers tests that call Winsock directly without TestOpenSocket.
struct CTestWinsockStart
{
    CTestWinsockStart() { StartWinsockOnce(); }
};
CTestWinsockStart g_testWinsockStart;

} // namespace

TestSocketFd TestOpenSocket(int family, int type, int protocol)
{
    // Needed besides the global object, since a static in another source file may open a socket
    // before that object is constructed.
    StartWinsockOnce();
    SOCKET s = socket(family, type, protocol);
    if (s == INVALID_SOCKET)
        return -1;
    // Winsock's socket() returns an inheritable handle, so the flag is cleared in a step of its
    // own after creation.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<TestSocketFd>(s);
}

void TestCloseSocket(TestSocketFd fd)
{
    // A handle of -1 is ignored, so TestListenLoopback can close whatever it got on its failure
    // path.
    if (fd >= 0)
        closesocket(static_cast<SOCKET>(fd));
}

bool WaitReadable(TestSocketFd fd, int timeoutMs)
{
    WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
    // The result counts the sockets with an event, here 0 or 1. Errors and hang-ups are reported
    // without being asked for and count as readable; a timeout or a failed call gives false.
    return WSAPoll(&p, 1, timeoutMs) == 1;
}

bool WaitAnyReadable(const std::vector<TestSocketFd>& fds, int timeoutMs, std::vector<bool>* ready)
{
    // Sized and cleared first, so that ready matches fds index by index even when the wait ends
    // with nothing.
    ready->assign(fds.size(), false);
    std::vector<WSAPOLLFD> p;
    for (TestSocketFd fd : fds)
        p.push_back(WSAPOLLFD{static_cast<SOCKET>(fd), POLLRDNORM, 0});
    if (WSAPoll(p.data(), static_cast<ULONG>(p.size()), timeoutMs) <= 0)
        return false;
    for (size_t i = 0; i < p.size(); ++i)
        (*ready)[i] = (p[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
    return true;
}

uint16_t LocalPortOf(TestSocketFd fd)
{
    sockaddr_in a{};
    int len = sizeof(a);
    if (getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

bool TestBind(TestSocketFd fd, const sockaddr_in& a)
{
    return bind(static_cast<SOCKET>(fd), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
}

void TestReuseAddress(TestSocketFd) {}

long TestSendTo(TestSocketFd fd, const void* data, size_t len, const sockaddr_in& to)
{
    return sendto(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(len), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

long TestRecvNow(TestSocketFd fd, void* buf, size_t len)
{
    // Winsock has no per-call flag for a receive that does not wait, so a poll with timeout 0 asks
    // first and the socket itself stays blocking. This holds while one thread reads the socket:
    // another taking the datagram after the poll would leave recv waiting.
    if (!WaitReadable(fd, 0))
        return -1;
    return recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(len), 0);
}

long TestRecvFrom(TestSocketFd fd, void* buf, size_t len, sockaddr_in& from)
{
    int fromLen = sizeof(from);
    // A datagram longer than len makes this return -1 (WSAEMSGSIZE) on Windows, where Linux would
    // cut it and return the shortened count; give a buffer large enough for the whole datagram.
    return recvfrom(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(len), 0,
                    reinterpret_cast<sockaddr*>(&from), &fromLen);
}

bool TestInheritedByChildren(intptr_t fd)
{
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(fd), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool TestSocketIsOpen(TestSocketFd fd)
{
    int type = 0;
    int len = sizeof(type);
    // The type itself is not used. The query is a harmless one that succeeds on any open socket
    // and fails once the handle no longer names one.
    return getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) ==
           0;
}

TestSocketFd TestListenLoopback(int backlog, uint16_t port)
{
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The tests run left to right and stop at the first failure, so bind and listen never see a
    // missing socket. With port 0 the system picks the port, and LocalPortOf reads it back.
    if (fd < 0 || !TestBind(fd, addr) || !TestListen(fd, backlog))
    {
        TestCloseSocket(fd);
        return -1;
    }
    return fd;
}

bool TestListen(TestSocketFd fd, int backlog)
{
    return listen(static_cast<SOCKET>(fd), backlog) == 0;
}

bool TestConnect(TestSocketFd fd, const sockaddr_in& to)
{
    return connect(static_cast<SOCKET>(fd), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
}

bool TestStartConnect(TestSocketFd fd, const sockaddr_in& to)
{
    u_long on = 1;
    // The socket stays non-blocking after this, so later receives and sends on it do not wait
    // either.
    ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
    return connect(static_cast<SOCKET>(fd), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 ||
           WSAGetLastError() == WSAEWOULDBLOCK;
}

bool WaitWritable(TestSocketFd fd, int timeoutMs)
{
    WSAPOLLFD p{static_cast<SOCKET>(fd), POLLWRNORM, 0};
    return WSAPoll(&p, 1, timeoutMs) == 1;
}

TestSocketFd TestAccept(TestSocketFd listenFd)
{
    SOCKET s = accept(static_cast<SOCKET>(listenFd), nullptr, nullptr);
    if (s == INVALID_SOCKET)
        return -1;
    // An accepted socket has a handle of its own, so inheritance has to be switched off here as
    // well as on the listener.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<TestSocketFd>(s);
}

long TestRecv(TestSocketFd fd, void* buf, size_t len)
{
    return recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(len), 0);
}

long TestSend(TestSocketFd fd, const void* data, size_t len)
{
    // Windows has no SIGPIPE, so no flag is needed; a send to a closed peer just returns -1.
    return send(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(len), 0);
}

void TestShutdownWrite(TestSocketFd fd)
{
    shutdown(static_cast<SOCKET>(fd), SD_SEND);
}

std::vector<std::string> TestListenerAddresses(unsigned short port)
{
    std::vector<std::string> found;
    ULONG size = 0;
    std::vector<char> table;
    // The first call passes size 0 and learns the size needed. It is a loop because the table can
    // grow between two calls, which then asks for a larger buffer again.
    while (GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(table.data()), &size, FALSE) ==
           ERROR_INSUFFICIENT_BUFFER)
        table.resize(size);
    if (!table.empty())
    {
        const MIB_TCPTABLE* rows = reinterpret_cast<const MIB_TCPTABLE*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i)
        {
            const MIB_TCPROW& row = rows->table[i];
            // The port lies in the low 16 bits in network order: 8080 (0x1F90) is stored as
            // 0x901F, and ntohs turns it back before the comparison.
            if (row.dwState != MIB_TCP_STATE_LISTEN || ntohs(static_cast<u_short>(row.dwLocalPort)) != port)
                continue;
            char text[16];
            std::snprintf(text, sizeof(text), "%08lX", static_cast<unsigned long>(row.dwLocalAddr));
            found.push_back(text);
        }
    }
    // Size and buffer are reset together, so that the IPv6 query starts by asking for its own size
    // and is not told of room the emptied vector no longer has.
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
    return found;
}

bool TestEnterPrivateLoopbackNetwork()
{
    return false;
}

bool TestCanEnterPrivateNetwork()
{
    return false;
}

bool TestHasIPv6Loopback()
{
    TestSocketFd fd = TestOpenSocket(AF_INET6, SOCK_DGRAM);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The port is left 0, so the bind depends on ::1 being there and not on a particular port
    // being free.
    const bool ok = bind(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    TestCloseSocket(fd);
    return ok;
}

bool TestSystemQueuesIcmpErrors()
{
    return false;
}

bool TestQueueIcmpErrors(TestSocketFd)
{
    return false;
}
