// Network adapter and volume facts of the operating system, for the machine
// identity. Any thread may call these functions; they keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform
{

// One network adapter as the identity sees it.
struct NetAdapter
{
    std::string strName;                  // interface name, for diagnostics
    unsigned char byHwAddr[8] = {};       // hardware address, zero-padded
    unsigned nHwAddrLen = 0;              // bytes of byHwAddr the kernel reported
    std::vector<std::string> vecGateways; // IPv4 gateways of its routes, dotted, table order
};

// The non-loopback interfaces that carry an IPv4 address, in the system's
// order (Linux: interface index; Windows: GetAdaptersInfo's), each with its
// hardware address and its IPv4 gateways (Linux: the routes through it in
// /proc/net/route; Windows: the adapter's gateway list, where "0.0.0.0" and
// "" mean none). False when the adapter list cannot be read; a missing
// routing table only leaves the gateways empty.
bool ListNetAdapters(std::vector<NetAdapter>& out);

// Parses the text of Linux's /proc/net/route and appends, for each route through
// ifaceName that is up and has a non-zero gateway, the gateway as a dotted
// text (each gateway once, in table order).
void ParseRouteGateways(const std::string& routeTable, const std::string& ifaceName,
                        std::vector<std::string>& out);

// The serial of the volume holding path: Linux: the low 32 bits of the file
// system id (statfs); Windows: the volume serial number of the drive that
// path names or lies on (GetVolumeInformationW; "/" means "C:\\"). False
// when the volume cannot be asked.
bool VolumeSerialOf(const char* path, uint32_t* pSerial);

} // namespace platform
