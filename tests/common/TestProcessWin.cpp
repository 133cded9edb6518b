// The process helper on Windows: children are started with CreateProcessW
// from this program's path, with an environment block of their own; their
// output comes through an inherited pipe that a thread of the helper drains.
#include "common/TestProcess.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <windows.h>
// After windows.h.
#include "common/WinWideFiles.h"

namespace
{

// Starts a child process and gathers what it prints. StartProgram builds the command line and
// environment block, gives the child the write end of a pipe and leaves the read end to a thread
// that appends to strOutput in SState. WaitForOutput, Wait and Output look at that text under the
// state's mutex; the process handle and bKilled are used without it. Whether the child still runs
// is asked of its handle each time, and ExitCode and EndedByStopRequest give a result only once it
// has ended by itself.
std::string Narrow(const std::wstring& wide)
{
    // WideCharToMultiByte fails for a length of zero, so empty text is answered here.
    if (wide.empty())
        return std::string();
    // The first call only measures. The length is passed explicitly, so n counts no terminating
    // zero: one wide character U+00E9 gives n = 2.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n, nullptr,
                            nullptr);
    return out;
}

// An argument quoted the way the C run-time's command-line parser reads it
// back.
std::wstring Quoted(const std::wstring& arg)
{
    std::wstring out = L"\"";
    // Backslashes are counted, not written, until the next character is known, because they need
    // doubling only before a quote.
    size_t backslashes = 0;
    for (wchar_t c : arg)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes 2 * 1 + 1 = 3 backslashes and the quote, which the
        // parser reads as one backslash and a literal quote. Before other characters backslashes
        // stay as they are.
        if (c == L'"')
            out.append(2 * backslashes + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// Whether this program runs under wine (its ntdll says so).
bool UnderWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace

void TestSetEnv(const char* name, const char* value)
{
    // Both the C run-time's copy (getenv) and the process's own block
    // (GetEnvironmentVariableW, which the library reads).
    _putenv_s(name, value ? value : "");
    // A null value removes the variable here, as the empty string does for _putenv_s above.
    SetEnvironmentVariableW(Wide(name).c_str(), value ? Wide(value).c_str() : nullptr);
}

unsigned long TestProcessId()
{
    return GetCurrentProcessId();
}

unsigned long TestThreadId()
{
    return GetCurrentThreadId();
}

std::string TestSelfPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;)
    {
        DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0)
            return std::string();
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n is a
        // whole path. Otherwise the buffer doubles, 260 to 520 and so on.
        if (n < path.size())
        {
            path.resize(n);
            return Narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

std::string TestFindProgram(const std::string& name)
{
    wchar_t found[MAX_PATH] = {};
    // The .exe ending is added only to a name without an extension.
    if (SearchPathW(nullptr, Wide(name).c_str(), L".exe", MAX_PATH, found, nullptr) == 0)
        return std::string();
    return Narrow(found);
}

void TestSleepMs(unsigned ms)
{
    Sleep(ms);
}

// Shared by the CTestChild and its reader thread, so it outlives the object when the thread has to
// be detached. The mutex guards strOutput and bOutputEnded.
struct CTestChild::SState
{
    HANDLE hProcess = nullptr;
    DWORD dwId = 0;
    // Set when Kill ends a running process; the exit code is then ours and not the child's, so
    // ExitCode and EndedByStopRequest disregard it.
    bool bKilled = false;
    std::mutex mutex;
    std::condition_variable cv;
    std::string strOutput;
    // Set by the reader at the end of the pipe or on a read error; nothing is appended afterwards.
    bool bOutputEnded = false;
    std::thread reader;
};

CTestChild::CTestChild() : m_pState(std::make_shared<SState>()) {}

CTestChild::~CTestChild()
{
    if (m_pState->hProcess != nullptr && Running())
        Kill();
    // Destroying a joinable std::thread terminates the program, so the reader must be joined or
    // detached. It is joined only if its loop has ended, as ReadFile could otherwise block for
    // good. A detached reader keeps the state through its own pointer and closes the read end
    // itself.
    if (m_pState->reader.joinable())
    {
        bool ended;
        {
            std::lock_guard<std::mutex> lock(m_pState->mutex);
            ended = m_pState->bOutputEnded;
        }
        if (ended)
            m_pState->reader.join();
        else
            m_pState->reader.detach(); // a process the child started holds the output open
    }
    if (m_pState->hProcess != nullptr)
        CloseHandle(m_pState->hProcess);
}

// Good for one start per object: hProcess stays set after the child has ended, so a second call
// returns false.
bool CTestChild::StartProgram(const std::string& program, const std::vector<std::string>& args,
                              const STestChildOptions& options)
{
    if (m_pState->hProcess != nullptr || options.bPrivileged || options.nUser != 0)
        return false; // Windows starts no set-user-id programs; no other users here
    std::wstring command = Quoted(Wide(program));
    for (const std::string& arg : args)
        command += L" " + Quoted(Wide(arg));

    // This process's environment with the options' values over it, sorted
    // by name without case as Windows keeps it.
    struct NoCase
    {
        // Names differing only in case are one key, so an option "PATH" replaces the value of an
        // inherited "Path" and no second entry arises.
        bool operator()(const std::wstring& a, const std::wstring& b) const
        {
            return _wcsicmp(a.c_str(), b.c_str()) < 0;
        }
    };
    std::map<std::wstring, std::wstring, NoCase> env;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a row of zero-terminated strings closed by an empty one; wcslen(e) + 1 steps
    // over a string and its zero.
    for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += wcslen(e) + 1)
    {
        const std::wstring entry = e;
        const size_t eq = entry.find(L'=', 1); // "=C:=C:\..." entries begin with '='
        if (eq != std::wstring::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& kv : options.vecEnv)
        env[Wide(kv.first)] = Wide(kv.second);
    std::wstring envBlock;
    for (const auto& kv : env)
        envBlock += kv.first + L"=" + kv.second + L'\0';
    // A second zero ends the whole block, as in A=1\0B=2\0\0.
    envBlock += L'\0';

    // TRUE makes the handles created with it inheritable: both pipe ends and the error file.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
        return false;
    // The child needs only the write end. With a read end of its own, the pipe would still have a
    // reader after this process closed its end.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    HANDLE errFile = INVALID_HANDLE_VALUE;
    if (!options.bWithStandardError && !options.strStandardErrorFile.empty())
        errFile = CreateFileW(Wide(options.strStandardErrorFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The pipe comes first, then the named file. If neither is asked for, or the file could not be
    // opened, the child shares this process's standard error.
    si.hStdError = options.bWithStandardError        ? writeEnd
                   : errFile != INVALID_HANDLE_VALUE ? errFile
                                                     : GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    // With no application name, Windows takes the program from the quoted first word. The command
    // line must be writable, since CreateProcessW may change it, and the TRUE lets the child
    // inherit the standard handles.
    const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, &envBlock[0], nullptr, &si, &pi);
    // Must be closed here: the pipe ends only when its last write handle is gone, so a copy kept
    // in this process would leave the reader waiting for ever.
    CloseHandle(writeEnd);
    if (errFile != INVALID_HANDLE_VALUE)
        CloseHandle(errFile);
    if (!started)
    {
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(pi.hThread);
    m_pState->hProcess = pi.hProcess;
    m_pState->dwId = pi.dwProcessId;
    // The thread captures this copy and not the object, which may be destroyed while the thread
    // still reads.
    std::shared_ptr<SState> state = m_pState;
    m_pState->reader = std::thread(
        [state, readEnd]
        {
            char buf[4096];
            for (;;)
            {
                DWORD n = 0;
                // Blocks without holding the mutex, so the output so far can be read meanwhile. It
                // fails once all write ends are closed, which is the usual way out of the loop.
                const BOOL ok = ReadFile(readEnd, buf, sizeof(buf), &n, nullptr);
                std::lock_guard<std::mutex> lock(state->mutex);
                if (!ok || n == 0)
                {
                    state->bOutputEnded = true;
                    state->cv.notify_all();
                    break;
                }
                state->strOutput.append(buf, n);
                state->cv.notify_all();
            }
            CloseHandle(readEnd);
        });
    return true;
}

// Searches all output since the start, so text printed before the call counts. The text is looked
// for before the end flag, so a child's last words are still found, and a timeout of 0 looks once.
bool CTestChild::WaitForOutput(const std::string& text, int timeoutMs)
{
    // Polled: a timed wait of std::condition_variable is not to be relied on
    // with the 32-bit winpthreads (docs/windows.md).
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(m_pState->mutex);
            if (m_pState->strOutput.find(text) != std::string::npos)
                return true;
            if (m_pState->bOutputEnded)
                return false;
        }
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(5);
    }
}

bool CTestChild::Wait(int timeoutMs)
{
    if (m_pState->hProcess == nullptr)
        return true;
    if (WaitForSingleObject(m_pState->hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
        return false;
    // The rest of the output, but no waiting for a process the child started
    // that holds the pipe open.
    for (int i = 0; i < 200; ++i)
    {
        {
            std::lock_guard<std::mutex> lock(m_pState->mutex);
            if (m_pState->bOutputEnded)
                break;
        }
        // At most 200 rounds of 5 ms, about a second. The result is true even if the output is
        // still open then, as the process itself has ended.
        Sleep(5);
    }
    return true;
}

// Returns only when the process is gone, so Running is false afterwards. A child that had already
// ended keeps its own exit code.
void CTestChild::Kill()
{
    if (m_pState->hProcess == nullptr || !Running())
        return;
    m_pState->bKilled = true;
    TerminateProcess(m_pState->hProcess, 9);
    WaitForSingleObject(m_pState->hProcess, INFINITE);
}

bool CTestChild::Running()
{
    // A process handle is signalled when the process ends, so a zero wait that times out means it
    // still runs.
    return m_pState->hProcess != nullptr && WaitForSingleObject(m_pState->hProcess, 0) == WAIT_TIMEOUT;
}

unsigned long CTestChild::Id() const
{
    return m_pState->dwId;
}

std::string CTestChild::Output() const
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->strOutput;
}

// Gives -1 when the child was not started, still runs, was killed or ended with a code above 255,
// such as the status 0xC000013A; a code of 3 comes back as 3.
int CTestChild::ExitCode()
{
    DWORD code = 0;
    if (m_pState->hProcess == nullptr || Running() || m_pState->bKilled ||
        !GetExitCodeProcess(m_pState->hProcess, &code) || code > 255)
        return -1;
    return static_cast<int>(code);
}

bool CTestChild::SendStopRequest(int sig)
{
    if (m_pState->hProcess == nullptr || !Running() || (sig != SIGINT && sig != SIGTERM))
        return false;
    // The console delivers an event by starting a thread of the process at
    // the control routine; the routine's address is the same in every
    // process of one bitness.
    HMODULE module = GetModuleHandleW(L"kernelbase.dll");
    FARPROC routine = module != nullptr ? GetProcAddress(module, "CtrlRoutine") : nullptr;
    if (routine == nullptr)
        return false;
    // SIGTERM stands for Ctrl+Break here. The event number is passed as the thread's argument,
    // which the control routine takes as the event type.
    const ULONG_PTR type = sig == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
    HANDLE thread =
        CreateRemoteThread(m_pState->hProcess, nullptr, 0,
                           reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine)),
                           reinterpret_cast<void*>(type), 0, nullptr);
    if (thread == nullptr)
        return false;
    // Closing the handle does not stop the thread. True means that the request was delivered, not
    // that the child has acted on it.
    CloseHandle(thread);
    return true;
}

// The signal is not looked at: Ctrl+C and Ctrl+Break end an unhandling process with the same
// status.
bool CTestChild::EndedByStopRequest(int)
{
    DWORD code = 0;
    if (m_pState->hProcess == nullptr || Running() || m_pState->bKilled ||
        !GetExitCodeProcess(m_pState->hProcess, &code))
        return false;
    const DWORD kControlCExit = 0xC000013Au; // STATUS_CONTROL_C_EXIT
    // Under wine a code of 0 is accepted too, so there an ordinary exit with 0 also counts as
    // ended by the request.
    return code == kControlCExit || (UnderWine() && code == 0);
}
