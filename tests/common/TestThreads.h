// Host threads treated the way a host may treat them: interrupted by signals
// (a profiler's timer, say) or cancelled inside a call. Both are POSIX
// mechanisms: Windows delivers no signal to a thread and its threads are not
// cancelled so that they unwind, so there the predicates are false and the
// cases skip themselves with the reason. TestThreadsLinux.cpp and
// TestThreadsWin.cpp beside it. The test's own thread makes and ends these.
#pragma once

#include <functional>
#include <memory>

// Whether a thread can be sent signals that interrupt its waits (Linux).
bool TestThreadsTakeSignals();

// Runs call on a thread of its own that gets a signal every 2 ms, with a
// handler without SA_RESTART, so that each signal ends the thread's wait
// with EINTR. The milliseconds until call was done, or -1 when it was still
// waiting after 3 s of signals (it is then waited for without signals); -2
// where threads take no signals.
long MsUnderSignals(const std::function<void()>& call);

// Whether a thread-local slot's destructor runs when a thread of a program
// that links the code itself ends (Linux); on Windows the shared library's
// thread-detach notification runs it, so only there.
bool TestProgramsRunThreadKeyDestructors();

// Whether a thread can be cancelled inside a call, unwinding (Linux).
bool TestThreadsCanBeCancelled();

// A thread that runs fn once, and may be cancelled.
class CTestCancellableThread
{
public:
    explicit CTestCancellableThread(std::function<void()> fn);
    // Waits for the thread (a thread not yet joined or cancelled).
    ~CTestCancellableThread();
    CTestCancellableThread(const CTestCancellableThread&) = delete;
    CTestCancellableThread& operator=(const CTestCancellableThread&) = delete;

    // False when the thread could not be started.
    bool Started() const;
    // Cancels the thread and waits for it; true when it ended cancelled (and
    // not by fn's return). False where threads cannot be cancelled.
    bool CancelAndJoin();
    // Waits for fn to return.
    void Join();

    struct SState;

private:
    std::unique_ptr<SState> m_pState;
};
