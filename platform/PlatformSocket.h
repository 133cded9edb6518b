// Creation, binding and closing of IPv4 UDP descriptors, and the perror-style
// report of a failed step. Any thread may call these functions on a descriptor
// it uses. Datagram sends and receives are in platform/PlatformDatagram.h.
#pragma once

namespace platform
{

// Opens an IPv4 datagram socket (AF_INET, SOCK_DGRAM, protocol 0) in blocking
// mode, closed on exec so that programs the host starts do not inherit it.
// The descriptor (0 or more), or -1 with the system error kept for
// PrintSocketError (out of descriptors, address family not available).
int OpenUDPSocket();

// Sets SO_REUSEADDR at level SOL_SOCKET to the integer 1, so that several
// sockets that all set it may bind the same port. False on failure (not a
// socket, bad descriptor), with the system error kept for PrintSocketError.
bool SetSocketReuseAddress(int fd);

// Binds fd to 0.0.0.0:port (port in host byte order; 0 lets the system pick a
// free port). False on failure (port in use by a socket without the reuse
// option, privileged port, already bound), with the system error kept for
// PrintSocketError.
bool BindSocketAnyAddress(int fd, unsigned short port);

// The local port (host byte order) that fd is bound to, or 0 when fd is not a
// bound IPv4 socket.
unsigned short SocketLocalPort(int fd);

// Closes fd; negative values are ignored. The system error of an earlier
// failure is kept, so PrintSocketError may be called after it.
void CloseSocket(int fd);

// Prints "<what>: <description of the last system error>\n" to standard error,
// the way perror does. Call it right after the failed function above.
void PrintSocketError(const char* what);

} // namespace platform
