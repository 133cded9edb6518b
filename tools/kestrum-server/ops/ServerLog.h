// The cache server's event log: time-stamped lines on standard error, gathered
// in one buffer and written in blocks, so a busy server makes no system call per
// line. Any thread may log; the buffer is written when it fills, when a thread
// calls ServerLogFlush (each worker does after a batch of datagrams and before
// it sends what the batch produced), and at once for errors.
#pragma once

#include <cstddef>
#include <functional>
#include <netinet/in.h>
#include <string>

enum class ELogLevel
{
    Error = 0,   // the server cannot do what it was asked (start, listen)
    Warning = 1, // it goes on, but not as configured (a smaller buffer, an unreadable file)
    Info = 2,    // start, stop, the response file, counts each minute
    Debug = 3,   // one line per client event: sign-ins, lists, pushes, refusals
};

// Parses "error", "warning", "info" or "debug".
bool ParseLogLevel(const std::string& text, ELogLevel* pOut);

void SetLogLevel(ELogLevel level);
ELogLevel GetLogLevel();
bool LogEnabled(ELogLevel level);

// Formats like printf and adds one line, with the local date and time in front
// and a line end added. Lines above the current level are dropped.
void ServerLog(ELogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A per-client line: its arguments are evaluated only when debug lines are kept.
#define SERVER_DEBUG(...)                                                                                    \
    do                                                                                                       \
    {                                                                                                        \
        if (LogEnabled(ELogLevel::Debug))                                                                    \
            ServerLog(ELogLevel::Debug, __VA_ARGS__);                                                        \
    } while (0)

// Writes out what is buffered. Cheap when nothing is.
void ServerLogFlush();

// Where the buffered lines go; standard error unless a test installs another
// writer (null restores standard error).
void SetLogWriter(std::function<void(const char* pData, std::size_t nLen)> fnWriter);

// A byte string made safe for one log line: bytes outside printable ASCII become
// \xNN, and text beyond nMax bytes is cut and marked with "...".
std::string Printable(const std::string& text, std::size_t nMax = 200);

// "a.b.c.d:port" of an IPv4 address.
std::string AddrText(const sockaddr_in& addr);
