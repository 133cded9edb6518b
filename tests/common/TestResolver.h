// What the library's name resolution asks of a test's DNS servers on this
// system: on Linux it asks the servers of the resolver file with libevent's
// evdns, on any port given as address:port; on Windows DnsQuery_W asks
// port 53 only, so a test's own server on a free port is never asked there
// and the cases that need one skip themselves with the reason.
// TestResolverLinux.cpp and TestResolverWin.cpp beside it.
#pragma once

// Whether a name server of the resolver file may be on a port of its own
// (a test's scripted server or dnsmasq on a free port).
bool TestResolverAsksServersOnAnyPort();

// The reason the cases above skip themselves where it is false.
constexpr const char* kResolverPortReason = "the system's resolver asks name servers on port 53 only "
                                            "(DnsQuery_W), not a test's server on a free port";
