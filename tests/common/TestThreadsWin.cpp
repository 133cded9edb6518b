// Host threads on Windows: no signals to a thread, no cancellation; the
// thread itself is an ordinary one.
#include "common/TestThreads.h"

#include <thread>
#include <windows.h>

bool TestThreadsTakeSignals()
{
    return false;
}

long MsUnderSignals(const std::function<void()>&)
{
    return -2;
}

bool TestProgramsRunThreadKeyDestructors()
{
    return false;
}

bool TestThreadsCanBeCancelled()
{
    return false;
}

struct CTestCancellableThread::SState
{
    std::thread thread;
};

CTestCancellableThread::CTestCancellableThread(std::function<void()> fn) : m_pState(new SState)
{
    m_pState->thread = std::thread(std::move(fn));
}

CTestCancellableThread::~CTestCancellableThread()
{
    Join();
}

bool CTestCancellableThread::Started() const
{
    return m_pState->thread.joinable();
}

bool CTestCancellableThread::CancelAndJoin()
{
    return false;
}

void CTestCancellableThread::Join()
{
    if (m_pState->thread.joinable())
        m_pState->thread.join();
}
