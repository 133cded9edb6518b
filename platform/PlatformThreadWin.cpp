// Windows thread, process and clock services: GetCurrentThreadId,
// GetCurrentProcessId, Sleep, GetLocalTime, GetSystemTimeAsFileTime and the
// C run-time's 64-bit gmtime.
#include "platform/PlatformThread.h"

#include <time.h>
#include <windows.h>

namespace platform
{

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(GetCurrentThreadId());
}

uint32_t CurrentProcessId()
{
    return static_cast<uint32_t>(GetCurrentProcessId());
}

void SleepMs(unsigned ms)
{
    Sleep(static_cast<DWORD>(ms));
}

LocalTimeOfDay GetLocalTimeOfDay()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    return LocalTimeOfDay{now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

uint64_t MonotonicMs()
{
    return static_cast<uint64_t>(GetTickCount64());
}

int64_t WallClockSeconds()
{
    // 100-nanosecond intervals since 1601, whatever width time_t has.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const int64_t kSecondsFrom1601To1970 = 11644473600LL;
    return static_cast<int64_t>(ticks / 10000000ULL) - kSecondsFrom1601To1970;
}

bool UtcCalendarTime(int64_t seconds, std::tm* pOut)
{
    if (pOut == nullptr)
        return false;
    __time64_t t = static_cast<__time64_t>(seconds);
    return _gmtime64_s(pOut, &t) == 0;
}

} // namespace platform
