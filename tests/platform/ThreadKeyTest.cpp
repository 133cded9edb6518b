// Thread-local slots (platform/PlatformThreadKey.h), the same on both
// systems: each thread has its own value, null until it sets one; an invalid
// slot gives null and refuses a value. The destructor that runs as a thread
// ends runs in a program that links the code itself on Linux; on Windows the
// shared library's thread-detach notification runs it
// (windows/WinLibraryTest.cpp shows it through the DLL).
#include "common/TestProcess.h"
#include "common/TestThreads.h"
#include "platform/PlatformThreadKey.h"
#include "platform/PlatformThreadStart.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace
{

std::mutex g_mutex;
std::vector<void*> g_vecDestroyed;

void Destroy(void* value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_vecDestroyed.push_back(value);
}

struct SOther
{
    platform::ThreadKey key;
    void* pSeen = reinterpret_cast<void*>(1);
    void* pValue = nullptr;
    std::atomic<bool>* pRelease = nullptr;
    std::atomic<bool> bSet{false};
};

// Another thread: looks at the slot, sets its own value, optionally waits.
void Other(void* arg)
{
    SOther* other = static_cast<SOther*>(arg);
    other->pSeen = platform::GetThreadKeyValue(other->key);
    platform::SetThreadKeyValue(other->key, other->pValue);
    other->bSet = true;
    while (other->pRelease != nullptr && !other->pRelease->load())
        TestSleepMs(1);
}

TEST(ThreadKeyTest, EachThreadHasItsOwnValue)
{
    platform::ThreadKey key = platform::CreateThreadKey(nullptr);
    ASSERT_NE(platform::kInvalidThreadKey, key);
    EXPECT_EQ(nullptr, platform::GetThreadKeyValue(key));
    int mine = 0;
    int theirs = 0;
    ASSERT_TRUE(platform::SetThreadKeyValue(key, &mine));
    EXPECT_EQ(&mine, platform::GetThreadKeyValue(key));

    SOther other;
    other.key = key;
    other.pValue = &theirs;
    platform::ThreadHandle handle = 0;
    ASSERT_TRUE(platform::StartThread(Other, &other, &handle));
    platform::JoinThread(handle);
    EXPECT_EQ(nullptr, other.pSeen) << "a new thread starts with null";
    EXPECT_EQ(&mine, platform::GetThreadKeyValue(key)) << "the other thread's value is its own";
    ASSERT_TRUE(platform::SetThreadKeyValue(key, nullptr));
    EXPECT_EQ(nullptr, platform::GetThreadKeyValue(key));
    platform::DeleteThreadKey(key);
}

TEST(ThreadKeyTest, AnInvalidSlotHasNoValue)
{
    int value = 0;
    EXPECT_EQ(nullptr, platform::GetThreadKeyValue(platform::kInvalidThreadKey));
    EXPECT_FALSE(platform::SetThreadKeyValue(platform::kInvalidThreadKey, &value));
}

TEST(ThreadKeyTest, DestructorRunsForAnEndingThreadsValueUntilTheSlotIsDeleted)
{
    if (!TestProgramsRunThreadKeyDestructors())
        GTEST_SKIP() << "Windows runs the destructors from the shared library's thread-detach notification";
    platform::ThreadKey key = platform::CreateThreadKey(Destroy);
    ASSERT_NE(platform::kInvalidThreadKey, key);
    g_vecDestroyed.clear();
    int value = 0;
    SOther other;
    other.key = key;
    other.pValue = &value;
    platform::ThreadHandle handle = 0;
    ASSERT_TRUE(platform::StartThread(Other, &other, &handle));
    platform::JoinThread(handle);
    EXPECT_EQ(std::vector<void*>{&value}, g_vecDestroyed);

    // A thread that holds null: nothing to destroy.
    g_vecDestroyed.clear();
    other.pValue = nullptr;
    ASSERT_TRUE(platform::StartThread(Other, &other, &handle));
    platform::JoinThread(handle);
    EXPECT_TRUE(g_vecDestroyed.empty());

    // Deleted while the thread still holds its value: no destructor after.
    std::atomic<bool> release{false};
    other.pValue = &value;
    other.pRelease = &release;
    other.bSet = false;
    ASSERT_TRUE(platform::StartThread(Other, &other, &handle));
    while (!other.bSet.load())
        TestSleepMs(1);
    platform::DeleteThreadKey(key);
    release = true;
    platform::JoinThread(handle);
    EXPECT_TRUE(g_vecDestroyed.empty());
}

} // namespace
