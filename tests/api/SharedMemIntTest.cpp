// The listen-port record as both systems keep it: one publisher at a time,
// its value read by other processes while it lives and 0 once it is killed
// (also by a reader that keeps the section open across the kill), names
// without case, session scopes and refused names. The Linux mechanism (modes,
// owners, other users, FIFOs, the claim's lock, fork) is in
// linux/SharedMemIntLinuxTest.cpp; the Windows one (access lists, planted
// sections and mutexes) in ../platform/windows/WinSharedMemTest.cpp.
#include "api/SharedMemInt.h"

#include "common/TestDir.h"
#include "common/TestProcess.h"
#include "common/TestSharedMem.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace
{

const char kName[] = "KestrumClientListenPort";
const char kPortEnv[] = "KESTRUM_TEST_RECORD_PORT";

// Each test gets its own record names through the test-only prefix, and
// removes what it made.
class SharedMemIntTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int s_nTest = 0;
        m_strPrefix =
            "kestrum-test-" + std::to_string(TestProcessId()) + "-" + std::to_string(++s_nTest) + ".";
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", m_strPrefix.c_str());
        Unlink();
    }
    void TearDown() override
    {
        Unlink();
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", nullptr);
    }
    void Unlink()
    {
        for (const char* n : {kName, "", "other"})
        {
            TestRemoveSharedMemory(CSharedMemInt::GlobalName(n));
            TestRemoveSharedMemory(CSharedMemInt::LocalName(n));
        }
    }

    // Starts this program as a child running helper, with this test's
    // record names and port (when not 0) in its environment.
    bool StartChild(CTestChild& child, const char* helper, int port)
    {
        STestChildOptions options;
        options.vecEnv = {{"KESTRUM_TEST_SHM_PREFIX", m_strPrefix}, {kPortEnv, std::to_string(port)}};
        return child.Start(std::string("SharedMemIntHelper.DISABLED_") + helper, options);
    }
    // Runs helper in a child to its end; its exit status.
    int RunChild(const char* helper, int port)
    {
        CTestChild child;
        if (!StartChild(child, helper, port))
            return -1;
        if (!child.Wait(30000))
            child.Kill();
        return child.ExitCode();
    }

    std::string m_strPrefix;
};

// The children: a reader that prints the value it reads, and a publisher
// that publishes the port it is given and waits to be killed.
TEST(SharedMemIntHelper, DISABLED_Read)
{
    if (std::getenv(kPortEnv) == nullptr)
        GTEST_SKIP();
    CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
    const int expected = std::atoi(std::getenv(kPortEnv));
    EXPECT_EQ(expected, reader.Read());
    EXPECT_EQ(expected != 0, reader.DiffersFrom(0));
}

TEST(SharedMemIntHelper, DISABLED_Publish)
{
    if (std::getenv(kPortEnv) == nullptr)
        GTEST_SKIP();
    CSharedMemInt writer(SMS_GLOBAL_OR_LOCAL, kName, false);
    ASSERT_TRUE(writer.Write(std::atoi(std::getenv(kPortEnv))));
    std::printf("published\n");
    std::fflush(stdout);
    TestSleepMs(60000); // killed by the test long before
}

TEST_F(SharedMemIntTest, FreshSectionReadsZero)
{
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kName, false);
    ASSERT_TRUE(record.IsOpen());
    EXPECT_EQ(0, record.Read());
    EXPECT_FALSE(record.DiffersFrom(0));
    // Names are lower-cased; root (on Windows: anyone under wine, which needs
    // no privilege for it) gets the machine-wide name.
    EXPECT_EQ(CSharedMemInt::GlobalName(kName), record.GetObjectName());
    EXPECT_NE(std::string::npos, record.GetObjectName().find(m_strPrefix)) << record.GetObjectName();
    EXPECT_NE(std::string::npos, record.GetObjectName().find("kestrumclientlistenport"))
        << record.GetObjectName();
}

TEST_F(SharedMemIntTest, CaseOfTheNameDoesNotMatter)
{
    CSharedMemInt writer(SMS_GLOBAL_OR_LOCAL, kName, false);
    writer.Write(28324);
    for (const char* n : {"kestrumclientlistenport", "KESTRUMCLIENTLISTENPORT", "KestrumCLIENTListenPort"})
    {
        CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, n, false);
        EXPECT_EQ(28324, reader.Read()) << n;
        EXPECT_TRUE(reader.DiffersFrom(0)) << n;
    }
}

