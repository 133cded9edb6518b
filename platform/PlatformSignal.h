// The requests that ask a process to stop, caught for one event loop without
// taking them from the host. Linux: SIGINT and SIGTERM, through a process-wide
// handler installed with sigaction that keeps the disposition it found.
// Windows: the console's Ctrl+C and Ctrl+Break events, through a console
// control handler; they go by the numbers SIGINT and SIGTERM of <csignal>.
//
// While a catch lives, a request that comes wakes its socket, which the loop
// watches. When the catch ends (its owner has finished its clean end), a
// request it caught goes on to what the host had chosen, as it would have
// without the library: the host's own handler runs, or the process ends by
// it where the host left the system's default. What the host chose stays its
// own: a request the host ignores is not caught; a handler the host puts in
// place while the catch lives takes the requests from then on and stays.
//
// A CStopSignalCatch is made, read and destroyed on one thread (the loop's);
// the request itself arrives on any thread of the process.
#pragma once

#include "platform/PlatformSocket.h"

#include <memory>

namespace platform
{

enum class EStopSignalCatch
{
    kCatching,
    // The host ignores the request: it stays ignored, and is not caught
    // (Linux; on Windows a Ctrl+C the host ignores reaches no handler, so the
    // catch never sees it).
    kIgnoredByHost,
    // Another catch of this process holds the request.
    kHeldByAnother,
    // Not one of the stop requests, or the system refused (no socket, ...).
    kFailed,
};

class CStopSignalCatch
{
public:
    // Starts catching signum (SIGINT or SIGTERM) for this process, unless
    // the host ignores it or another catch holds it.
    explicit CStopSignalCatch(int signum);
    // Stops catching. The host's own disposition is in place again (unless
    // the host put one of its own in place of the catch's meanwhile, which
    // stays); a request caught goes on to it now. Where the host left the
    // default, that ends the process (Linux: by that signal).
    ~CStopSignalCatch();
    CStopSignalCatch(const CStopSignalCatch&) = delete;
    CStopSignalCatch& operator=(const CStopSignalCatch&) = delete;

    EStopSignalCatch State() const;
    // The socket that becomes readable when a request comes: for a read
    // event of the loop. Owned by the catch; kInvalidSocket unless catching.
    SocketHandle WakeSocket() const;
    // Empties the wake socket; true when a request came since the last call.
    bool TakeWake();
    // Whether a request came since the catch began.
    bool Caught() const;

    struct SState;

private:
    std::unique_ptr<SState> m_pState;
};

// Keeps the stop requests off the calling thread for the rest of its life
// (Linux: blocks SIGINT and SIGTERM there), so that neither a catch nor a
// handler of the host runs on it: for the thread of a loop that host threads
// wait for. Windows: nothing (the console runs each event on a thread of its
// own).
void KeepStopSignalsOffThisThread();

// Called by a host thread, outside every lock, before a catch is made on
// another thread: whatever process-wide registration the system needs is
// made here (Windows: the console control handler, added once per process;
// the console's own lock is held while it calls handlers, so a thread that
// others wait for must not be the one to wait on it). Linux: nothing.
void PrepareStopSignalCatch();

// Takes the library's own handlers out of the process before its code goes
// away (the library is unloaded): a handler of ours still installed is
// replaced by the disposition it found (Linux), the console control handler
// removed (Windows). Catches must have ended.
void ReleaseStopSignalHandlers();

} // namespace platform
