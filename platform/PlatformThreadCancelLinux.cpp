/*
 * Switches the thread's pthread cancel state and keeps, per thread, the deferral depth and the
 * state found by the outermost deferral. A window consults both before it enables cancellation, so
 * it does not turn it on for a thread that had it disabled.
 */
#include "platform/PlatformThreadCancel.h"

#include <pthread.h>

namespace platform
{

namespace
{

// How many deferrals the calling thread is inside, and its own cancellation
// setting from before the outermost one.
thread_local int t_nDeferrals = 0;
thread_local int t_nOuterState = PTHREAD_CANCEL_DISABLE;

} // namespace

CDeferCancellation::CDeferCancellation() : m_nPreviousState(PTHREAD_CANCEL_DISABLE)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_nPreviousState);
    // An inner deferral usually finds DISABLE, and saving that would keep later windows from
    // opening.
    if (t_nDeferrals++ == 0)
        t_nOuterState = m_nPreviousState;
}

CDeferCancellation::~CDeferCancellation()
{
    --t_nDeferrals;
    int ignored;
    pthread_setcancelstate(m_nPreviousState, &ignored);
}

CCancellationWindow::CCancellationWindow() : m_bOpened(false)
{
    if (t_nDeferrals > 0 && t_nOuterState == PTHREAD_CANCEL_ENABLE)
    {
        int ignored;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);
        m_bOpened = true;
    }
}

CCancellationWindow::~CCancellationWindow()
{
    if (m_bOpened)
    {
        int ignored;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    }
}

void CancellationPoint()
{
    CCancellationWindow window;
    pthread_testcancel();
}

} // namespace platform
