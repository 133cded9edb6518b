// KestrumClient.dll as a Windows host loads it, under wine or Windows: the
// thread-detach notification frees a thread's result text, and FreeLibrary
// while the client thread runs does not crash the host. Each case runs in a
// child process (this program with "--host <case>"), which installs an
// unhandled-exception filter with an exit code of its own and reports on
// standard output; the test checks both, as an exit code after a crash
// under wine can be 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <windows.h>

namespace
{

typedef const char*(__cdecl* RequestURLFunction)(const char*);
typedef void(__cdecl* StopFunction)(void);

const int kCrashExitCode = 97;

std::string g_strSelf;

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info)
{
    std::printf("crashed: exception 0x%08lX\n",
                info && info->ExceptionRecord
                    ? static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode)
                    : 0ul);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

std::string TempPath(const std::string& name)
{
    char temp[MAX_PATH] = {};
    GetTempPathA(sizeof(temp), temp);
    return std::string(temp) + "kestrum-lib-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs this program as a host for one case; its output and exit code.
struct HostRun
{
    std::string strOutput;
    DWORD dwExitCode = 0xFFFFFFFF;
};

HostRun RunHost(const std::string& which, const std::string& log)
{
    HostRun run;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
        return run;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::string command = "\"" + g_strSelf + "\" --host " + which + " \"" + log + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    BOOL started =
        CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (!started)
    {
        CloseHandle(readEnd);
        return run;
    }
    char buf[512];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof(buf), &n, nullptr) && n > 0)
        run.strOutput.append(buf, n);
    WaitForSingleObject(pi.hProcess, 60000);
    GetExitCodeProcess(pi.hProcess, &run.dwExitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readEnd);
    return run;
}

DWORD WINAPI CallOnce(LPVOID arg)
{
    reinterpret_cast<RequestURLFunction>(arg)("http://thread-detach.test/");
    return 0;
}

// The host side: returns the process exit code.
int Host(const std::string& which, const std::string& log)
{
    SetUnhandledExceptionFilter(OnUnhandledException);
    HMODULE dll = LoadLibraryA(KESTRUMCLIENT_PATH);
    if (dll == nullptr)
    {
        std::printf("cannot load %s: %lu\n", KESTRUMCLIENT_PATH, static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    // Through void*: FARPROC's own type is not the exports' type.
    RequestURLFunction requestURL =
        reinterpret_cast<RequestURLFunction>(reinterpret_cast<void*>(GetProcAddress(dll, "RequestURL")));
    StopFunction stop =
        reinterpret_cast<StopFunction>(reinterpret_cast<void*>(GetProcAddress(dll, "StopKestrumClient")));
    if (requestURL == nullptr || stop == nullptr)
    {
        std::printf("exports missing\n");
        return 2;
    }
    if (which == "thread-detach")
    {
        // A host thread that calls once and ends: its text must go with it.
        HANDLE thread = CreateThread(nullptr, 0, CallOnce, reinterpret_cast<LPVOID>(requestURL), 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        stop();
        FreeLibrary(dll);
        std::printf("unloaded\n");
        (void)log;
        return 0;
    }
    if (which == "unload-running")
    {
        requestURL("http://unload.test/"); // starts the client thread
        FreeLibrary(dll);                  // without StopKestrumClient
        Sleep(1500);                       // the client's timers keep running its code
        std::printf("survived\n");
        std::fflush(stdout);
        return 0;
    }
    std::printf("unknown case %s\n", which.c_str());
    return 2;
}

class WinLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strMarker = TempPath("marker");
        m_strLog =
            TempPath(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
        std::ofstream(m_strMarker).put('x');
        DeleteFileA(m_strLog.c_str());
        _putenv_s("KESTRUM_DEBUG_MARKER", m_strMarker.c_str());
        _putenv_s("KESTRUM_LOG_FILE", m_strLog.c_str());
        _putenv_s("KESTRUM_SERVER_HOST", "127.0.0.1");
        _putenv_s("KESTRUM_TEST_SHM_PREFIX",
                  ("kestrum-lib-" + std::to_string(GetCurrentProcessId()) + ".").c_str());
    }
    void TearDown() override
    {
        DeleteFileA(m_strMarker.c_str());
        DeleteFileA(m_strLog.c_str());
    }
    std::string m_strMarker;
    std::string m_strLog;
};

TEST_F(WinLibraryTest, ThreadDetachFreesTheEndedThreadsResultText)
{
    HostRun run = RunHost("thread-detach", m_strLog);
    EXPECT_EQ(0u, run.dwExitCode) << run.strOutput;
    EXPECT_NE(std::string::npos, run.strOutput.find("unloaded")) << run.strOutput;
    const std::string log = ReadAll(m_strLog);
    EXPECT_NE(std::string::npos, log.find("DLL_PROCESS_ATTACH   0")) << log;
    EXPECT_NE(std::string::npos, log.find("DLL_PROCESS_DETACH   0"))
        << log << "\nthe thread's text outlived it";
}

TEST_F(WinLibraryTest, FreeLibraryWhileTheClientThreadRunsDoesNotCrashTheHost)
{
    HostRun run = RunHost("unload-running", m_strLog);
    EXPECT_EQ(std::string::npos, run.strOutput.find("crashed")) << run.strOutput;
    EXPECT_NE(std::string::npos, run.strOutput.find("survived")) << run.strOutput;
    EXPECT_EQ(0u, run.dwExitCode) << run.strOutput;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--host")
        return Host(argv[2], argv[3]);
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof(self) - 1);
    g_strSelf = self;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
