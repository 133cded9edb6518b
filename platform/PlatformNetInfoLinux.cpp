// Linux adapters from getifaddrs and /proc/net/route, the volume serial from
// statfs.
#include "platform/PlatformNetInfo.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <map>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/statfs.h>

namespace platform
{

bool ListNetAdapters(std::vector<NetAdapter>& out)
{
    // Emptied before anything can fail, so a false return leaves no adapters from an earlier call.
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;

    // getifaddrs lists one entry per address, so an interface's hardware address and its IPv4
    // address arrive separately. They are gathered by name here and joined after the walk.
    std::map<std::string, NetAdapter> byName;
    std::set<std::string> withIPv4;
    for (ifaddrs* it = list; it; it = it->ifa_next)
    {
        // An interface without an address has a null ifa_addr, which must be ruled out before its
        // family is read.
        if (!it->ifa_name || !it->ifa_addr || (it->ifa_flags & IFF_LOOPBACK))
            continue;
        if (it->ifa_addr->sa_family == AF_INET)
        {
            // An address label such as "eth0:1" belongs to the interface "eth0".
            const std::string label = it->ifa_name;
            withIPv4.insert(label.substr(0, label.find(':')));
        }
        else if (it->ifa_addr->sa_family == AF_PACKET)
        {
            const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
            NetAdapter& adapter = byName[it->ifa_name];
            adapter.strName = it->ifa_name;
            // Some links have longer addresses (InfiniBand uses 20 bytes), so the length is cut to
            // the 8 that byHwAddr holds.
            adapter.nHwAddrLen = std::min<unsigned>(ll->sll_halen, sizeof(adapter.byHwAddr));
            std::memcpy(adapter.byHwAddr, ll->sll_addr, adapter.nHwAddrLen);
        }
    }
    freeifaddrs(list);

    std::string routeTable;
    {
        std::ifstream in("/proc/net/route");
        std::stringstream ss;
        ss << in.rdbuf();
        routeTable = ss.str();
    }

    std::vector<std::pair<unsigned, NetAdapter>> ordered;
    for (auto& entry : byName)
    {
        if (!withIPv4.count(entry.first))
            continue;
        ParseRouteGateways(routeTable, entry.first, entry.second.vecGateways);
        // The index is 0 if the interface has vanished since the walk; such an adapter sorts
        // first.
        ordered.emplace_back(if_nametoindex(entry.first.c_str()), std::move(entry.second));
    }
    // The map runs in name order, which puts "eth10" before "eth2"; the index decides instead, and
    // equal indexes keep name order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : ordered)
        out.push_back(std::move(entry.second));
    return true;
}

bool VolumeSerialOf(const char* path, uint32_t* pSerial)
{
    if (!path || !pSerial)
        return false;
    struct statfs info;
    if (statfs(path, &info) != 0)
        return false;
    int words[2];
    static_assert(sizeof(words) == sizeof(info.f_fsid), "fsid is two words");
    // Copied as bytes because the member names inside fsid_t differ between C libraries; only the
    // first word is reported.
    std::memcpy(words, &info.f_fsid, sizeof(words));
    *pSerial = static_cast<uint32_t>(words[0]);
    return true;
}

} // namespace platform
