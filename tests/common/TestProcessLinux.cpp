// The process helper on Linux: children are forked and exec /proc/self/exe;
// their output comes through a pipe that a thread of the helper drains.
#include "common/TestProcess.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

// Starts a child with fork and execve and follows it on two paths: waitpid tells when the process
// has ended, and a reader thread collects its output until the pipe closes. StartProgram comes
// first and succeeds once per object, since the pid is kept after the child ends. The state is
// shared by the object and the thread, so a detached reader can outlive its CTestChild. The mutex
// guards the collected output and its end flag; the pid, status and reaped flag are not touched by
// the reader.
extern char** environ;

void TestSetEnv(const char* name, const char* value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

unsigned long TestProcessId()
{
    return static_cast<unsigned long>(getpid());
}

unsigned long TestThreadId()
{
    return static_cast<unsigned long>(syscall(SYS_gettid));
}

std::string TestSelfPath()
{
    char path[4096];
    // readlink writes no terminating null, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string TestFindProgram(const std::string& name)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();)
    {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        // Empty entries are passed over: in "/usr/bin::/bin" the second round has at and end both
        // 9, and the search moves on to "/bin".
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return std::string();
}

void TestSleepMs(unsigned ms)
{
    // 1500 ms becomes 1 s and 500000000 ns, as the nanosecond part must stay below one second.
    // When a signal interrupts the sleep, nanosleep writes the time left into t, and the loop
    // sleeps for that rest.
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR)
    {
    }
}

struct CTestChild::SState
{
    pid_t pid = -1;
    int nStatus = 0;
    bool bReaped = false;
    std::mutex mutex;
    std::condition_variable cv;
    std::string strOutput;
    bool bOutputEnded = false;
    std::thread reader;

    // Reaps the child when it has ended (or, with block, once it ends).
    bool Reap(bool block)
    {
        // A child is reaped once; after that the system may give its pid to another process, so
        // waitpid is not called again and nStatus keeps its value. While the child runs, WNOHANG
        // makes waitpid return 0 and the result stays false.
        if (bReaped || pid < 0)
            return bReaped;
        pid_t got;
        do
            got = waitpid(pid, &nStatus, block ? 0 : WNOHANG);
        while (got < 0 && errno == EINTR);
        if (got == pid)
            bReaped = true;
        return bReaped;
    }
};

CTestChild::CTestChild() : m_pState(std::make_shared<SState>()) {}

CTestChild::~CTestChild()
{
    if (m_pState->pid > 0 && !m_pState->Reap(false))
        Kill();
    if (!m_pState->reader.joinable())
        return;
    // A std::thread destroyed while joinable ends the whole program, so the reader is either
    // joined or detached. Once the end flag is set it has just the pipe to close, and join returns
    // soon.
    bool ended;
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        ended = m_pState->bOutputEnded;
    }
    if (ended)
        m_pState->reader.join();
    else
        m_pState->reader.detach(); // a grandchild holds the output open
}

