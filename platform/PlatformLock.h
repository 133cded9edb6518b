// A process-wide lock for objects of static storage that must outlive every
// other static object: it needs no construction and has no destructor, so a
// thread that takes it while the library's static objects are being torn
// down (an exit handler, a late stop) still finds it intact. A
// zero-initialised StaticLock is ready (pthread_mutex_t with
// PTHREAD_MUTEX_INITIALIZER on Linux, SRWLOCK_INIT on Windows, both all
// zeros). Not recursive. Any thread may use it.
#pragma once

namespace platform
{

struct StaticLock
{
    void* opaque[8]; // room for the system's lock; zero-initialised means unlocked
};

void LockStatic(StaticLock* lock);
void UnlockStatic(StaticLock* lock);

// Holds a StaticLock for its scope.
class CStaticLockGuard
{
public:
    explicit CStaticLockGuard(StaticLock& lock) : m_pLock(&lock) { LockStatic(m_pLock); }
    ~CStaticLockGuard() { UnlockStatic(m_pLock); }

    CStaticLockGuard(const CStaticLockGuard&) = delete;
    CStaticLockGuard& operator=(const CStaticLockGuard&) = delete;

private:
    StaticLock* m_pLock;
};

} // namespace platform
