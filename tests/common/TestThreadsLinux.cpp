// Host threads on Linux: SIGUSR1 through pthread_kill, pthread_cancel.
#include "common/TestThreads.h"

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace
{

// Runs test code on threads that are disturbed from outside. MsUnderSignals installs this empty
// handler, since an ignored signal would not interrupt a wait, and signals its thread until the
// call ends or time runs out. CTestCancellableThread keeps its function and thread state in an
// SState that the running thread reads, so the thread has to be joined before the object goes.
void IgnoreSignal(int) {}

void SleepMs(long ms)
{
    // The nanoseconds field must stay below one second, so ms may be 0 to 999; 2 gives 2000000.
    timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

} // namespace

bool TestThreadsTakeSignals()
{
    return true;
}

long MsUnderSignals(const std::function<void()>& call)
{
    struct sigaction action
    {
    };
    // The empty braces zeroed sa_flags, so SA_RESTART is off and interrupted waits return EINTR.
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous
    {
    };
    if (sigaction(SIGUSR1, &action, &previous) != 0)
        return -2;
    std::atomic<bool> done{false};
    std::thread waiter(
        [&]
        {
            call();
            done.store(true);
        });
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    while (!done.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
    {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        SleepMs(2);
    }
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    // Read before the join, after which done would be true in every case.
    bool ended = done.load();
    waiter.join(); // a stretched wait ends once the signals stop
    // Restored only after the join: SIGUSR1's default action would end the process if a late
    // signal met it.
    sigaction(SIGUSR1, &previous, nullptr);
    return ended ? ms : -1;
}

bool TestProgramsRunThreadKeyDestructors()
{
    return true;
}

bool TestThreadsCanBeCancelled()
{
    return true;
}

struct CTestCancellableThread::SState
{
    std::function<void()> fn;
    pthread_t thread{};
    bool bStarted = false;
    // Guards against a second pthread_join on the same thread, which is undefined.
    bool bJoined = false;
};

CTestCancellableThread::CTestCancellableThread(std::function<void()> fn) : m_pState(new SState)
{
    m_pState->fn = std::move(fn);
    m_pState->bStarted = pthread_create(
                             &m_pState->thread, nullptr,
                             [](void* p) -> void*
                             {
                                 // Cancellation unwinds through fn, so a catch (...) in it must
                                 // rethrow.
                                 static_cast<SState*>(p)->fn();
                                 return nullptr;
                             },
                             m_pState.get()) == 0;
}

CTestCancellableThread::~CTestCancellableThread()
{
    Join();
}

bool CTestCancellableThread::Started() const
{
    return m_pState->bStarted;
}

bool CTestCancellableThread::CancelAndJoin()
{
    if (!m_pState->bStarted || m_pState->bJoined)
        return false;
    pthread_cancel(m_pState->thread);
    void* status = nullptr;
    m_pState->bJoined = true;
    // If fn returned before the cancel took effect, status is null and the answer is false.
    return pthread_join(m_pState->thread, &status) == 0 && status == PTHREAD_CANCELED;
}

void CTestCancellableThread::Join()
{
    if (!m_pState->bStarted || m_pState->bJoined)
        return;
    m_pState->bJoined = true;
    pthread_join(m_pState->thread, nullptr);
}
