// A Windows host of KestrumClient.dll for the end-to-end tests under wine:
//   kestrum-win-host --serve            start a client and keep it until killed
//   kestrum-win-host --get URL SECONDS  ask until URL has a response, print it
//   kestrum-win-host --repeat URL N     ask N times at once, print the last answer
// It loads the DLL as a host does and installs an unhandled-exception filter
// that prints "crashed" and exits with 97, since wine's exit code after a
// crash can be 0: the tests check the output as well as the code.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>

namespace
{

typedef const char*(__cdecl* RequestURLFunction)(const char*);
typedef void(__cdecl* StopFunction)(void);

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info)
{
    std::printf("crashed: exception 0x%08lX\n",
                info && info->ExceptionRecord
                    ? static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode)
                    : 0ul);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 97);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int main(int argc, char** argv)
{
    SetUnhandledExceptionFilter(OnUnhandledException);
    HMODULE dll = LoadLibraryA("KestrumClient.dll");
    if (dll == nullptr)
    {
        std::printf("cannot load KestrumClient.dll: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    RequestURLFunction requestURL =
        reinterpret_cast<RequestURLFunction>(reinterpret_cast<void*>(GetProcAddress(dll, "RequestURL")));
    StopFunction stop =
        reinterpret_cast<StopFunction>(reinterpret_cast<void*>(GetProcAddress(dll, "StopKestrumClient")));
    if (requestURL == nullptr || stop == nullptr)
        return 2;
    if (argc == 2 && std::string(argv[1]) == "--serve")
    {
        requestURL("kestrum-win-host:serve");
        std::printf("serving\n");
        std::fflush(stdout);
        for (;;)
            Sleep(60000);
    }
    if (argc == 4 && std::string(argv[1]) == "--get")
    {
        const DWORD deadline = GetTickCount() + static_cast<DWORD>(std::atoi(argv[3])) * 1000u;
        std::string got;
        do
        {
            got = requestURL(argv[2]);
            if (!got.empty())
                break;
            Sleep(500);
        } while (static_cast<LONG>(deadline - GetTickCount()) > 0);
        stop();
        std::printf("response: %s\n", got.c_str());
        return got.empty() ? 1 : 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--repeat")
    {
        const int n = std::atoi(argv[3]);
        std::string got;
        for (int i = 0; i < n; ++i)
            got = requestURL(argv[2]);
        std::printf("response: %s\n", got.c_str());
        std::printf("bits: %d\n", static_cast<int>(sizeof(void*) * 8));
        return 0;
    }
    std::printf("usage: kestrum-win-host --serve | --get URL SECONDS | --repeat URL N\n");
    return 2;
}
