#include "api/ClientThread.h"

#include "api/ClientServices.h"
#include "platform/PlatformFork.h"
#include "platform/PlatformLock.h"
#include "platform/PlatformSignal.h"
#include "platform/PlatformSocket.h"
#include "platform/PlatformThreadCancel.h"
#include "platform/PlatformThreadStart.h"
#include "support/DebugLog.h"

#include <event2/event.h>

std::atomic<bool> g_bStopClient{false};

namespace
{

// Serialises ControlClientThread for its whole run, including the wait, so a
// handle is joined exactly once and at most one thread is made per call.
// Both are trivially destructible, so the library may be unloaded and the
// process may exit with the lock or the handle in any state.
platform::StaticLock g_controlLock = {};
platform::ThreadHandle g_hClientThread KESTRUM_GUARDED_BY(g_controlLock) = 0;
bool g_bClientThreadHeld KESTRUM_GUARDED_BY(g_controlLock) = false;

// The wait for the client thread looks up this often for a cancellation of
// the waiting host thread.
const unsigned kJoinSliceMs = 100;

void RunClientThread(void* parameter)
{
    KestrumClientProc(parameter);
}

// In a forked child (a host's worker, a daemon going into the background) the
// client thread stayed in the parent: the child holds none. The forking thread
// is the child's only thread, so none of the child's is inside the functions
// below; a stop of another thread of the parent that held the lock at the
// fork holds it for no one here, and a zeroed StaticLock is a free one.
void OnForkChild() KESTRUM_NO_THREAD_SAFETY_ANALYSIS
{
    g_controlLock = platform::StaticLock{};
    g_bClientThreadHeld = false;
    g_hClientThread = 0;
}

std::atomic<bool> g_bForkHandlingRegistered{false};

} // namespace

namespace
{

// Starts a new client thread; the control lock is held and no thread is.
bool StartHeldThread() KESTRUM_REQUIRES(g_controlLock)
{
    if (!g_bForkHandlingRegistered.exchange(true))
        platform::RegisterForkHandlers(nullptr, nullptr, OnForkChild);
    g_bStopClient.store(false);
    platform::ThreadHandle handle = 0;
    if (!platform::StartThread(RunClientThread, nullptr, &handle))
    {
        DebugLog("Create KestrumClientProc failed!\n");
        return false;
    }
    g_hClientThread = handle;
    g_bClientThreadHeld = true;
    return true;
}

} // namespace

void ControlClientThread(bool bStart)
{
    if (bStart)
        platform::PrepareStopSignalCatch();
    platform::CStaticLockGuard lock(g_controlLock);
    if (g_bClientThreadHeld)
    {
        g_bStopClient.store(true);
        // A host thread cancelled while it waits here unwinds from the wait,
        // releasing the lock; the thread stays held and the next call joins it.
        while (!platform::TryJoinThread(g_hClientThread, kJoinSliceMs))
            platform::CancellationPoint();
        g_bClientThreadHeld = false;
        g_hClientThread = 0;
    }
    if (!bStart)
        return;
    StartHeldThread();
}

bool StartClientThreadUnlessRunning()
{
    // Outside the lock: on Windows this may wait for a console event being
    // delivered, whose handlers may be waiting for the lock.
    platform::PrepareStopSignalCatch();
    platform::CStaticLockGuard lock(g_controlLock);
    if (g_bClientThreadHeld)
    {
        if (!platform::TryJoinThread(g_hClientThread, 0))
        {
            DebugLog("No port published; this process's client thread runs and is left to publish\n");
            return false;
        }
        g_bClientThreadHeld = false;
        g_hClientThread = 0;
    }
    return StartHeldThread();
}

void KestrumClientProc(void* /*parameter*/)
{
    // SIGINT and SIGTERM are caught for this loop by a handler that runs on
    // the host's threads; the host's own handler, to which a caught one goes
    // on, must not run here either: it may wait for this thread to end.
    platform::KeepStopSignalsOffThisThread();
    // Never matched by a clean-up: host threads may still use sockets.
    if (!platform::StartSocketLibrary())
        return;
    event_base* base = event_base_new();
    if (base == nullptr)
        return;
    RunClientServices(base);
    event_base_free(base);
}

void PollStopFlag(void* arg)
{
    if (arg == nullptr)
        return;
    if (g_bStopClient.load())
        event_base_loopbreak(static_cast<event_base*>(arg));
}

bool IsClientThreadHeld()
{
    platform::CStaticLockGuard lock(g_controlLock);
    return g_bClientThreadHeld;
}
