// The static lock on Windows: a slim reader/writer lock, whose SRWLOCK_INIT
// is all zeros, taken exclusively.
#include "platform/PlatformLock.h"

#include <windows.h>

namespace platform
{

static_assert(sizeof(SRWLOCK) <= sizeof(StaticLock), "an SRW lock fits the lock");

// The primitives themselves are what the analysis takes on trust.
void LockStatic(StaticLock* lock) KESTRUM_NO_THREAD_SAFETY_ANALYSIS
{
    AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(lock->opaque));
}

void UnlockStatic(StaticLock* lock) KESTRUM_NO_THREAD_SAFETY_ANALYSIS
{
    ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(lock->opaque));
}

} // namespace platform
