// Thread, process and clock services of the operating system.
// Any thread may call these functions.
#pragma once

#include <cstdint>
#include <ctime>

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

// Milliseconds of a clock that never steps back and is the same for every
// process of the machine, read without entering the kernel (Linux: the
// coarse monotonic clock, a few milliseconds of resolution; Windows: the tick
// count).
uint64_t MonotonicMs();

// Wall-clock seconds since 1970.
int64_t WallClockSeconds();

// The UTC calendar fields of seconds since 1970 into *pOut. False when the
// time cannot be represented.
bool UtcCalendarTime(int64_t seconds, std::tm* pOut);

} // namespace platform
