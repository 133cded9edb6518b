// Locks, and the annotations that name what each lock guards.
//
// StaticLock is a process-wide lock for objects of static storage that must
// outlive every other static object: it needs no construction and has no
// destructor, so a thread that takes it while the library's static objects
// are being torn down (an exit handler, a late stop) still finds it intact. A
// zero-initialised StaticLock is ready (pthread_mutex_t with
// PTHREAD_MUTEX_INITIALIZER on Linux, SRWLOCK_INIT on Windows, both all
// zeros). Not recursive. Any thread may use it.
//
// CMutex is a plain mutex for objects with a lifetime of their own.
//
// Under clang the KESTRUM_* annotations feed its thread-safety analysis
// (-Wthread-safety, an error in every clang build): data marked
// KESTRUM_GUARDED_BY(lock) may be touched only while lock is held. Other
// compilers see nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KESTRUM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRUM_THREAD_ANNOTATION(x)
#endif

#define KESTRUM_CAPABILITY(name) KESTRUM_THREAD_ANNOTATION(capability(name))
#define KESTRUM_SCOPED_CAPABILITY KESTRUM_THREAD_ANNOTATION(scoped_lockable)
#define KESTRUM_GUARDED_BY(lock) KESTRUM_THREAD_ANNOTATION(guarded_by(lock))
#define KESTRUM_PT_GUARDED_BY(lock) KESTRUM_THREAD_ANNOTATION(pt_guarded_by(lock))
#define KESTRUM_ACQUIRE(...) KESTRUM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESTRUM_RELEASE(...) KESTRUM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KESTRUM_TRY_ACQUIRE(...) KESTRUM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KESTRUM_REQUIRES(...) KESTRUM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KESTRUM_EXCLUDES(...) KESTRUM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// For the few functions whose locking the analysis cannot follow (the lock
// primitives, a forked child's only thread); each says why.
#define KESTRUM_NO_THREAD_SAFETY_ANALYSIS KESTRUM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform
{

struct KESTRUM_CAPABILITY("mutex") StaticLock
{
    void* opaque[8]; // room for the system's lock; zero-initialised means unlocked
};

void LockStatic(StaticLock* lock) KESTRUM_ACQUIRE(*lock);
void UnlockStatic(StaticLock* lock) KESTRUM_RELEASE(*lock);

// Holds a StaticLock for its scope.
class KESTRUM_SCOPED_CAPABILITY CStaticLockGuard
{
public:
    explicit CStaticLockGuard(StaticLock& lock) KESTRUM_ACQUIRE(lock) : m_pLock(&lock) { LockStatic(&lock); }
    ~CStaticLockGuard() KESTRUM_RELEASE() { UnlockStatic(m_pLock); }

    CStaticLockGuard(const CStaticLockGuard&) = delete;
    CStaticLockGuard& operator=(const CStaticLockGuard&) = delete;

private:
    StaticLock* m_pLock;
};

// std::mutex with the annotations (libstdc++'s own has none).
class KESTRUM_CAPABILITY("mutex") CMutex
{
public:
    // std::mutex itself is what the analysis takes on trust.
    void Lock() KESTRUM_ACQUIRE() KESTRUM_NO_THREAD_SAFETY_ANALYSIS { m_mutex.lock(); }
    void Unlock() KESTRUM_RELEASE() KESTRUM_NO_THREAD_SAFETY_ANALYSIS { m_mutex.unlock(); }
    // True when the lock was free and is now held.
    bool TryLock() KESTRUM_TRY_ACQUIRE(true) KESTRUM_NO_THREAD_SAFETY_ANALYSIS { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

// Holds a CMutex for its scope.
class KESTRUM_SCOPED_CAPABILITY CMutexGuard
{
public:
    explicit CMutexGuard(CMutex& mutex) KESTRUM_ACQUIRE(mutex) : m_pMutex(&mutex) { mutex.Lock(); }
    ~CMutexGuard() KESTRUM_RELEASE() { m_pMutex->Unlock(); }

    CMutexGuard(const CMutexGuard&) = delete;
    CMutexGuard& operator=(const CMutexGuard&) = delete;

private:
    CMutex* m_pMutex;
};

} // namespace platform
