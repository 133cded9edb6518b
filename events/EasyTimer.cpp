/*
 * Ticks a callback timer; interval 3 gives false, false, then a firing.
 */
#include "events/EasyTimer.h"

CEasyTimer::CEasyTimer(uint32_t interval, TimerCallback callback, void* arg, bool oneShot)
    : m_nInterval(interval), m_nElapsed(0), m_pfnCallback(callback), m_pArg(arg), m_bOneShot(oneShot ? 1 : 0)
{
}

bool CEasyTimer::Tick()
{
    ++m_nElapsed;
    if (m_nElapsed < m_nInterval)
        return false;
    if (m_pfnCallback != nullptr)
        m_pfnCallback(m_pArg);
    // Reset last, so the callback still sees the full count.
    m_nElapsed = 0;
    return true;
}
