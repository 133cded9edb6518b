// Catching the stop requests (platform/PlatformSignal.h), the same on both
// systems: one catch per request at a time, its wake socket readable once a
// request came, and the request kept from the host's handler until the
// catch ends. A host's own choices over a real client are in
// tests/api/HostsTest.cpp.
#include "common/TestProcess.h"
#include "common/TestSignals.h"
#include "common/TestSocket.h"
#include "platform/PlatformSignal.h"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>

namespace
{

// Waits up to 3 s for the request to reach the catch (on Windows a thread of
// the console's brings it).
bool WokenWithin3s(platform::CStopSignalCatch& catcher)
{
    if (!WaitReadable(static_cast<TestSocketFd>(catcher.WakeSocket()), 3000))
        return false;
    return catcher.TakeWake();
}

TEST(SignalTest, OneCatchAtATimeWakesAndKeepsTheRequestUntilItEnds)
{
    for (int sig : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(sig);
        CTestHostStopHandler host(sig);
        {
            platform::CStopSignalCatch catcher(sig);
            ASSERT_EQ(platform::EStopSignalCatch::kCatching, catcher.State());
            ASSERT_NE(platform::kInvalidSocket, catcher.WakeSocket());
            {
                platform::CStopSignalCatch second(sig);
                EXPECT_EQ(platform::EStopSignalCatch::kHeldByAnother, second.State());
                EXPECT_EQ(platform::kInvalidSocket, second.WakeSocket());
            }
            EXPECT_FALSE(catcher.TakeWake()) << "woken before any request";
            EXPECT_FALSE(catcher.Caught());

            ASSERT_TRUE(TestSendStopRequestToSelf(sig));
            EXPECT_TRUE(WokenWithin3s(catcher));
            EXPECT_TRUE(catcher.Caught());
            EXPECT_FALSE(catcher.TakeWake()) << "one wake per request";
            EXPECT_EQ(0, host.Count()) << "the host's handler got the request while it was caught";
        }
        // Ended: the request goes on to the host's handler.
        for (int waited = 0; waited < 3000 && host.Count() == 0; waited += 10)
            TestSleepMs(10);
        EXPECT_EQ(1, host.Count());

        // The signal is free again, and nothing was left to wake a new catch.
        platform::CStopSignalCatch again(sig);
        EXPECT_EQ(platform::EStopSignalCatch::kCatching, again.State());
        EXPECT_FALSE(again.TakeWake());
        EXPECT_FALSE(again.Caught());
    }
}

} // namespace
