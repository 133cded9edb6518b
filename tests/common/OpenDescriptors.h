// Counts the descriptors a test process has open, to show that something
// closed everything it opened. On Windows the process's handles take the
// place of descriptors and its sockets are found among them.
#pragma once

#ifdef _WIN32

#include "common/TestSocket.h"
// windows.h after winsock2.h (TestSocket.h), which it would otherwise replace
// with the old winsock.h.
#include <cstdint>
#include <windows.h>

namespace open_descriptors
{

// Calls visit(h, isSocket) for every open handle of this process. Windows has
// no table to list (and wine's GetProcessHandleCount says 0): handle values
// are multiples of 4, reused from the low end, so the values are walked until
// 1024 in a row are unused; an open handle is a socket when its SO_TYPE can
// be read.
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

} // namespace open_descriptors

// Open handles of this process; only its sockets when socketsOnly.
inline int OpenDescriptors(bool socketsOnly = false)
{
    int count = 0;
    open_descriptors::ForEachHandle(
        [&](SOCKET, bool isSocket)
        {
            if (isSocket || !socketsOnly)
                ++count;
        });
    return count;
}

// Sockets of this process connected to 127.0.0.1:port (the client ends of
// connections to a server on that port).
inline int ConnectionsTo(unsigned short port)
{
    int count = 0;
    open_descriptors::ForEachHandle(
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

#else

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Open descriptors of this process (those listed in /proc/self/fd, without
// the one used to list them); only socket descriptors when socketsOnly.
inline int OpenDescriptors(bool socketsOnly = false)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        if (socketsOnly)
        {
            char target[256];
            std::string path = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n <= 0 || std::string(target, static_cast<size_t>(n)).compare(0, 7, "socket:") != 0)
                continue;
        }
        ++count;
    }
    closedir(dir);
    return count - (socketsOnly ? 0 : 1);
}

// Descriptors of this process connected to 127.0.0.1:port (the client ends of
// connections to a server on that port).
inline int ConnectionsTo(unsigned short port)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            ++count;
    }
    closedir(dir);
    return count;
}

#endif
