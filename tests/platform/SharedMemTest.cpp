// Named shared-memory sections and the publisher's claim
// (platform/PlatformSharedMem.h), the same on both systems, in this user's
// scope: a created section is shared by every open of its name and is
// trusted by its creator, a second create of a name is refused, a missing
// name opens nothing; the claim shows a live publisher to the other holders,
// one holder at a time, and a holder that is killed shows none. Another
// user's sections and claims are each system's own mechanism
// (../api/linux/SharedMemIntLinuxTest.cpp, windows/WinSharedMemTest.cpp).
#include "common/TestProcess.h"
#include "common/TestSharedMem.h"
#include "platform/PlatformSharedMem.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace
{

const char kNameEnv[] = "KESTRUM_TEST_SECTION_NAME";
const size_t kSize = 8;

class SharedMemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int s_nTest = 0;
        const std::string prefix =
            "kestrum-shm-" + std::to_string(TestProcessId()) + "-" + std::to_string(++s_nTest) + ".";
        m_strName = platform::ShmObjectName(platform::SHM_SCOPE_USER, prefix, "contract", "");
        TestRemoveSharedMemory(m_strName);
    }
    void TearDown() override { TestRemoveSharedMemory(m_strName); }

    platform::ShmSection* Create()
    {
        return platform::ShmCreate(m_strName.c_str(), platform::SHM_SCOPE_USER, kSize);
    }
    platform::ShmSection* Open()
    {
        return platform::ShmOpenExisting(m_strName.c_str(), platform::SHM_SCOPE_USER);
    }

    std::string m_strName;
};

TEST_F(SharedMemTest, CreatedSectionIsSharedByEveryOpenOfItsName)
{
    EXPECT_FALSE(platform::ShmNameExists(m_strName.c_str()));
    int error = 0;
    EXPECT_EQ(nullptr, platform::ShmOpenExisting(m_strName.c_str(), platform::SHM_SCOPE_USER, &error))
        << "nothing of that name yet";

    platform::ShmSection* a = Create();
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(platform::ShmNameExists(m_strName.c_str()));
    EXPECT_TRUE(platform::ShmIsWritable(a));
    std::string why;
    EXPECT_TRUE(platform::ShmIsTrusted(a, &why)) << why;
    EXPECT_TRUE(platform::ShmIsClaimTrusted(a, &why)) << why;
    EXPECT_EQ(nullptr, Create()) << "the name exists already";

    platform::ShmSection* b = Open();
    ASSERT_NE(nullptr, b);
    EXPECT_TRUE(platform::ShmIsWritable(b));
    volatile uint32_t* viewA = static_cast<volatile uint32_t*>(platform::ShmMap(a, kSize));
    volatile uint32_t* viewB = static_cast<volatile uint32_t*>(platform::ShmMap(b, kSize));
    ASSERT_NE(nullptr, viewA);
    ASSERT_NE(nullptr, viewB);
    EXPECT_EQ(0u, viewB[0]) << "zero-filled";
    viewA[1] = 28324;
    EXPECT_EQ(28324u, viewB[1]);
    EXPECT_TRUE(platform::ShmIsStillNamed(a));
    EXPECT_TRUE(platform::ShmIsStillNamed(b));
    platform::ShmClose(a);
    EXPECT_EQ(28324u, viewB[1]) << "the other open keeps the section";
    platform::ShmClose(b);
}

TEST_F(SharedMemTest, TheClaimShowsALivePublisherToTheOtherHolders)
{
    platform::ShmSection* a = Create();
    platform::ShmSection* b = Open();
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_FALSE(platform::ShmClaimedByOther(a));
    EXPECT_FALSE(platform::ShmClaimedByOther(b));

    ASSERT_TRUE(platform::ShmClaim(a));
    EXPECT_TRUE(platform::ShmClaimedByOther(b));
    EXPECT_FALSE(platform::ShmClaimedByOther(a)) << "its own claim is no other's";
    EXPECT_FALSE(platform::ShmClaim(b)) << "one holder at a time";

    platform::ShmUnclaim(a);
    EXPECT_FALSE(platform::ShmClaimedByOther(b));
    ASSERT_TRUE(platform::ShmClaim(b));
    EXPECT_TRUE(platform::ShmClaimedByOther(a));
    platform::ShmClose(b); // gives the claim up
    EXPECT_FALSE(platform::ShmClaimedByOther(a));
    EXPECT_TRUE(platform::ShmClaim(a));
    platform::ShmClose(a);
}

// The holder in another process: this program again, which opens the
// section named in its environment, claims it and waits to be killed.
TEST(SharedMemHelper, DISABLED_ClaimAndWait)
{
    const char* name = std::getenv(kNameEnv);
    if (name == nullptr)
        GTEST_SKIP();
    platform::ShmSection* section = platform::ShmOpenExisting(name, platform::SHM_SCOPE_USER);
    ASSERT_NE(nullptr, section);
    ASSERT_TRUE(platform::ShmClaim(section));
    std::printf("claimed\n");
    std::fflush(stdout);
    TestSleepMs(60000); // killed by the test long before
}

TEST_F(SharedMemTest, AKilledHolderShowsNoPublisher)
{
    platform::ShmSection* section = Create(); // held here across the kill
    ASSERT_NE(nullptr, section);
    CTestChild holder;
    STestChildOptions options;
    options.vecEnv = {{kNameEnv, m_strName}};
    ASSERT_TRUE(holder.Start("SharedMemHelper.DISABLED_ClaimAndWait", options));
    ASSERT_TRUE(holder.WaitForOutput("claimed", 30000)) << holder.Output();
    EXPECT_TRUE(platform::ShmClaimedByOther(section));
    EXPECT_FALSE(platform::ShmClaim(section));
    holder.Kill();
    EXPECT_FALSE(platform::ShmClaimedByOther(section)) << "a killed holder's claim was still shown";
    EXPECT_TRUE(platform::ShmClaim(section)) << "the next publisher takes over";
    platform::ShmClose(section);
}

} // namespace
