// The stop-request catch and fork (Linux): a child forked while its parent
// catches a signal inherits the handler but not the catch, so its own
// request goes to the disposition the parent's host had chosen, and never
// wakes the parent's loop.
#include "common/TestSignals.h"
#include "common/TestUsers.h"
#include "platform/PlatformSignal.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

TEST(PlatformSignalTest, ForkedChildsRequestGoesToTheHostsHandlerNotToTheParentsCatch)
{
    if (!TestSystemForks())
        GTEST_SKIP() << "needs fork";
    CTestHostStopHandler host(SIGTERM);
    platform::CStopSignalCatch catcher(SIGTERM);
    ASSERT_EQ(platform::EStopSignalCatch::kCatching, catcher.State());
    const int status = TestInForkedChild(
        [&host]
        {
            kill(getpid(), SIGTERM);
            return host.Count(); // 1: the host's handler ran in the child
        });
    EXPECT_EQ(1, status);
    EXPECT_FALSE(catcher.TakeWake()) << "the child's request woke the parent's catch";
    EXPECT_FALSE(catcher.Caught());
    EXPECT_EQ(0, host.Count());
}

} // namespace
