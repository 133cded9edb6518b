// The cache server's event log: one time-stamped line per call on standard error.
// Any thread may call these functions.
#pragma once

#include <netinet/in.h>
#include <string>

// Formats like printf and writes one line, with the local date and time in front
// and a line end added, to standard error.
void ServerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A byte string made safe for one log line: bytes outside printable ASCII become
// \xNN, and text beyond nMax bytes is cut and marked with "...".
std::string Printable(const std::string& text, std::size_t nMax = 200);

// "a.b.c.d:port" of an IPv4 address.
std::string AddrText(const sockaddr_in& addr);
