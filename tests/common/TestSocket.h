// The few socket calls the tests' own peers make, one form for both systems,
// so that the peers read the same on each. A socket is held as an intptr_t,
// -1 when there is none (INVALID_SOCKET is ~0 and so -1 too). The system's
// socket declarations (sockaddr_in and the byte-order functions) come with
// this header. TestSocketLinux.cpp and TestSocketWin.cpp (which starts
// Winsock for the test program before any peer is made) beside it. Callable
// from any thread.
#pragma once

#include "TestSocketSystem.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using TestSocketFd = intptr_t;

// A new socket; not inherited by the programs a test starts, so that they do
// not hold the test's peers open.
TestSocketFd TestOpenSocket(int family, int type, int protocol = 0);

void TestCloseSocket(TestSocketFd fd);

// Waits at most timeoutMs for fd to become readable (an error counts).
bool WaitReadable(TestSocketFd fd, int timeoutMs);

// Waits at most timeoutMs until one of fds is readable (an error or the
// peer's close counts); (*ready)[i] tells which. False when none is.
bool WaitAnyReadable(const std::vector<TestSocketFd>& fds, int timeoutMs, std::vector<bool>* ready);

// The local port of a bound socket, host byte order (0 when unknown).
uint16_t LocalPortOf(TestSocketFd fd);

bool TestBind(TestSocketFd fd, const sockaddr_in& a);

// Lets a listener take a port whose old connections wait out their
// TIME_WAIT: SO_REUSEADDR on Linux (which asks it of the old socket as well
// as of the new one); nothing on Windows, which lets it anyway and whose
// SO_REUSEADDR would share a port with a live listener.
void TestReuseAddress(TestSocketFd fd);

// Sends len bytes as one datagram to `to`; the count sent or -1.
long TestSendTo(TestSocketFd fd, const void* data, size_t len, const sockaddr_in& to);

// One receive that never blocks: the count received, or -1 when nothing is
// queued (or on error).
long TestRecvNow(TestSocketFd fd, void* buf, size_t len);

// One receive that waits until a datagram is there; its sender in `from`.
long TestRecvFrom(TestSocketFd fd, void* buf, size_t len, sockaddr_in& from);

// Whether the programs this process starts would inherit fd (Linux: not
// closed on exec; Windows: an inheritable handle).
bool TestInheritedByChildren(intptr_t fd);

// Whether fd is still an open socket (on Linux: any open descriptor).
bool TestSocketIsOpen(TestSocketFd fd);

// A listening TCP socket on 127.0.0.1 and an ephemeral port, or the given
// one (TestReuseAddress set); -1 on failure.
TestSocketFd TestListenLoopback(int backlog = 128, uint16_t port = 0);

bool TestListen(TestSocketFd fd, int backlog);

// A blocking connect of a stream socket; true when it is connected.
bool TestConnect(TestSocketFd fd, const sockaddr_in& to);

// Makes fd non-blocking and starts a connect to `to` that does not wait for
// its answer; false when it failed at once.
bool TestStartConnect(TestSocketFd fd, const sockaddr_in& to);
// Waits at most timeoutMs for fd to become writable (a connect answered).
bool WaitWritable(TestSocketFd fd, int timeoutMs);

TestSocketFd TestAccept(TestSocketFd listenFd);

// One blocking receive on a stream socket; the count, 0 at its end, or -1.
long TestRecv(TestSocketFd fd, void* buf, size_t len);

// One send on a stream socket that never raises SIGPIPE; the count or -1.
long TestSend(TestSocketFd fd, const void* data, size_t len);

// Ends the sending direction of a stream socket.
void TestShutdownWrite(TestSocketFd fd);

// The local addresses of every TCP listener on `port` on this machine, IPv4
// and IPv6, as Linux's /proc/net/tcp writes them: the address's bytes as a
// host-order hex number, "0100007F" for 127.0.0.1. From /proc/net/tcp and
// tcp6 on Linux, from the system's TCP tables on Windows.
std::vector<std::string> TestListenerAddresses(unsigned short port);

// Moves this process into a network of its own with only a loopback device
// that is up, so that a test may hold the fixed local ports and leave the
// machine's alone. False where that is not allowed (no root, no user
// namespaces; Windows has no such networks).
bool TestEnterPrivateLoopbackNetwork();
// Whether this test may try it (root on Linux).
bool TestCanEnterPrivateNetwork();

// Whether a UDP socket can be bound to the IPv6 loopback address ::1.
bool TestHasIPv6Loopback();

// Whether the system can queue ICMP errors on an unconnected UDP socket, to
// be read as errors (IP_RECVERR: Linux); and the request for it, true when
// granted.
bool TestSystemQueuesIcmpErrors();
bool TestQueueIcmpErrors(TestSocketFd fd);
