// Locks (platform/PlatformLock.h), the same on both systems: a
// zero-initialised static lock, never constructed, keeps threads apart, and
// so does the plain mutex.
#include "platform/PlatformLock.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{

platform::StaticLock g_lock; // zero-initialised: ready without construction
long g_nCount = 0;

TEST(LockTest, ThreadsTakeTheLocksOneAtATime)
{
    platform::CMutex mutex;
    long guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 20000; ++i)
                {
                    {
                        platform::CStaticLockGuard hold(g_lock);
                        ++g_nCount;
                    }
                    mutex.Lock();
                    ++guarded;
                    mutex.Unlock();
                }
            });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(80000, g_nCount);
    EXPECT_EQ(80000, guarded);
}

} // namespace
