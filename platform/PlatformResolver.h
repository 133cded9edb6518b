// IPv4 address texts and the system's host-name resolver, for the server name
// resolution and the client socket. Any thread may call these functions.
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

} // namespace platform
