// The listen-port record's Linux mechanism: POSIX shared-memory objects in
// /dev/shm, their modes and owners, other users (a test run as root acts as
// them in forked children), FIFOs planted under a record's name, the
// open-file-description lock that is the publisher's claim and a host that
// forks without exec. What the record does on both systems is in
// ../SharedMemIntTest.cpp.
#include "api/SharedMemInt.h"
#include "common/Prompt.h"
#include "common/TestDir.h"
#include "common/TestProcess.h"
#include "common/TestUsers.h"

#include <cstring>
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
class SharedMemIntLinuxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int s_nTest = 0;
        m_strPrefix =
            "kestrum-test-linux-" + std::to_string(getpid()) + "-" + std::to_string(++s_nTest) + ".";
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

TEST_F(SharedMemIntLinuxTest, WrongMagicIsResetByTheOpener)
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

// A host that forks without exec: the child shares the record's open file
// description, and with it any lock on it, but is no publisher, whether its
// parent's client claimed the record before the fork or claims it later (a
// client that waited for another publisher). Once the publisher's process is
// gone its port reads 0 and the next client may publish, while the child
// lives on.
TEST_F(SharedMemIntLinuxTest, ForkedChildDoesNotKeepAKilledPublisherAlive)
{
    struct Case
    {
        const char* what;
        bool bClaimBeforeFork;
    };
    const Case cases[] = {
        {"claimed before the fork", true},
        {"claimed after the fork", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        int ready[2], forked[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(forked));
        const bool bClaimBeforeFork = c.bClaimBeforeFork;
        pid_t publisher = fork();
        if (publisher == 0)
        {
            CSharedMemInt writer(SMS_GLOBAL_OR_LOCAL, kName, false);
            if (bClaimBeforeFork && !writer.Write(28324))
                _exit(1);
            pid_t child = fork();
            if (child == 0)
            {
                // Reported once its fork handlers have run, so that the
                // parent claims only after them and the test never races them.
                char f = 'f';
                if (write(forked[1], &f, 1) != 1)
                    _exit(2);
                for (;;)
                    pause();
            }
            char f = 0;
            if (read(forked[0], &f, 1) != 1)
                _exit(3);
            if (!bClaimBeforeFork && !writer.Write(28324))
                _exit(4);
            if (write(ready[1], &child, sizeof(child)) != static_cast<ssize_t>(sizeof(child)))
                _exit(5);
            for (;;)
                pause();
        }
        pid_t child = 0;
        ASSERT_EQ(static_cast<ssize_t>(sizeof(child)), read(ready[0], &child, sizeof(child)));
        CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
        EXPECT_EQ(28324, reader.Read());
        kill(publisher, SIGKILL);
        waitpid(publisher, nullptr, 0);
        EXPECT_EQ(0, reader.Read()) << "the forked child kept the killed publisher's port alive";
        CSharedMemInt next(SMS_GLOBAL_OR_LOCAL, kName, false);
        EXPECT_TRUE(next.Write(28325)) << "the next client was kept out";
        EXPECT_TRUE(next.Write(0));
        kill(child, SIGKILL);
        for (int fd : {ready[0], ready[1], forked[0], forked[1]})
            close(fd);
    }
}

// The trust rule: a section that another user could have written is refused.
TEST_F(SharedMemIntLinuxTest, PlantedSectionsAreRefused)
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

TEST_F(SharedMemIntLinuxTest, UsersKeepToTheirOwnRecords)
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

TEST_F(SharedMemIntLinuxTest, OrdinaryUsersTrustRootsPublishedRecordReadOnly)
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

// A FIFO planted by another user under the machine-wide name, or under the
// user's own name, with nobody at its other end: the user's open returns at
// once with a logged refusal (under the machine-wide name the user then keeps
// to a record of its own).
TEST_F(SharedMemIntLinuxTest, PlantedFifoIsRefusedWithoutWaiting)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as several users";
    CTestDir dir;
    dir.PointDebugLogHere();
    ASSERT_EQ(0, chmod(dir.Path().c_str(), 0777)); // user nobody logs here too
    struct Case
    {
        const char* what;
        std::string name;
        bool bOpenAfter; // the user still gets a record of its own
    };
    const Case cases[] = {
        {"machine-wide name", CSharedMemInt::GlobalName(kName), true},
        {"the user's own name", LocalNameOf(65534), false},
    };
    for (const Case& c : cases)
    {
        const std::string path = "/dev/shm" + c.name;
        ASSERT_EQ(
            0, InChild(65533, [&path]
                       { return mkfifo(path.c_str(), 0666) == 0 && chmod(path.c_str(), 0666) == 0 ? 0 : 1; }))
            << c.what;
        const bool bOpenAfter = c.bOpenAfter;
        int status = ExitStatusWithin(
            5,
            [bOpenAfter]
            {
                CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kName, false);
                if (record.IsOpen() != bOpenAfter)
                    return 1;
                if (bOpenAfter &&
                    (!record.IsWritable() || record.GetObjectName().find("local.") == std::string::npos))
                    return 2;
                return 0;
            },
            65534);
        EXPECT_EQ(0, status) << c.what << (status < 0 ? ": the open waited" : "");
        EXPECT_NE(std::string::npos, CTestDir::Read(dir.File("client.log"))
                                         .find("Shared memory integer: refused " + c.name +
                                               ", not a regular shared-memory object\n"))
            << c.what << "\n"
            << CTestDir::Read(dir.File("client.log"));
        struct stat st;
        EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << c.what;
        unlink(path.c_str());
        shm_unlink(LocalNameOf(65534).c_str());
    }
    CTestDir::ForgetDebugLog();
}

