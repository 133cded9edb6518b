// Thread, process and clock services of the operating system.
// Any thread may call these functions.
#pragma once

#include <cstdint>

namespace platform
{

// The kernel's id of the calling thread.
uint32_t CurrentThreadId();

// The id of the calling process.
uint32_t CurrentProcessId();

// Sleeps the calling thread for the given number of milliseconds.
void SleepMs(unsigned ms);

// The local time of day of "now".
struct LocalTimeOfDay
{
    unsigned nHour;
    unsigned nMinute;
    unsigned nSecond;
    unsigned nMillisecond;
};
LocalTimeOfDay GetLocalTimeOfDay();

// Wall-clock seconds since 1970.
int64_t WallClockSeconds();

} // namespace platform
