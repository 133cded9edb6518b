// The open handles of a Windows test process. Windows has no table to list
// (and wine's GetProcessHandleCount says 0): handle values are multiples of
// 4, reused from the low end, so the values are walked until 1024 in a row
// are unused; an open handle is a socket when its SO_TYPE can be read.
#include "common/OpenDescriptors.h"

#include <cstdint>
// windows.h after winsock2.h, which it would otherwise replace with the old
// winsock.h.
#include <winsock2.h>
// Then windows.h.
#include <windows.h>

namespace
{

template <typename Visit> void ForEachHandle(Visit visit)
{
    const uintptr_t kUnusedRun = 4 * 1024;
    uintptr_t lastOpen = 0;
    for (uintptr_t value = 4; value - lastOpen <= kUnusedRun; value += 4)
    {
        DWORD flags = 0;
        if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            continue;
        lastOpen = value;
        int type = 0;
        int len = sizeof(type);
        const bool isSocket = getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE,
                                         reinterpret_cast<char*>(&type), &len) == 0;
        visit(static_cast<SOCKET>(value), isSocket);
    }
}

} // namespace

int OpenDescriptors(bool socketsOnly)
{
    int count = 0;
    ForEachHandle(
        [&](SOCKET, bool isSocket)
        {
            if (isSocket || !socketsOnly)
                ++count;
        });
    return count;
}

int ConnectionsTo(unsigned short port)
{
    int count = 0;
    ForEachHandle(
        [&](SOCKET s, bool isSocket)
        {
            sockaddr_in peer{};
            int len = sizeof(peer);
            if (isSocket && getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
                peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
                ++count;
        });
    return count;
}
