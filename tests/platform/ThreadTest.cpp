// Ids, sleeps and clocks (platform/PlatformThread.h), the same on both
// systems: the ids are the system's, a sleep lasts at least its milliseconds
// (on the real clock: the sleep itself is what is tested), the wall clock is
// the C library's, and seconds since 1970 become UTC calendar fields.
#include "common/TestProcess.h"
#include "platform/PlatformThread.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>

namespace
{

TEST(ThreadTest, IdsAreTheSystems)
{
    EXPECT_EQ(TestProcessId(), platform::CurrentProcessId());
    EXPECT_EQ(TestThreadId(), platform::CurrentThreadId());
}

TEST(ThreadTest, SleepLastsAtLeastItsMilliseconds)
{
    const auto start = std::chrono::steady_clock::now();
    platform::SleepMs(120);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_GE(ms, 110); // the system's timer may round a little
    EXPECT_LT(ms, 5000);
}

TEST(ThreadTest, WallClockAndUtcCalendar)
{
    const int64_t now = platform::WallClockSeconds();
    EXPECT_LE(static_cast<int64_t>(std::time(nullptr)) - now, 2);
    EXPECT_GE(static_cast<int64_t>(std::time(nullptr)) - now, 0);
    const struct
    {
        int64_t seconds;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0},
        {1700000000, 2023, 11, 14, 22, 13, 20},
        {4102444800, 2100, 1, 1, 0, 0, 0}, // past 2038: a 64-bit time
    };
    for (const auto& c : cases)
    {
        std::tm tm{};
        ASSERT_TRUE(platform::UtcCalendarTime(c.seconds, &tm)) << c.seconds;
        EXPECT_EQ(c.year, tm.tm_year + 1900) << c.seconds;
        EXPECT_EQ(c.month, tm.tm_mon + 1) << c.seconds;
        EXPECT_EQ(c.day, tm.tm_mday) << c.seconds;
        EXPECT_EQ(c.hour, tm.tm_hour) << c.seconds;
        EXPECT_EQ(c.minute, tm.tm_min) << c.seconds;
        EXPECT_EQ(c.second, tm.tm_sec) << c.seconds;
    }
    const platform::LocalTimeOfDay t = platform::GetLocalTimeOfDay();
    EXPECT_LT(t.nHour, 24u);
    EXPECT_LT(t.nMinute, 60u);
    EXPECT_LT(t.nSecond, 61u);
    EXPECT_LT(t.nMillisecond, 1000u);
}

} // namespace
