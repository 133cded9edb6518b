/*
 * Remembers which process and thread constructed an object and compares the caller with them at
 * each check. A different thread in the same process aborts; a different process rebinds the
 * object to the caller, which is why the two ids are mutable under a const Check().
 */
#include "support/ThreadChecker.h"

#ifdef KESTRUM_THREAD_CHECKS

#include "platform/PlatformThread.h"
#include "support/DebugLog.h"

#include <cstdio>
#include <cstdlib>

CThreadChecker::CThreadChecker(const char* owner)
    : m_szOwner(owner), m_nProcessId(platform::CurrentProcessId()), m_nThreadId(platform::CurrentThreadId())
{
}

void CThreadChecker::Check() const
{
    const uint32_t thread = platform::CurrentThreadId();
    if (thread == m_nThreadId)
        return;
    const uint32_t process = platform::CurrentProcessId();
    if (process != m_nProcessId)
    {
        // A forked child: its only thread is the one that may use the object now.
        m_nProcessId = process;
        m_nThreadId = thread;
        return;
    }
    std::fprintf(stderr, "%s used on thread %u, made on thread %u\n", m_szOwner,
                 static_cast<unsigned>(thread), static_cast<unsigned>(m_nThreadId));
    // abort() need not flush stdio buffers, so the message is pushed out first.
    std::fflush(stderr);
    DebugLog("%s used on thread %u, made on thread %u\n", m_szOwner, static_cast<unsigned>(thread),
             static_cast<unsigned>(m_nThreadId));
    std::abort();
}

#endif
