// kestrum-get's stop requests on Linux: SIGINT and SIGTERM stay blocked in the
// main thread and in the client thread that the library starts from it; the
// main thread takes them with sigtimedwait.
#include "StopSignals.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>

namespace
{

sigset_t g_stopSignals;

} // namespace

void TakeStopSignals()
{
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGINT);
    sigaddset(&g_stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);
}

int WaitForStopSignal(long ms)
{
    timespec timeout{ms / 1000, (ms % 1000) * 1000000};
    for (;;)
    {
        const int sig = sigtimedwait(&g_stopSignals, nullptr, &timeout);
        if (sig > 0)
            return sig;
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            return 0;
    }
}
