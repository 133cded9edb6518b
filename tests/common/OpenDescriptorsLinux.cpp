// The open descriptors of a Linux test process, from /proc/self/fd.
#include "common/OpenDescriptors.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Those listed in /proc/self/fd, without the one used to list them.
int OpenDescriptors(bool socketsOnly)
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
            // A socket's link reads like "socket:[12345]", so its first 7 characters tell it
            // apart; readlink adds no terminating zero, hence the length n.
            ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n <= 0 || std::string(target, static_cast<size_t>(n)).compare(0, 7, "socket:") != 0)
                continue;
        }
        ++count;
    }
    closedir(dir);
    // The directory stream's own descriptor is listed too: with 0, 1 and 2 open the loop counts 4
    // and 3 is returned. It is no socket, so the socket count needs no correction.
    return count - (socketsOnly ? 0 : 1);
}

// Returns -1 when the directory cannot be opened.
int ConnectionsTo(unsigned short port)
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
        // getpeername fails on files, listeners and unconnected sockets, which drops them, the
        // listing's own descriptor included.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            ++count;
    }
    closedir(dir);
    return count;
}
