#include "api/SharedMemInt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const char kName[] = "KestrumClientListenPort";

// Each test gets its own record names through the test-only prefix, and
// removes what it made.
class SharedMemIntTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int s_nTest = 0;
        m_strPrefix = "kestrum-test-" + std::to_string(getpid()) + "-" + std::to_string(++s_nTest) + ".";
        setenv("KESTRUM_TEST_SHM_PREFIX", m_strPrefix.c_str(), 1);
        Unlink();
    }
    void TearDown() override
    {
        Unlink();
        unsetenv("KESTRUM_TEST_SHM_PREFIX");
    }
    void Unlink()
    {
        for (const char* n : {kName, "", "other"})
        {
            shm_unlink(CSharedMemInt::GlobalName(n).c_str());
            shm_unlink(CSharedMemInt::LocalName(n).c_str());
        }
        for (uid_t uid : {65534u, 65533u})
            shm_unlink(LocalNameOf(uid).c_str());
    }
    std::string LocalNameOf(uid_t uid)
    {
        return "/" + m_strPrefix + "local.kestrumclientlistenport." + std::to_string(uid);
    }

    // Runs fn in a child process (optionally as another user) and returns its
    // exit status; the child exits with fn's result.
    template <typename F> int InChild(uid_t uid, F fn)
    {
        pid_t pid = fork();
        if (pid == 0)
        {
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
                _exit(99);
            _exit(fn());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }

    std::string m_strPrefix;
};

TEST_F(SharedMemIntTest, FreshSectionReadsZero)
{
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kName, false);
    ASSERT_TRUE(record.IsOpen());
    EXPECT_EQ(0, record.Read());
    EXPECT_FALSE(record.DiffersFrom(0));
    // Names are lower-cased; root gets the machine-wide name.
    EXPECT_EQ("/" + m_strPrefix + "global.kestrumclientlistenport", record.GetObjectName());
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
    EXPECT_EQ(0, InChild(0,
                         []
                         {
                             CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
                             return reader.Read() == 28324 ? 0 : 1;
                         }));
    writer.Write(0);
    EXPECT_EQ(0, InChild(0,
                         []
                         {
                             CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
                             return reader.DiffersFrom(0) ? 1 : 0;
                         }));
}

TEST_F(SharedMemIntTest, ValueOfAKilledHolderReadsZero)
{
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    if (pid == 0)
    {
        CSharedMemInt writer(SMS_GLOBAL_OR_LOCAL, kName, false);
        writer.Write(28324);
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    {
        // A reader that keeps holding the section across the kill.
        CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
        EXPECT_EQ(28324, reader.Read());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(0, reader.Read());
        EXPECT_FALSE(reader.DiffersFrom(0));
    }
    CSharedMemInt later(SMS_GLOBAL_OR_LOCAL, kName, false);
    EXPECT_EQ(0, later.Read());
    close(ready[0]);
    close(ready[1]);
}

TEST_F(SharedMemIntTest, WrongMagicIsResetByTheOpener)
{
    std::string name = CSharedMemInt::GlobalName(kName);
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 8));
    unsigned char bytes[8] = {1, 2, 3, 4, 0xA4, 0x6E, 0, 0};
    ASSERT_EQ(8, pwrite(fd, bytes, 8, 0));
    {
        CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kName, false);
        ASSERT_TRUE(record.IsOpen());
        EXPECT_EQ(0, record.Read());
    }
    unsigned char after[8];
    ASSERT_EQ(8, pread(fd, after, 8, 0));
    const unsigned char expected[8] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(expected, after, 8));
    close(fd);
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

