/*
 * Hands proc and arg to the new thread in a heap block, since StartThread may return before the
 * thread reads them. RunThread frees the block before it calls proc; a successful join later
 * releases the thread.
 */
#include "platform/PlatformThreadStart.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>

namespace platform
{

namespace
{

struct ThreadStart
{
    ThreadProc pfnProc;
    void* pArg;
};

void* RunThread(void* p)
{
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.pfnProc(start.pArg);
    return nullptr;
}

} // namespace

bool StartThread(ThreadProc proc, void* arg, ThreadHandle* pHandle)
{
    if (proc == nullptr || pHandle == nullptr)
        return false;
    ThreadStart* start = new (std::nothrow) ThreadStart{proc, arg};
    if (start == nullptr)
        return false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunThread, start) != 0)
    {
        // No thread took over the block, so it is still this function's to free.
        delete start;
        return false;
    }
    static_assert(sizeof(pthread_t) <= sizeof(ThreadHandle), "pthread_t fits the handle");
    *pHandle = static_cast<ThreadHandle>(thread);
    return true;
}

void JoinThread(ThreadHandle handle)
{
    pthread_join(static_cast<pthread_t>(handle), nullptr);
}

bool TryJoinThread(ThreadHandle handle, unsigned ms)
{
    timespec deadline;
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, so a retry after EINTR does not
    // lengthen the wait.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carries the overflow: 0.7 s plus 1500 ms gives 1 s and 1200000000 ns, made into 2 s and
    // 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int result;
    while ((result = pthread_timedjoin_np(static_cast<pthread_t>(handle), nullptr, &deadline)) == EINTR)
    {
    }
    return result == 0;
}

} // namespace platform
