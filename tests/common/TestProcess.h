// This test program's own process, and children of it: the test program
// started again with a gtest filter (the helper tests a case runs in a fresh
// process: a host that is killed, a second publisher, a program started by
// user nobody), waited for with a bound and killed. One header for both
// systems; TestProcessLinux.cpp (fork and exec of /proc/self/exe) and
// TestProcessWin.cpp (CreateProcessW of this program's path) beside it.
// A CTestChild belongs to the thread that made it; the free functions may be
// called from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Sets (or with nullptr removes) an environment variable of this process.
void TestSetEnv(const char* name, const char* value);

// This process's id and the calling thread's id, as the system numbers them
// (the thread id as the debug log writes it: gettid on Linux,
// GetCurrentThreadId on Windows).
unsigned long TestProcessId();
unsigned long TestThreadId();

// The path of this test program (UTF-8).
std::string TestSelfPath();

// This test program as built for the other width of the same system (the
// 32-bit build beside a 64-bit one, on Windows), found in the folder that
// KESTRUM_TEST_OTHER_WIDTH_BIN names (scripts/test-windows sets it); "" when
// none is named or the program is not there.
std::string TestOtherWidthProgram();

// The path of a program of that name on the PATH, "" when there is none
// (on Windows the name with ".exe": a Linux program such as python3 is not
// to be started from a Windows test).
std::string TestFindProgram(const std::string& name);

// Waits ms milliseconds on the real clock (for a child or a peer outside the
// test's control; the library's own timers are driven by hand).
void TestSleepMs(unsigned ms);

struct STestChildOptions
{
    // Set in the child's environment, over this process's own.
    std::vector<std::pair<std::string, std::string>> vecEnv;
    // The program to start in place of this one (UTF-8 path; a copy of this
    // test program elsewhere); empty: this program.
    std::string strProgram;
    // The child's standard error goes with its output (else to this
    // process's standard error, or to strStandardErrorFile when one is named).
    bool bWithStandardError = true;
    std::string strStandardErrorFile;
    // Starts the child the way a set-user-id-root program started by user
    // nobody starts: real user nobody, effective user root (needs root;
    // only where the system has such programs: TestCanStartPrivileged()).
    bool bPrivileged = false;
    // The child runs as this user (user and group id; 0: as this process),
    // where this test may act as other users (TestCanActAsOtherUsers()).
    unsigned nUser = 0;
};

class CTestChild
{
public:
    CTestChild();
    // A child still running is killed.
    ~CTestChild();
    CTestChild(const CTestChild&) = delete;
    CTestChild& operator=(const CTestChild&) = delete;

    // Starts this program (or options.strProgram) with --gtest_filter=filter
    // and the disabled tests included, its output collected. False when it
    // could not be started.
    bool Start(const std::string& filter, const STestChildOptions& options = STestChildOptions());
    // Starts another program (UTF-8 path) with the arguments given;
    // options.strProgram is not used.
    bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                      const STestChildOptions& options = STestChildOptions());

    // Waits up to timeoutMs for text to appear in the child's output; true
    // when it has (false also when the child ended without it).
    bool WaitForOutput(const std::string& text, int timeoutMs);
    // Waits up to timeoutMs for the child to end; true when it has.
    bool Wait(int timeoutMs);
    // Ends the child at once (SIGKILL, TerminateProcess) and waits for it.
    void Kill();

    bool Running();
    // The child's process id.
    unsigned long Id() const;
    // What the child wrote so far.
    std::string Output() const;
    // The child's exit status (0 to 255), or -1 while it runs, when it was
    // killed or did not exit by itself.
    int ExitCode();

    // Sends the child the stop request sig (SIGINT or SIGTERM) the way the
    // system sends it (TestSignals.h): Linux, that signal to its process;
    // Windows, the console's Ctrl+C or Ctrl+Break event, as a thread of the
    // child at the system's control routine. False when it could not be sent.
    bool SendStopRequest(int sig);
    // Whether the child has ended the way a process ends when the stop
    // request sig finds no handler of its own: killed by that signal (Linux);
    // Windows, the console's default end, exit status STATUS_CONTROL_C_EXIT
    // (0 under wine, whose default handler exits with 0).
    bool EndedByStopRequest(int sig);

    struct SState;

private:
    // Shared with the thread that drains the child's output, which outlives a
    // child whose own children still hold the output open.
    std::shared_ptr<SState> m_pState;
};

// The lines of text that begin with prefix, each without the prefix and
// joined with "\n".
std::string LinesWithPrefix(const std::string& text, const std::string& prefix);

// Runs this program with the filter, waits for it (up to 60 s, then kills
// it) and returns the lines of its standard output that begin with prefix
// (see LinesWithPrefix), followed by "\n<exit status N>" when it did not
// exit with 0. The environment is this process's.
std::string RunSelf(const std::string& filter, const std::string& prefix,
                    const STestChildOptions& options = STestChildOptions());
