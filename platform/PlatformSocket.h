// Creation, binding and closing of IPv4 UDP sockets, the socket and address
// types every layer above passes around, the socket library's start-up, and
// the perror-style report of a failed step. Any thread may call these
// functions on a socket it uses. Datagram sends and receives are in
// platform/PlatformDatagram.h.
#pragma once

#include <cstdint>

namespace platform
{

// A socket of the system: a descriptor on Linux, a SOCKET on Windows. Wide
// enough for both, and the same type libevent takes on each.
typedef intptr_t SocketHandle;

// The value of "no socket" (-1 on Linux, INVALID_SOCKET on Windows).
constexpr SocketHandle kInvalidSocket = -1;

// One IPv4 endpoint, both fields in network byte order, as they go on the wire.
struct SocketAddress
{
    uint32_t nAddr = 0; // IPv4 address
    uint16_t wPort = 0; // UDP port
};

// Byte-order conversion of a port.
uint16_t HostToNetwork16(uint16_t value);
uint16_t NetworkToHost16(uint16_t value);

// Starts the system's socket library for the calling thread's work (Windows
// Sockets 2.2; nothing on Linux). True when sockets can be used. Each
// successful call may be matched by StopSocketLibrary.
bool StartSocketLibrary();
void StopSocketLibrary();

// Opens an IPv4 datagram socket (AF_INET, SOCK_DGRAM, protocol 0) in blocking
// mode, not inherited by programs the host starts. The socket, or
// kInvalidSocket with the system error kept for PrintSocketError (out of
// descriptors, address family not available, socket library not started).
SocketHandle OpenUDPSocket();

// Sets SO_REUSEADDR at level SOL_SOCKET to the integer 1, so that several
// sockets that all set it may bind the same port. False on failure (not a
// socket, bad descriptor), with the system error kept for PrintSocketError.
bool SetSocketReuseAddress(SocketHandle fd);

// Binds fd to 0.0.0.0:port (port in host byte order; 0 lets the system pick a
// free port). False on failure (port in use by a socket without the reuse
// option, privileged port, already bound), with the system error kept for
// PrintSocketError.
bool BindSocketAnyAddress(SocketHandle fd, unsigned short port);

// The local port (host byte order) that fd is bound to, or 0 when fd is not a
// bound IPv4 socket.
unsigned short SocketLocalPort(SocketHandle fd);

// Closes fd; kInvalidSocket is ignored. The system error of an earlier
// failure is kept, so PrintSocketError may be called after it.
void CloseSocket(SocketHandle fd);

// Prints "<what>: <description of the last system error>\n" to standard error,
// the way perror does. Call it right after the failed function above.
void PrintSocketError(const char* what);

} // namespace platform
