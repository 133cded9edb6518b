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

// The non-loopback interfaces that carry an IPv4 address, in the kernel's
// interface index order, each with its hardware address and the gateways of
// the IPv4 routes through it (from /proc/net/route). False when the interface
// list cannot be read; a missing routing table only leaves the gateways empty.
bool ListNetAdapters(std::vector<NetAdapter>& out);

// Parses the text of /proc/net/route and appends, for each route through
// ifaceName that is up and has a non-zero gateway, the gateway as a dotted
// text (each gateway once, in table order).
void ParseRouteGateways(const std::string& routeTable, const std::string& ifaceName,
                        std::vector<std::string>& out);

// The low 32 bits of the file system id of the file system holding path
// (statfs). False when the file system cannot be asked.
bool VolumeSerialOf(const char* path, uint32_t* pSerial);

} // namespace platform