// An ordinary user may open root's machine-wide record only for reading, and
// so may lay a read lock on its value word. That lock proves no publisher: a
// port left behind by a killed client stays dead, for root and for other
// users. Nor does it stop root's client from publishing: like an untrusted
// section it sends root's client, and root's callers with it, to root's own
// record, also when it came between the client's open and its publishing.
TEST_F(SharedMemIntLinuxTest, AnotherUsersReadLockProvesNoPublisherAndBlocksNone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as several users";
    const std::string global = CSharedMemInt::GlobalName(kName);
    // Root's record with the port of a client that was killed: no lock on it.
    int fd = shm_open(global.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    const unsigned char bytes[8] = {0x78, 0x56, 0x34, 0x12, 0xB4, 0x6E, 0, 0}; // port 28340
    ASSERT_EQ(0, ftruncate(fd, 8));
    ASSERT_EQ(8, pwrite(fd, bytes, 8, 0));
    close(fd);
    CSharedMemInt early(SMS_GLOBAL_OR_LOCAL, kName, false); // a client that opened before the lock
    ASSERT_EQ(global, early.GetObjectName());

    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t locker = fork();
    if (locker == 0)
    {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        int rd = open(("/dev/shm" + global).c_str(), O_RDONLY);
        struct flock lk = {};
        lk.l_type = F_RDLCK;
        lk.l_whence = SEEK_SET;
        lk.l_start = 4;
        lk.l_len = 4;
        if (rd < 0 || fcntl(rd, F_OFD_SETLK, &lk) != 0)
            _exit(91);
        char c = 'l';
        if (write(ready[1], &c, 1) != 1)
            _exit(92);
        for (;;)
            pause();
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));

    CSharedMemInt reader(SMS_GLOBAL_OR_LOCAL, kName, false);
    EXPECT_EQ(0, reader.Read()) << "a dead client's port was handed out";
    EXPECT_EQ(0, early.Read());
    EXPECT_EQ(0, InChild(65533,
                         []
                         {
                             CSharedMemInt other(SMS_GLOBAL_OR_LOCAL, kName, false);
                             return other.Read() == 0 ? 0 : 1;
                         }));
    EXPECT_TRUE(early.Write(28341)) << "the read lock stopped the client from publishing";
    EXPECT_EQ(LocalNameOf(0), early.GetObjectName());
    CSharedMemInt caller(SMS_GLOBAL_OR_LOCAL, kName, false);
    EXPECT_EQ(LocalNameOf(0), caller.GetObjectName());
    EXPECT_EQ(28341, caller.Read());
    EXPECT_TRUE(early.Write(0));

    kill(locker, SIGKILL);
    waitpid(locker, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

// Root's client publishes, so an ordinary user's client that waits to publish
// holds root's record read-only. Once root withdraws, that client's next write
// publishes in the user's own record, where the user's callers now look.
TEST_F(SharedMemIntLinuxTest, WaitingUserPublishesOnceRootWithdraws)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as several users";
    CSharedMemInt root(SMS_GLOBAL_OR_LOCAL, kName, false);
    ASSERT_TRUE(root.Write(28324));
    int toChild[2], toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    pid_t pid = fork();
    if (pid == 0)
    {
        alarm(10);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        CSharedMemInt waiting(SMS_GLOBAL_OR_LOCAL, kName, false);
        if (waiting.Read() != 28324 || waiting.IsWritable())
            _exit(1);
        if (waiting.Write(4000)) // refused while root's client publishes
            _exit(2);
        char c = 'w';
        if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1)
            _exit(91);
        if (!waiting.Write(4000))
            _exit(3);
        if (!waiting.IsPublisher() || waiting.GetObjectName() != LocalNameOf(65534))
            _exit(4);
        CSharedMemInt caller(SMS_GLOBAL_OR_LOCAL, kName, false); // as a caller of this user opens it
        if (caller.Read() != 4000)
            _exit(5);
        waiting.Write(0);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(toParent[0], &c, 1));
    EXPECT_TRUE(root.Write(0));
    ASSERT_EQ(1, write(toChild[1], &c, 1));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0, root.Read()); // the user never wrote root's record
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
}

// Two session texts keep two records. (Windows reserves the "Session\"
// prefix of object names for the system: a section of this scope does not
// open there, and wine refuses it too. The library does not use the scope.)
TEST_F(SharedMemIntLinuxTest, SessionScopeAndRefusedNames)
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

// Started by the test below in a fresh process: prints the record names.
TEST(SharedMemIntHelper, DISABLED_PrintNames)
{
    printf("name %s\n", CSharedMemInt::GlobalName(kName).c_str());
    printf("name %s\n", CSharedMemInt::LocalName(kName).c_str());
    fflush(stdout);
}

// The test-only name prefix is a setting like the others: a process that
// runs with more privilege than its caller ignores it.
TEST_F(SharedMemIntLinuxTest, PrivilegedProcessIgnoresTheTestPrefix)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a privileged process";
    EXPECT_EQ(CSharedMemInt::GlobalName(kName) + "\n" + CSharedMemInt::LocalName(kName),
              RunSelf("SharedMemIntHelper.DISABLED_PrintNames", "name "));
    EXPECT_EQ("/global.kestrumclientlistenport\n/local.kestrumclientlistenport.0",
              RunSelf("SharedMemIntHelper.DISABLED_PrintNames", "name ", PrivilegedChild()));
}

} // namespace
