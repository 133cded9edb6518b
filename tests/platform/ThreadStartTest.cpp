// Joinable threads (platform/PlatformThreadStart.h), the same on both
// systems: a started thread runs its procedure with its argument on a thread
// of its own and is joined; a bounded join waits at most its bound while the
// thread runs and joins it once it has ended.
#include "common/TestProcess.h"
#include "platform/PlatformThread.h"
#include "platform/PlatformThreadStart.h"

#include <atomic>
#include <gtest/gtest.h>

namespace
{

struct SRun
{
    std::atomic<bool> bRan{false};
    std::atomic<bool> bRelease{false};
    std::atomic<uint32_t> nThread{0};
};

void RunUntilReleased(void* arg)
{
    SRun* run = static_cast<SRun*>(arg);
    run->nThread = platform::CurrentThreadId();
    while (!run->bRelease.load())
        TestSleepMs(1);
    run->bRan = true;
}

TEST(ThreadStartTest, StartedThreadRunsOnAThreadOfItsOwnAndIsJoined)
{
    SRun run;
    run.bRelease = true;
    platform::ThreadHandle handle = 0;
    ASSERT_TRUE(platform::StartThread(RunUntilReleased, &run, &handle));
    platform::JoinThread(handle);
    EXPECT_TRUE(run.bRan.load());
    EXPECT_NE(0u, run.nThread.load());
    EXPECT_NE(platform::CurrentThreadId(), run.nThread.load());
}

TEST(ThreadStartTest, BoundedJoinWaitsAtMostItsBoundWhileTheThreadRuns)
{
    SRun run;
    platform::ThreadHandle handle = 0;
    ASSERT_TRUE(platform::StartThread(RunUntilReleased, &run, &handle));
    EXPECT_FALSE(platform::TryJoinThread(handle, 50)) << "still running: the handle stays";
    EXPECT_FALSE(run.bRan.load());
    run.bRelease = true;
    EXPECT_TRUE(platform::TryJoinThread(handle, 10000));
    EXPECT_TRUE(run.bRan.load());
}

} // namespace
