// Stop requests as a host meets them, played by a test: the host's own choice
// for them (a handler of its own, ignoring them), the request sent to this
// process the way the system sends it, and the signal a host's libevent
// signal event watches for it. Linux: SIGINT and SIGTERM (sigaction, kill).
// Windows: the console's Ctrl+C and Ctrl+Break events, which the library
// names SIGINT and SIGTERM (console control handlers; a thread of the process
// started at the system's control routine, as the console starts one for
// each event). A child is sent one through CTestChild::SendStopRequest.
// TestSignalsLinux.cpp and TestSignalsWin.cpp beside it. The test's own
// thread makes and ends these objects; the handlers run on any thread.
#pragma once

#include <cstdint>

// Where a Windows host's console control handler stands among the process's
// others, which the console calls newest first.
enum class ETestHandlerPlace
{
    // Added when the program started, before any of the library's: the
    // console calls it after the library's handler.
    kFromTheStart,
    // Added now, over every handler added before it (the library's too).
    kAddedNow,
};

// The host's own handler of the stop request sig (SIGINT or SIGTERM), in
// place from construction to destruction, which puts back what was there.
// It counts the requests it gets and handles them: the process goes on.
// Linux: installed with sigaction at construction, whatever the place.
// One at a time per signal.
class CTestHostStopHandler
{
public:
    explicit CTestHostStopHandler(int sig, ETestHandlerPlace place = ETestHandlerPlace::kFromTheStart);
    ~CTestHostStopHandler();
    CTestHostStopHandler(const CTestHostStopHandler&) = delete;
    CTestHostStopHandler& operator=(const CTestHostStopHandler&) = delete;

    // The requests the handler got so far.
    int Count() const;
    // The first time the handler runs it notes the value of *word (a word of
    // a shared section the test maps), read in the handler itself.
    void NoteWordWhenCalled(const volatile uint32_t* word);
    // The value noted when the handler first ran (0xFFFFFFFF before).
    uint32_t NotedWord() const;

private:
    int m_nSignal;
    [[maybe_unused]] ETestHandlerPlace m_place; // used on Windows only
};

// The system's default for the stop request sig from now on, whatever this
// process was started with (Linux: SIG_DFL, and unblocked on the calling
// thread; Windows: Ctrl+C no longer ignored).
void TestUseDefaultForStopRequest(int sig);

// Whether a host can ignore the stop request sig (Windows: only Ctrl+C has
// the process-wide "ignore" switch; Ctrl+Break cannot be ignored so).
bool TestCanIgnoreStopRequest(int sig);
// The host ignores sig from now on (Linux: SIG_IGN; Windows: the console
// calls no handler for Ctrl+C). For a child process: nothing undoes it.
void TestIgnoreStopRequest(int sig);

// Whether a host thread can block the stop request sig and take it itself
// when it comes (Linux: a blocked signal and sigtimedwait; Windows has no
// such thing for console events).
bool TestCanBlockStopRequest(int sig);
// Blocks sig on the calling thread.
void TestBlockStopRequest(int sig);
// Takes a blocked sig that has come for this process, waiting up to ms; true
// when one was taken.
bool TestTakeBlockedStopRequest(int sig, int ms);

// Sends this process the stop request sig as the system sends it (Linux:
// kill to the process, taken by any thread that does not block it; Windows:
// a new thread at the system's control routine with Ctrl+C or Ctrl+Break).
// Returns at once; false when it could not be sent.
bool TestSendStopRequestToSelf(int sig);

// The signal number a host's libevent signal event watches to see the stop
// request sig (Linux: sig; Windows: the C run-time's numbers, SIGINT for
// Ctrl+C and SIGBREAK for Ctrl+Break).
int TestLibeventSignalOf(int sig);

// Whether a host's libevent signal event (for TestLibeventSignalOf(sig))
// sees the stop request sig. Windows: libevent's signal events are the C
// run-time's signals, and wine's C run-time turns only Ctrl+C into one (its
// SIGBREAK handler never runs for Ctrl+Break).
bool TestLibeventSeesStopRequest(int sig);

// Whether a second stop request reaches a handler that has not yet passed the
// first one on (Linux: signals interrupt whatever runs; Windows: the console
// delivers one event at a time, the next once every handler of the last has
// returned).
bool TestSecondStopRequestReachesABusyHandler();

// A signal that nothing else in a test program uses and that raise()
// delivers to a handler installed in it: SIGUSR1 (Linux); on Windows one of
// the C run-time's, SIGFPE (raised, never a real fault).
int TestSpareSignal();
