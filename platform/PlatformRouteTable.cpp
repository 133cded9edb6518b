// The gateways of Linux's routing table text (/proc/net/route). Plain text
// work, built on every platform so its tests run everywhere.
#include "platform/PlatformNetInfo.h"
#include "platform/PlatformResolver.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace platform
{

namespace
{

// The route flags of Linux's <net/route.h>.
const unsigned long kRouteUp = 0x0001;
const unsigned long kRouteGateway = 0x0002;

} // namespace

void ParseRouteGateways(const std::string& routeTable, const std::string& ifaceName,
                        std::vector<std::string>& out)
{
    std::istringstream in(routeTable);
    std::string line;
    std::getline(in, line); // column titles
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags;
        if (!(fields >> iface >> dest >> gateway >> flags) || iface != ifaceName)
            continue;
        char* end = nullptr;
        unsigned long nFlags = std::strtoul(flags.c_str(), &end, 16);
        if (end == flags.c_str() || *end != '\0' || !(nFlags & kRouteUp) || !(nFlags & kRouteGateway))
            continue;
        unsigned long nGateway = std::strtoul(gateway.c_str(), &end, 16);
        if (end == gateway.c_str() || *end != '\0' || nGateway == 0 || nGateway > 0xFFFFFFFFul)
            continue;
        // The kernel prints the address as the raw network-order word.
        const std::string text = FormatIPv4(static_cast<uint32_t>(nGateway));
        if (text.empty())
            continue;
        if (std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(text);
    }
}

} // namespace platform