TEST_F(SharedMemIntTest, EmptyOrNullNameUsesTheDefaultName)
{
    CSharedMemInt a(SMS_LOCAL, nullptr, false);
    CSharedMemInt b(SMS_LOCAL, "", false);
    EXPECT_EQ(CSharedMemInt::LocalName(nullptr), a.GetObjectName());
    EXPECT_NE(std::string::npos, a.GetObjectName().find("DefaultSharedMemIntName"));
    a.Write(7);
    EXPECT_EQ(7, b.Read());
}

TEST_F(SharedMemIntTest, AnotherProcessReadsTheValueWhileTheWriterHoldsIt)
{
    CSharedMemInt writer(SMS_GLOBAL_OR_LOCAL, kName, false);
    writer.Write(28324);
    EXPECT_EQ(0, RunChild("Read", 28324));
    writer.Write(0);
    EXPECT_EQ(0, RunChild("Read", 0));
}

// A publisher killed while it publishes: its port reads 0 for a reader that
// kept the section open across the kill (on Windows the section lives as long
// as any process holds it) and for one that opens it afresh, and the next
// client takes over. While it lived, a reader that came late saw its port
// and could not replace it.
TEST_F(SharedMemIntTest, ValueOfAKilledHolderReadsZero)
{
    CTestChild publisher;
    ASSERT_TRUE(StartChild(publisher, "Publish", 28324));
    ASSERT_TRUE(publisher.WaitForOutput("published", 30000)) << publisher.Output();
    {
        // A reader that keeps holding the section across the kill.
        CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
        EXPECT_EQ(28324, reader.Read());
        CSharedMemInt late(SMS_GLOBAL_OR_LOCAL, kName, false);
        EXPECT_EQ(28324, late.Read());
        EXPECT_FALSE(late.Write(28331)) << "the live publisher keeps its port";
        publisher.Kill();
        EXPECT_EQ(0, reader.Read()) << "a dead publisher's port was handed out";
        EXPECT_FALSE(reader.DiffersFrom(0));
        CSharedMemInt next(SMS_GLOBAL_OR_LOCAL, kName, false);
        EXPECT_EQ(0, next.Read());
        EXPECT_TRUE(next.Write(28331)) << "the next client takes over";
        EXPECT_EQ(28331, reader.Read());
        EXPECT_TRUE(next.Write(0));
    }
    CSharedMemInt later(SMS_GLOBAL_OR_LOCAL, kName, false);
    EXPECT_EQ(0, later.Read());
}

TEST_F(SharedMemIntTest, SecondPublisherWaitsForTheFirstToWithdraw)
{
    CSharedMemInt first(SMS_GLOBAL_OR_LOCAL, kName, false);
    CSharedMemInt second(SMS_GLOBAL_OR_LOCAL, kName, false);
    CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
    EXPECT_TRUE(first.Write(28324));
    // A live publisher keeps its port: the second neither hides nor clears it.
    EXPECT_FALSE(second.Write(28325));
    EXPECT_FALSE(second.Write(0));
    EXPECT_EQ(28324, reader.Read());
    EXPECT_TRUE(first.Write(0));
    EXPECT_EQ(0, reader.Read());
    EXPECT_TRUE(second.Write(28325));
    EXPECT_EQ(28325, reader.Read());
    // A publisher that ends without clearing leaves nothing behind either.
    {
        CSharedMemInt third(SMS_GLOBAL_OR_LOCAL, kName, false);
        EXPECT_FALSE(third.Write(1));
    }
    second.Write(0);
    {
        CSharedMemInt fourth(SMS_GLOBAL_OR_LOCAL, kName, false);
        EXPECT_TRUE(fourth.Write(4444));
        EXPECT_EQ(4444, reader.Read());
    }
    EXPECT_EQ(0, reader.Read());
    EXPECT_TRUE(first.Write(28324));
    EXPECT_EQ(28324, reader.Read());
}

// A session text or name that would leave the flat namespace is refused.
TEST_F(SharedMemIntTest, RefusedNamesOpenNothing)
{
    CSharedMemInt slash(SMS_SESSION, kName, false, "../x");
    EXPECT_FALSE(slash.IsOpen());
    EXPECT_EQ(0, slash.Read());
    EXPECT_FALSE(slash.Write(1));
    CSharedMemInt badName(SMS_LOCAL, "a/b", false);
    EXPECT_FALSE(badName.IsOpen());
}

} // namespace
