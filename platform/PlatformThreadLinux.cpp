/*
 * Answers each request with direct system or C library calls and keeps no state of its own.
 */
#include "platform/PlatformThread.h"

#include <cerrno>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace platform
{

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint32_t CurrentProcessId()
{
    return static_cast<uint32_t>(getpid());
}

void SleepMs(unsigned ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000;
    // nanosleep requires tv_nsec below one billion, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted call writes the remaining time back into ts, so the retry sleeps only the
    // rest.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
    {
    }
}

LocalTimeOfDay GetLocalTimeOfDay()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &local);
    // Seconds and milliseconds come from one clock reading, so they cannot straddle a second
    // boundary.
    return LocalTimeOfDay{static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                          static_cast<unsigned>(local.tm_sec), static_cast<unsigned>(ts.tv_nsec / 1000000L)};
}

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000L);
}

int64_t WallClockSeconds()
{
    return static_cast<int64_t>(time(nullptr));
}

bool UtcCalendarTime(int64_t seconds, std::tm* pOut)
{
    time_t t = static_cast<time_t>(seconds);
    // gmtime_r returns null when the year does not fit the int tm_year.
    return pOut != nullptr && gmtime_r(&t, pOut) != nullptr;
}

} // namespace platform
