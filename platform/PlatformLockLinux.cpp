// The static lock on Linux: a pthread mutex in the lock's zeroed storage,
// which is what PTHREAD_MUTEX_INITIALIZER makes with glibc.
#include "platform/PlatformLock.h"

#include <pthread.h>

namespace platform
{

static_assert(sizeof(pthread_mutex_t) <= sizeof(StaticLock), "a pthread mutex fits the lock");

// The primitives themselves are what the analysis takes on trust.
void LockStatic(StaticLock* lock) KESTRUM_NO_THREAD_SAFETY_ANALYSIS
{
    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(lock->opaque));
}

void UnlockStatic(StaticLock* lock) KESTRUM_NO_THREAD_SAFETY_ANALYSIS
{
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(lock->opaque));
}

} // namespace platform
