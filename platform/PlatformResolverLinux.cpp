#include "platform/PlatformResolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform
{

uint32_t ParseIPv4(const char* text)
{
    if (text == nullptr || *text == '\0')
        return kInvalidIPv4;
    in_addr addr{};
    if (inet_pton(AF_INET, text, &addr) != 1)
        return kInvalidIPv4;
    return addr.s_addr;
}

std::string FormatIPv4(uint32_t netOrder)
{
    in_addr addr{};
    addr.s_addr = netOrder;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

bool SystemResolveIPv4(const char* host, std::vector<uint32_t>& out, unsigned* pError)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM; // one entry per address
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0)
    {
        if (pError != nullptr)
            *pError = static_cast<unsigned>(rc < 0 ? -rc : rc);
        return false;
    }
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next)
    {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr || ai->ai_addrlen < sizeof(sockaddr_in))
            continue;
        uint32_t addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        if (std::find(out.begin(), out.end(), addr) == out.end())
            out.push_back(addr);
    }
    freeaddrinfo(result);
    return true;
}

} // namespace platform
