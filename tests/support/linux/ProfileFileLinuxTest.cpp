// The bytes the Linux profile writer puts in the file (on Windows the
// system's own profile functions write it: CRLF, the key's case kept, values
// cut to 255 bytes), its mode, symbolic links and concurrent writers in
// forked processes. What both systems do is in ../ProfileFileTest.cpp.
#include "common/TestDir.h"
#include "support/ProfileFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Googletest builds a new fixture for each test, so every test starts with its own m_dir and no
// host.ini. Tests write through WriteProfileString or lay down raw bytes with CTestDir::Write,
// then check either the exact bytes or what ReadProfileString makes of them.
class ProfileFileLinuxTest : public ::testing::Test
{
protected:
    std::string Ini() const { return m_dir.File("host.ini"); }
    std::string Read(const std::string& section, const std::string& key, size_t size = 256)
    {
        return ReadProfileString(Ini(), section, key, "<none>", size);
    }

    CTestDir m_dir;
};

TEST_F(ProfileFileLinuxTest, ValuesAreCutToTheBufferLessOne)
{
    std::string longValue(300, 'v');
    // The write stores all 300 characters; only reads cut, as the 1000-byte read below shows.
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "h", longValue));
    EXPECT_EQ(std::string(255, 'v'), Read("DNSNames", "h", 256));
    // One byte of the size is kept for the terminator, so 5 leaves four characters.
    EXPECT_EQ("vvvv", Read("DNSNames", "h", 5));
    EXPECT_EQ(longValue, Read("DNSNames", "h", 1000));
    EXPECT_EQ("<no", Read("DNSNames", "missing", 4)); // the default is cut too
}

TEST_F(ProfileFileLinuxTest, WriteKeepsEveryOtherLine)
{
    std::string before = "; keep me\n"
                         "[Other]\n"
                         "x=1\n"
                         "\n"
                         "[DNSNames]\n"
                         "keep.example=192.0.2.1;\n"
                         "Server.Example=old\n"
                         "after=2\n"
                         "\n"
                         "[Tail]\n"
                         "y=3\n";
    CTestDir::Write(Ini(), before);
    // Section and key are matched without regard to case, so this replaces Server.Example instead
    // of adding a second entry.
    ASSERT_TRUE(WriteProfileString(Ini(), "dnsnames", "server.example", "192.0.2.7;"));
    std::string replaced = before;
    // 18 is the length of "Server.Example=old". The key takes the caller's spelling, while the
    // [DNSNames] header keeps its own.
    replaced.replace(replaced.find("Server.Example=old"), 18, "server.example=192.0.2.7;");
    EXPECT_EQ(replaced, CTestDir::Read(Ini()));

    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "new.example", "192.0.2.9;"));
    std::string added = replaced;
    // A new key goes right after the section's last entry (8 is the length of "after=2\n"), ahead
    // of the blank line before [Tail].
    added.insert(added.find("after=2\n") + 8, "new.example=192.0.2.9;\n");
    EXPECT_EQ(added, CTestDir::Read(Ini()));

    ASSERT_TRUE(WriteProfileString(Ini(), "Fresh", "k", "v"));
    EXPECT_EQ(added + "[Fresh]\nk=v\n", CTestDir::Read(Ini()));
    EXPECT_EQ("1", Read("Other", "x"));
    EXPECT_EQ("3", Read("Tail", "y"));
}

TEST_F(ProfileFileLinuxTest, FirstWriteCreatesTheFileReadableByOthers)
{
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "h", "192.0.2.7;"));
    EXPECT_EQ("[DNSNames]\nh=192.0.2.7;\n", CTestDir::Read(Ini()));
    struct stat st;
    ASSERT_EQ(0, stat(Ini().c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(ProfileFileLinuxTest, KeepsCrLfFilesInTheirStyle)
{
    CTestDir::Write(Ini(), "[DNSNames]\r\nh=old\r\n");
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "h", "new"));
    // The first write replaces a line and this one adds one; both must end in CRLF.
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "g", "two"));
    EXPECT_EQ("[DNSNames]\r\nh=new\r\ng=two\r\n", CTestDir::Read(Ini()));
    // The carriage return must not come back as part of the value.
    EXPECT_EQ("two", Read("DNSNames", "g"));
}

TEST_F(ProfileFileLinuxTest, PlantedSymlinkIsNeitherFollowedNorReplaced)
{
    std::string victim = m_dir.File("victim");
    // The target holds a valid entry, so following the link would show up as a changed file or as
    // "planted" being read.
    CTestDir::Write(victim, "[DNSNames]\nh=planted\n");
    ASSERT_EQ(0, symlink(victim.c_str(), Ini().c_str()));
    EXPECT_FALSE(WriteProfileString(Ini(), "DNSNames", "h", "192.0.2.7;"));
    EXPECT_EQ("[DNSNames]\nh=planted\n", CTestDir::Read(victim));
    struct stat st;
    // stat would follow the link and report the target, so only lstat can show that the link is
    // still there.
    ASSERT_EQ(0, lstat(Ini().c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("<none>", Read("DNSNames", "h")); // nor read through
}

TEST_F(ProfileFileLinuxTest, ConcurrentWritersNeverTearTheFile)
{
    // Two processes rewrite the file many times; a reader never sees it torn.
    std::string filler(2000, 'f');
    // Written before the fork, so the reader has a value to find from its first pass.
    ASSERT_TRUE(WriteProfileString(Ini(), "Big", "filler", filler));
    pid_t children[2];
    for (int c = 0; c < 2; ++c)
    {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0)
        {
            std::string key = c == 0 ? "a" : "b";
            for (int i = 0; i < 200; ++i)
                WriteProfileString(Ini(), "DNSNames", key, std::to_string(i));
            // _exit keeps the child from returning into googletest and running the rest of the
            // test and its teardown.
            _exit(0);
        }
    }
    int torn = 0;
    for (int i = 0; i < 400; ++i)
    {
        // With an empty default, a missing file or key counts as torn, just like a shortened
        // value; 4096 is large enough that the read itself never cuts the 2000 characters.
        if (ReadProfileString(Ini(), "Big", "filler", "", 4096) != filler)
            ++torn;
    }
    // Both writers must have ended before the directory is counted below.
    for (pid_t child : children)
    {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(0, torn);
    EXPECT_EQ(filler, ReadProfileString(Ini(), "Big", "filler", "", 4096));
    // No temporary files are left behind.
    EXPECT_EQ(0, std::system(("test $(ls -A '" + m_dir.Path() + "' | wc -l) -eq 1").c_str()));
}

// A plain value is written bare, without the quotes that keep blanks.
TEST_F(ProfileFileLinuxTest, PlainValueIsWrittenBare)
{
    // The padded value comes first so that the plain one has to replace it, leaving no quotes
    // behind.
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "k", " padded "));
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "k", "plain"));
    EXPECT_EQ("[DNSNames]\nk=plain\n", CTestDir::Read(Ini()));
}

} // namespace
