// IPv4 address texts, the system's host-name resolver, the system's list of
// DNS servers and a query of one named DNS server, for the server name
// resolution and the client socket. Any thread may call these functions; the
// two DNS functions block while they ask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform
{

// The value ParseIPv4 gives for a text that is not a usable IPv4 address
// (the same bit pattern as INADDR_NONE, 255.255.255.255).
constexpr uint32_t kInvalidIPv4 = 0xFFFFFFFFu;

// The address of a strict dotted-decimal IPv4 text ("192.0.2.7") in network
// byte order. Shorthand forms ("127.1"), trailing text and the broadcast
// address 255.255.255.255 give kInvalidIPv4.
uint32_t ParseIPv4(const char* text);

// The dotted-decimal text of an IPv4 address given in network byte order.
std::string FormatIPv4(uint32_t netOrder);

// Asks the system resolver (which follows the hosts file) for the IPv4
// addresses of host and appends them to out in resolver order, each address
// once. On failure returns false and sets *pError to the resolver's error
// code (a positive number).
bool SystemResolveIPv4(const char* host, std::vector<uint32_t>& out, unsigned* pError);

// The DNS servers the system is configured with, as address texts in the
// system's order (Windows: GetNetworkParams; its first entry may be empty).
// False with *pError set when the list cannot be had; Linux keeps its list in
// the resolver file only, so there it is always false with *pError 0 and the
// caller reads the file.
bool SystemNameServers(std::vector<std::string>& out, unsigned* pError);

// Asks the one DNS server `server` for the A records of host, bypassing the
// hosts file and any search list; a server that never answers costs about two
// seconds. server is an IPv4 address, "address:port", "[v6]:port" (Linux; on
// Windows only port 53 is offered) or a host name, which the system resolver
// turns into its first address. True with the answer addresses (possibly none)
// when the server answered; false with a text for the log in reason otherwise.
bool QueryNameServerIPv4(const std::string& server, const std::string& host, std::vector<uint32_t>& out,
                         std::string& reason);

} // namespace platform