bool CTestChild::StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                              const STestChildOptions& options)
{
    if (m_pState->pid > 0)
        return false;
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls, as other threads may hold locks.
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of args, as envp does into env, so neither vector may change
    // before execve.
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        bool replaced = false;
        // The name is compared together with "=": an override of LOG replaces "LOG=1" but keeps
        // "LOG_FILE=x". Replaced entries are left out so that the child does not see two values
        // for one name.
        for (const auto& kv : options.vecEnv)
            replaced = replaced || entry.compare(0, kv.first.size() + 1, kv.first + "=") == 0;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& kv : options.vecEnv)
        env.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps the pipe out of other children started meanwhile, whose copy of the
    // write end would hold back the end of output. The copies dup2 makes lack the flag, so
    // descriptors 1 and 2 survive execve.
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    int errFile = -1;
    if (!options.bWithStandardError && !options.strStandardErrorFile.empty())
        errFile = open(options.strStandardErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool withErr = options.bWithStandardError;
    const bool privileged = options.bPrivileged;
    const uid_t user = options.nUser;
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(out[1], 1);
        if (withErr)
            dup2(out[1], 2);
        else if (errFile >= 0)
            dup2(errFile, 2);
        // Each step that fails before the program runs has its own exit code: 90 here, 89 for the
        // change of user, 127 for execve.
        if (privileged && setresuid(65534, 0, 0) != 0)
            _exit(90);
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (user != 0 && (setgid(user) != 0 || setuid(user) != 0))
            _exit(89);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent's own write end must go, or the reader would never see the end of the output.
    close(out[1]);
    if (errFile >= 0)
        close(errFile);
    if (pid < 0)
    {
        close(out[0]);
        return false;
    }
    m_pState->pid = pid;
    std::shared_ptr<SState> state = m_pState;
    const int readEnd = out[0];
    m_pState->reader = std::thread(
        [state, readEnd]
        {
            char buf[4096];
            for (;;)
            {
                ssize_t n = read(readEnd, buf, sizeof(buf));
                if (n < 0 && errno == EINTR)
                    continue;
                // Locked after read returns, so a silent child does not block Output or
                // WaitForOutput. A read error counts as the end, like a return of 0.
                std::lock_guard<std::mutex> lock(state->mutex);
                if (n <= 0)
                {
                    state->bOutputEnded = true;
                    state->cv.notify_all();
                    break;
                }
                state->strOutput.append(buf, static_cast<size_t>(n));
                state->cv.notify_all();
            }
            close(readEnd);
        });
    return true;
}

bool CTestChild::WaitForOutput(const std::string& text, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    // The wait also stops when the output ends, so the text is looked for once more to tell the
    // two apart. Searching the whole output finds a text that arrived in two reads.
    return m_pState->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this, &text] {
                                     return m_pState->strOutput.find(text) != std::string::npos ||
                                            m_pState->bOutputEnded;
                                 }) &&
           m_pState->strOutput.find(text) != std::string::npos;
}

bool CTestChild::Wait(int timeoutMs)
{
    // A child that was never started counts as ended.
    if (m_pState->pid < 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_pState->Reap(false))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        TestSleepMs(5);
    }
    // The output of a child that has ended is read to its end (a grandchild
    // that holds the pipe open is not waited for beyond the bound).
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    // With timeoutMs 2000 and a child that ends at 1990 ms, this can last until 3000 ms. The
    // result is true either way, as the process itself has ended.
    m_pState->cv.wait_until(lock, deadline + std::chrono::seconds(1),
                            [this] { return m_pState->bOutputEnded; });
    return true;
}

void CTestChild::Kill()
{
    if (m_pState->pid < 0 || m_pState->bReaped)
        return;
    // SIGKILL cannot be caught, so the blocking Reap that follows comes to an end and leaves no
    // zombie.
    kill(m_pState->pid, SIGKILL);
    m_pState->Reap(true);
}

bool CTestChild::Running()
{
    return m_pState->pid > 0 && !m_pState->Reap(false);
}

unsigned long CTestChild::Id() const
{
    return static_cast<unsigned long>(m_pState->pid);
}

std::string CTestChild::Output() const
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->strOutput;
}

int CTestChild::ExitCode()
{
    if (!m_pState->Reap(false))
        return -1;
    return WIFEXITED(m_pState->nStatus) ? WEXITSTATUS(m_pState->nStatus) : -1;
}

bool CTestChild::SendStopRequest(int sig)
{
    // An ended child not yet reaped still holds its pid, so the signal cannot reach a stranger;
    // after reaping nothing is sent.
    return m_pState->pid > 0 && !m_pState->bReaped && kill(m_pState->pid, sig) == 0;
}

bool CTestChild::EndedByStopRequest(int sig)
{
    // A child that handles sig and exits by itself gives false, even with a nonzero exit status.
    return m_pState->Reap(false) && WIFSIGNALED(m_pState->nStatus) && WTERMSIG(m_pState->nStatus) == sig;
}
