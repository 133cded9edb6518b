// Linux UDP descriptor set-up with socket(2), setsockopt(2), bind(2) and close(2).
#include "platform/PlatformSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform
{

namespace
{

// These calls keep no state of their own: a failed step leaves its reason in errno and
// PrintSocketError reads it there, so nothing but CloseSocket, which restores errno, should run
// between the two.
int Fd(SocketHandle fd)
{
    return static_cast<int>(fd);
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
    return true;
}

void StopSocketLibrary() {}

SocketHandle OpenUDPSocket()
{
    // SOCK_CLOEXEC marks the descriptor as it is created; a later fcntl would leave a gap in which
    // another thread's fork and exec could inherit it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

bool SetSocketReuseAddress(SocketHandle fd)
{
    int on = 1;
    return ::setsockopt(Fd(fd), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool BindSocketAnyAddress(SocketHandle fd, unsigned short port)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    return ::bind(Fd(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

unsigned short SocketLocalPort(SocketHandle fd)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    socklen_t len = sizeof(addr);
    // An unbound IPv4 socket passes both tests and still gives 0, since its port is zero.
    if (::getsockname(Fd(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        return 0;
    return ntohs(addr.sin_port);
}

void CloseSocket(SocketHandle fd)
{
    if (fd < 0)
        return;
    // close may overwrite errno; after a failed bind, EADDRINUSE must survive the clean-up to be
    // printed.
    int saved = errno;
    ::close(Fd(fd));
    errno = saved;
}

void PrintSocketError(const char* what)
{
    // With a null or empty what, perror leaves out the prefix and colon.
    std::perror(what);
}

} // namespace platform
