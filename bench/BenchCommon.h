// Shared pieces of the benchmark programs: the fixed body of the anchors, the
// URLs of the cache, and the one-shot clients (libevent and raw sockets).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The body every anchor server answers: the length of the local API's reply
// to a hit ("APIResult;00;" and a 200-byte response).
std::string AnchorBody();
// The 200-byte response stored for URL number i.
std::string BenchResponse(unsigned i);
// URL number i of the benchmark set, and its percent-encoded form.
std::string BenchURL(unsigned i);
std::string BenchURLEncoded(unsigned i);

// Serves the fixed body on 127.0.0.1:port with a bare libevent evhttp server,
// on the calling thread, until the process ends. Calls ready(port) once bound.
void RunBareServer(uint16_t port, void (*ready)(uint16_t));

// The floor of a reply of a given size: serves 127.0.0.1:port with plain
// blocking sockets, Nagle's delay off, one thread per connection, until the
// process ends. A request for "/size/N" gets one send of a head like the
// local API's and the body "APIResult;00;" followed by N bytes. Calls
// ready(port) once listening.
void RunSizedReplyServer(uint16_t port, void (*ready)(uint16_t));

// One GET on a new event base and a new connection, everything freed after;
// returns the body length (or -1).
long BareOneShotGet(uint16_t port, const char* target);
// The same exchange on raw blocking sockets: connect, write, read the reply up
// to its announced length, close. Returns the body length (or -1).
long RawOneShotGet(uint16_t port, const char* target);
// The floor of a kept connection: one write and the reads of the reply on a
// raw blocking socket that the calling thread keeps open between calls (one
// per thread, closed when the thread ends). Returns the body length (or -1).
long RawKeptGet(uint16_t port, const char* target);
// libevent's own client on a kept connection: the calling thread keeps one
// event base and one persistent evhttp_connection to port (made on its first
// call, freed when the thread ends) and runs the base for each GET. Returns
// the body length (or -1).
long EvhttpKeptGet(uint16_t port, const char* target);

// A loopback TCP port that was free at the call (bound, read and released).
uint16_t FreePort();
// The median of v; 0 when v is empty.
double Median(std::vector<double> v);
// The steady clock in nanoseconds.
double NowNs();
