// The client thread's control: start, restart and stop requested by host
// threads (serialised by one lock), the thread procedure, and the stop poll
// that runs on the client thread. ControlClientThread may be called from any
// host thread, never from the client thread itself.
#pragma once

#include <atomic>

// Stop request: set by host threads, read by the stop poll on the client thread.
extern std::atomic<bool> g_bStopClient;

// bStart true: stop and wait for the thread started before (if any), then
// start a new one without waiting for it. bStart false: stop the thread (if
// any) and wait until it has ended. A host thread cancelled during the wait
// (inside an export's deferral) unwinds from it with the lock released; the
// old thread stays held and the next call waits for it.
void ControlClientThread(bool bStart);

// For a caller that found no published port: starts a client thread unless
// this process's own is still running. A running one is left alone whatever
// it is doing (starting, waiting for another client to withdraw its port,
// signing in, serving): restarting it would only begin its sign-in afresh. A
// thread that has ended by itself (a signal, a failed start-up, a local API
// that could not listen) is reaped at once and replaced. True when a thread
// was started.
bool StartClientThreadUnlessRunning();

// The thread procedure: an event base, the services on it, the base freed.
void KestrumClientProc(void* parameter);

// The 500 ms stop poll; arg is the client thread's event base.
void PollStopFlag(void* arg);

// Whether a client thread's handle is held (started and not yet waited for).
bool IsClientThreadHeld();
