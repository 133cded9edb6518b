// Plain TCP sockets on 127.0.0.1 for tests: hold a port, or see whether
// something accepts connections on one (common/TestSocket.h underneath).
#pragma once

#include "common/TestSocket.h"

#include <cstdint>

namespace loopback
{

inline sockaddr_in Address(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// A listening socket on 127.0.0.1:port, or -1; closed with Close.
inline TestSocketFd ListenOn(int port)
{
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_STREAM);
    if (fd < 0 || !TestBind(fd, Address(port)) || !TestListen(fd, 1))
    {
        TestCloseSocket(fd);
        return -1;
    }
    return fd;
}

inline void Close(TestSocketFd fd)
{
    TestCloseSocket(fd);
}

// Whether a connection to 127.0.0.1:port is accepted.
inline bool Connects(int port)
{
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_STREAM);
    bool ok = fd >= 0 && TestConnect(fd, Address(port));
    TestCloseSocket(fd);
    return ok;
}

} // namespace loopback