// The trust rule: a section that another user could have written is refused.
TEST_F(SharedMemIntTest, PlantedSectionsAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    // An ordinary user plants a world-writable machine-wide record and a
    // per-user record named for root, both holding a port of its choice.
    ASSERT_EQ(0, InChild(65534,
                         [this]
                         {
                             const std::string names[] = {CSharedMemInt::GlobalName(kName), LocalNameOf(0)};
                             for (const std::string& name : names)
                             {
                                 int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                                 if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, 8) != 0)
                                     return 1;
                                 unsigned char bytes[8] = {0x78, 0x56, 0x34, 0x12, 0x39, 0x05, 0, 0};
                                 if (pwrite(fd, bytes, 8, 0) != 8)
                                     return 1;
                             }
                             return 0;
                         }));
    CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kName, false);
    EXPECT_FALSE(record.IsOpen());
    EXPECT_EQ(0, record.Read());
    EXPECT_TRUE(record.DiffersFrom(0)); // not open: the caller answers 0 at once
}

TEST_F(SharedMemIntTest, UsersKeepToTheirOwnRecords)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as several users";
    // An ordinary user cannot make or write the machine-wide record: its
    // client publishes under its own per-user name, mode 0600.
    ASSERT_EQ(0, InChild(65534,
                         []
                         {
                             CSharedMemInt writer(SMS_GLOBAL_OR_LOCAL, kName, false);
                             if (!writer.IsOpen() || !writer.IsWritable())
                                 return 1;
                             if (writer.GetObjectName().find("local.kestrumclientlistenport.65534") ==
                                 std::string::npos)
                                 return 2;
                             struct stat st;
                             std::string path = "/dev/shm" + writer.GetObjectName();
                             if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600 ||
                                 st.st_uid != 65534)
                                 return 3;
                             writer.Write(4000);
                             return 0;
                         }));
    // Root does not take an ordinary user's record, and that user's port is
    // not seen by root or by a third user.
    CSharedMemInt rootRecord(SMS_GLOBAL_OR_LOCAL, kName, false);
    EXPECT_EQ("/" + m_strPrefix + "global.kestrumclientlistenport", rootRecord.GetObjectName());
    EXPECT_EQ(0, rootRecord.Read());
    EXPECT_EQ(0, InChild(65533,
                         []
                         {
                             CSharedMemInt other(SMS_GLOBAL_OR_LOCAL, kName, false);
                             return other.Read() == 0 &&
                                            other.GetObjectName().find(".65533") != std::string::npos
                                        ? 0
                                        : 1;
                         }));
}

TEST_F(SharedMemIntTest, OrdinaryUsersTrustRootsPublishedRecordReadOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as several users";
    // Nothing published by root: an ordinary user keeps to its own record
    // even though root's section exists.
    CSharedMemInt root(SMS_GLOBAL_OR_LOCAL, kName, false);
    EXPECT_EQ(0, InChild(65534,
                         []
                         {
                             CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
                             return reader.IsWritable() &&
                                            reader.GetObjectName().find("local.") != std::string::npos
                                        ? 0
                                        : 1;
                         }));
    // Root's client publishes: the user reads root's port, and cannot change it.
    root.Write(28324);
    EXPECT_EQ(0, InChild(65534,
                         []
                         {
                             CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
                             if (reader.Read() != 28324 || reader.IsWritable())
                                 return 1;
                             reader.Write(1234);
                             return 0;
                         }));
    EXPECT_EQ(28324, root.Read());
}

TEST_F(SharedMemIntTest, SessionScopeAndRefusedNames)
{
    CSharedMemInt a(SMS_SESSION, kName, false, "s1");
    CSharedMemInt b(SMS_SESSION, kName, false, "s2");
    ASSERT_TRUE(a.IsOpen());
    ASSERT_TRUE(b.IsOpen());
    a.Write(11);
    b.Write(22);
    EXPECT_EQ(11, a.Read());
    EXPECT_EQ(22, b.Read());
    std::string aName = a.GetObjectName();
    std::string bName = b.GetObjectName();
    // A session text or name that would leave the flat namespace is refused.
    CSharedMemInt slash(SMS_SESSION, kName, false, "../x");
    EXPECT_FALSE(slash.IsOpen());
    CSharedMemInt badName(SMS_LOCAL, "a/b", false);
    EXPECT_FALSE(badName.IsOpen());
    shm_unlink(aName.c_str());
    shm_unlink(bName.c_str());
}

} // namespace
