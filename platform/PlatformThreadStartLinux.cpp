#include "platform/PlatformThreadStart.h"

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

} // namespace platform
