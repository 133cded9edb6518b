// kestrum-get's stop requests on Windows: the console's control events. The
// handler runs on a thread the system starts for each event; it records the
// event as SIGINT (Ctrl+C) or SIGTERM (Ctrl+Break, closing the console, log
// off, shut down) and wakes the main thread, which waits in WaitForStopSignal.
#include "StopSignals.h"

#include <atomic>
#include <csignal>
#include <windows.h>

namespace
{

HANDLE g_hStopEvent = nullptr;
std::atomic<int> g_nStopSignal{0};

BOOL WINAPI OnConsoleControl(DWORD dwEvent)
{
    int sig = dwEvent == CTRL_C_EVENT ? SIGINT : SIGTERM;
    int none = 0;
    g_nStopSignal.compare_exchange_strong(none, sig);
    SetEvent(g_hStopEvent);
    return TRUE;
}

} // namespace

void TakeStopSignals()
{
    g_hStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_hStopEvent != nullptr)
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

int WaitForStopSignal(long ms)
{
    if (g_hStopEvent == nullptr)
    {
        Sleep(static_cast<DWORD>(ms));
        return 0;
    }
    WaitForSingleObject(g_hStopEvent, static_cast<DWORD>(ms));
    return g_nStopSignal.load();
}
