// The static lock on Windows: a slim reader/writer lock, whose SRWLOCK_INIT
// is all zeros, taken exclusively.
#include "platform/PlatformLock.h"

#include <windows.h>

namespace platform
{

static_assert(sizeof(SRWLOCK) <= sizeof(StaticLock), "an SRW lock fits the lock");

void LockStatic(StaticLock* lock)
{
    AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(lock->opaque));
}

void UnlockStatic(StaticLock* lock)
{
    ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(lock->opaque));
}

} // namespace platform
