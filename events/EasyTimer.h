// CEasyTimer is one entry of a keyed timer table: an interval in ticks, the
// ticks counted so far and the callback it calls. Owned and ticked by its
// CEasyTimerHolder on the client thread only.
#pragma once

#include "events/KwEvent.h"

#include <cstdint>

class CEasyTimer
{
public:
    CEasyTimer(uint32_t interval, TimerCallback callback, void* arg, bool oneShot);

    // Counts one tick; when the interval is reached calls the callback (if
    // set), restarts the count and returns true. Intervals 0 and 1 fire on
    // every tick.
    bool Tick();

    bool IsOneShot() const { return m_bOneShot != 0; }
    uint32_t GetElapsed() const { return m_nElapsed; }

private:
    uint32_t m_nInterval;
    uint32_t m_nElapsed;
    TimerCallback m_pfnCallback;
    void* m_pArg;
    uint8_t m_bOneShot;
};
