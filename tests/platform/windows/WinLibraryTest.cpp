// KestrumClient.dll as a Windows host loads it, under wine or Windows: the
// thread-detach notification closes an ended thread's kept connection,
// FreeLibrary while the client thread runs does not crash the host, and a host in a folder whose name the
// ANSI code page cannot hold keeps host.ini beside it and its log and marker where the settings name them.
// (Result texts of ended threads and a machine-wide record published later are shown for both systems by
// ../../api/ExportsTest.cpp.) Each case runs in a child process (this program
// running WinLibraryHelper.DISABLED_Host, the case named in its environment),
// which installs an unhandled-exception filter with an exit code of its own
// and reports on standard output; the test checks both, as an exit code after
// a crash under wine can be 0.

// The listen-port record the kept-connection case publishes; before
// windows.h, whose macros clash with its names.
#include "api/SharedMemInt.h"
// Winsock before gtest and windows.h, which would bring in the old winsock.h.
#include <winsock2.h>
// Then windows.h.
#include <windows.h>
// The rest.
#include "common/TestProcess.h"
#include "common/WinWideFiles.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace
{

typedef const char*(__cdecl* RequestURLFunction)(const char*);
typedef void(__cdecl* StopFunction)(void);

const int kCrashExitCode = 97;

const char kCaseEnv[] = "KESTRUM_TEST_HOST_CASE";
const char kLogEnv[] = "KESTRUM_TEST_HOST_LOG";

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

// Runs this program as a host for one case; its output and exit code.
struct HostRun
{
    std::string strOutput;
    int nExitCode = -1;
};

// program (UTF-8) defaults to this test program.
HostRun RunHost(const std::string& which, const std::string& log, const std::string& program = "")
{
    HostRun run;
    STestChildOptions options;
    options.vecEnv = {{kCaseEnv, which}, {kLogEnv, log}};
    options.strProgram = program;
    CTestChild child;
    if (!child.Start("WinLibraryHelper.DISABLED_Host", options))
        return run;
    if (!child.Wait(60000))
        child.Kill();
    run.strOutput = child.Output();
    run.nExitCode = child.ExitCode();
    return run;
}

std::string g_strKeptResult;

DWORD WINAPI CallKept(LPVOID arg)
{
    g_strKeptResult = reinterpret_cast<RequestURLFunction>(arg)("http://kept.test/");
    return 0;
}

// Waits up to ms for s to become readable; false on time-out.
bool WaitReadable(SOCKET s, long ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return ::select(0, &readable, nullptr, nullptr, &tv) == 1;
}

// A listener on a free port of 127.0.0.1, or INVALID_SOCKET (reported).
SOCKET Listen(unsigned short* pPort)
{
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    if (listener == INVALID_SOCKET ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        std::printf("no listener: %d\n", WSAGetLastError());
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        return INVALID_SOCKET;
    }
    *pPort = ntohs(addr.sin_port);
    return listener;
}

// A host thread's kept connection to a local API played here with plain
// Winsock: the thread calls once and ends; its connection must close then,
// while the library is still loaded, not only when it is unloaded.
int KeptConnectionHost(RequestURLFunction requestURL, StopFunction stop, HMODULE dll)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    unsigned short port = 0;
    SOCKET listener = Listen(&port);
    if (listener == INVALID_SOCKET)
        return 2;
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, "KestrumClientListenPort", false);
    if (!record.Write(port))
    {
        std::printf("cannot publish the port\n");
        return 2;
    }
    HANDLE thread = CreateThread(nullptr, 0, CallKept, reinterpret_cast<LPVOID>(requestURL), 0, nullptr);
    if (!WaitReadable(listener, 10000))
    {
        std::printf("no connection came\n");
        return 2;
    }
    SOCKET peer = ::accept(listener, nullptr, nullptr);
    std::string request;
    char buf[512];
    while (request.find("\r\n\r\n") == std::string::npos && WaitReadable(peer, 10000))
    {
        int n = ::recv(peer, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nAPIResult;00;kept";
    ::send(peer, reply, sizeof(reply) - 1, 0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    std::printf("result: %s\n", g_strKeptResult.c_str());
    // The thread has ended: its record, and with it the socket, must be gone.
    bool closed = WaitReadable(peer, 5000) && ::recv(peer, buf, sizeof(buf), 0) <= 0;
    std::printf(closed ? "closed at thread end\n" : "still open after the thread ended\n");
    std::fflush(stdout);
    stop();
    FreeLibrary(dll);
    record.Write(0);
    closesocket(peer);
    closesocket(listener);
    std::printf("unloaded\n");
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
    if (which == "host-ini-beside")
    {
        // The client thread resolves the server's name at once and saves it
        // to host.ini beside this program.
        wchar_t self[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, self, MAX_PATH - 1);
        std::wstring ini = self;
        ini.resize(ini.find_last_of(L'\\') + 1);
        ini += L"host.ini";
        requestURL("http://host-ini.test/");
        for (int i = 0; i < 200 && GetFileAttributesW(ini.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
            Sleep(50);
        stop();
        FreeLibrary(dll);
        std::printf(GetFileAttributesW(ini.c_str()) != INVALID_FILE_ATTRIBUTES ? "host.ini kept\n"
                                                                               : "no host.ini\n");
        (void)log;
        return 0;
    }
    if (which == "thread-detach-kept")
        return KeptConnectionHost(requestURL, stop, dll);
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

TEST(WinLibraryHelper, DISABLED_Host)
{
    const char* which = std::getenv(kCaseEnv);
    const char* log = std::getenv(kLogEnv);
    if (which == nullptr || log == nullptr)
        GTEST_SKIP();
    const int code = Host(which, log);
    std::fflush(stdout);
    EXPECT_EQ(0, code);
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

TEST_F(WinLibraryTest, ThreadDetachClosesTheEndedThreadsKeptConnection)
{
    HostRun run = RunHost("thread-detach-kept", m_strLog);
    EXPECT_EQ(0, run.nExitCode) << run.strOutput;
    EXPECT_NE(std::string::npos, run.strOutput.find("result: kept")) << run.strOutput;
    EXPECT_NE(std::string::npos, run.strOutput.find("closed at thread end")) << run.strOutput;
    EXPECT_NE(std::string::npos, run.strOutput.find("unloaded")) << run.strOutput;
}

TEST_F(WinLibraryTest, FreeLibraryWhileTheClientThreadRunsDoesNotCrashTheHost)
{
    HostRun run = RunHost("unload-running", m_strLog);
    EXPECT_EQ(std::string::npos, run.strOutput.find("crashed")) << run.strOutput;
    EXPECT_NE(std::string::npos, run.strOutput.find("survived")) << run.strOutput;
    EXPECT_EQ(0, run.nExitCode) << run.strOutput;
}

TEST_F(WinLibraryTest, HostInAFolderOutsideTheAnsiCodePageKeepsHostIniAndItsLog)
{
    // "кэш" in UTF-8: Cyrillic, which the ANSI code page (1252 under wine) cannot hold.
    const std::string dir = TempPath("ini-\xD0\xBA\xD1\x8D\xD1\x88\\");
    const std::string program = dir + "host.exe";
    const std::string marker = dir + "Kestrum_EnableDebug";
    const std::string log = dir + "KestrumClient.log";
    ASSERT_TRUE(CreateDirectoryW(Wide(dir).c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(Wide(TestSelfPath()).c_str(), Wide(program).c_str(), FALSE));
    HANDLE file = CreateFileW(Wide(marker).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    // With the log on, the system resolver answers for localhost.
    SetEnvironmentVariableW(L"KESTRUM_DEBUG_MARKER", Wide(marker).c_str());
    SetEnvironmentVariableW(L"KESTRUM_LOG_FILE", Wide(log).c_str());
    SetEnvironmentVariableW(L"KESTRUM_SERVER_HOST", L"localhost");

    HostRun run = RunHost("host-ini-beside", log, program);
    EXPECT_EQ(0, run.nExitCode) << run.strOutput;
    EXPECT_NE(std::string::npos, run.strOutput.find("host.ini kept")) << run.strOutput;
    EXPECT_NE(std::string::npos, ReadAllWide(Wide(dir + "host.ini")).find("localhost=127.0.0.1;"))
        << ReadAllWide(Wide(dir + "host.ini"));
    const std::string text = ReadAllWide(Wide(log));
    EXPECT_NE(std::string::npos, text.find("DLL_PROCESS_ATTACH")) << text;

    for (const char* name : {"host.exe", "Kestrum_EnableDebug", "KestrumClient.log", "host.ini"})
        DeleteFileW(Wide(dir + name).c_str());
    RemoveDirectoryW(Wide(dir).c_str());
}

} // namespace
