// Blocking IPv4 TCP client sockets for request and reply exchanges: connect
// with a time-out, send all of a buffer, receive what is there, test whether
// anything is pending, close; and Nagle's delay of any TCP socket, the local
// API's listener too. Any thread may call these functions on a socket it
// uses; one socket is used by one thread at a time.
#pragma once

#include "platform/PlatformSocket.h"

#include <cstddef>

namespace platform
{

// How a stream operation ended.
enum StreamStatus
{
    kStreamOk,       // done
    kStreamRefused,  // connect: nothing listens there (or the address is unreachable)
    kStreamTimedOut, // nothing happened within the descriptor's time-out
    kStreamClosed,   // the peer closed or reset the connection
    kStreamFailed,   // any other failure (no descriptors, bad address, no such host)
};

// Resolves host (a dotted IPv4 address, or a name through the system
// resolver, first IPv4 address), opens a TCP socket closed on exec, with
// Nagle's delay off and send and receive time-outs of timeoutMs (0: none), and
// connects it to host:port within timeoutMs. The socket, or kInvalidSocket
// with *status telling why. A blocking call: a cancellation point of the
// thread. Windows form: WSAStartup once per process first, a SOCKET made not
// inheritable, the time-outs set as DWORD milliseconds, and, since connect
// there ignores the send time-out, a non-blocking connect waited for with
// select before the socket is made blocking again.
SocketHandle StreamConnect(const char* host, unsigned short port, unsigned timeoutMs, StreamStatus* status);

// Sends all length bytes, waiting at most the send time-out for each part.
// Never raises SIGPIPE. kStreamOk, kStreamClosed, kStreamTimedOut or
// kStreamFailed.
StreamStatus StreamSendAll(SocketHandle fd, const char* data, size_t length);

// Receives up to capacity bytes, waiting at most the receive time-out for the
// first one (signals that interrupt the wait do not lengthen it). *received
// gets the count; kStreamClosed with *received 0 when the peer has closed
// (orderly or by reset) and nothing is left to read.
StreamStatus StreamReceive(SocketHandle fd, char* buffer, size_t capacity, size_t* received);

// Without waiting: true when nothing is pending on fd, neither a byte nor the
// peer's close; false when the connection has something to read, has ended
// or fd is not usable. Windows form: select with a zero time-out (a pending
// byte and the peer's close or reset all show as readable).
bool StreamIsQuiet(SocketHandle fd);

// Closes fd; kInvalidSocket is ignored. The caller's error state is kept.
void StreamClose(SocketHandle fd);

// Turns Nagle's delay off (TCP_NODELAY at level IPPROTO_TCP): every send goes
// out at once instead of waiting, while earlier bytes are unacknowledged, for
// the peer's acknowledgement, which a peer that delays its acknowledgements
// holds back for up to 40 ms (Linux) or 200 ms (Windows). Set on a listening
// socket, it is inherited by the connections accepted from it from then on
// (as accept gives the new socket the listener's properties on both systems).
// False when fd is not a TCP socket, with the system error kept.
bool SetStreamNoDelay(SocketHandle fd);

// Whether Nagle's delay is off on fd; false too when fd is not a TCP socket.
bool StreamIsNoDelay(SocketHandle fd);

} // namespace platform
