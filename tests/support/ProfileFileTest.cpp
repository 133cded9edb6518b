#include "support/ProfileFile.h"

#include "common/TestDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

class ProfileFileTest : public ::testing::Test
{
protected:
    std::string Ini() const { return m_dir.File("host.ini"); }
    std::string Read(const std::string& section, const std::string& key, size_t size = 256)
    {
        return ReadProfileString(Ini(), section, key, "<none>", size);
    }

    CTestDir m_dir;
};

TEST_F(ProfileFileTest, MissingFileSectionOrKeyGivesTheDefault)
{
    EXPECT_EQ("<none>", Read("DNSNames", "a"));
    CTestDir::Write(Ini(), "[Other]\na=1\n");
    EXPECT_EQ("<none>", Read("DNSNames", "a"));
    EXPECT_EQ("<none>", Read("Other", "b"));
    EXPECT_EQ("", ReadProfileString(Ini(), "Other", "a", "x", 0));
}

TEST_F(ProfileFileTest, ReadsLikeTheWindowsProfileFunctions)
{
    CTestDir::Write(Ini(), "; comment\r\n"
                           "[First]\r\n"
                           "host=wrong\r\n"
                           "  [ DnsNames ]  \r\n"
                           "; host=commented\r\n"
                           "  Server.Example  =  192.0.2.7;192.0.2.8;  \r\n"
                           "quoted=\"a b\"\r\n"
                           "bare\r\n"
                           "[dnsnames]\r\n"
                           "late=second section of that name\r\n");
    struct Case
    {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"DNSNames", "server.example", "192.0.2.7;192.0.2.8;"},
        {"dnsnames", "SERVER.EXAMPLE", "192.0.2.7;192.0.2.8;"},
        {"DNSNames", "quoted", "a b"},
        {"DNSNames", "bare", ""},
        {"DNSNames", "host", "<none>"}, // only in [First] and in a comment
        {"First", "HOST", "wrong"},
        {"DNSNames", "late", "<none>"}, // the first section of a name is the one read
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Read(c.section, c.key)) << c.section << "/" << c.key;
}

TEST_F(ProfileFileTest, ValuesAreCutToTheBufferLessOne)
{
    std::string longValue(300, 'v');
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "h", longValue));
    EXPECT_EQ(std::string(255, 'v'), Read("DNSNames", "h", 256));
    EXPECT_EQ("vvvv", Read("DNSNames", "h", 5));
    EXPECT_EQ(longValue, Read("DNSNames", "h", 1000));
    EXPECT_EQ("<no", Read("DNSNames", "missing", 4)); // the default is cut too
}

TEST_F(ProfileFileTest, WriteKeepsEveryOtherLine)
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
    ASSERT_TRUE(WriteProfileString(Ini(), "dnsnames", "server.example", "192.0.2.7;"));
    std::string replaced = before;
    replaced.replace(replaced.find("Server.Example=old"), 18, "server.example=192.0.2.7;");
    EXPECT_EQ(replaced, CTestDir::Read(Ini()));

    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "new.example", "192.0.2.9;"));
    std::string added = replaced;
    added.insert(added.find("after=2\n") + 8, "new.example=192.0.2.9;\n");
    EXPECT_EQ(added, CTestDir::Read(Ini()));

    ASSERT_TRUE(WriteProfileString(Ini(), "Fresh", "k", "v"));
    EXPECT_EQ(added + "[Fresh]\nk=v\n", CTestDir::Read(Ini()));
    EXPECT_EQ("1", Read("Other", "x"));
    EXPECT_EQ("3", Read("Tail", "y"));
}

TEST_F(ProfileFileTest, FirstWriteCreatesTheFileReadableByOthers)
{
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "h", "192.0.2.7;"));
    EXPECT_EQ("[DNSNames]\nh=192.0.2.7;\n", CTestDir::Read(Ini()));
    struct stat st;
    ASSERT_EQ(0, stat(Ini().c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(ProfileFileTest, KeepsCrLfFilesInTheirStyle)
{
    CTestDir::Write(Ini(), "[DNSNames]\r\nh=old\r\n");
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "h", "new"));
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "g", "two"));
    EXPECT_EQ("[DNSNames]\r\nh=new\r\ng=two\r\n", CTestDir::Read(Ini()));
    EXPECT_EQ("two", Read("DNSNames", "g"));
}

TEST_F(ProfileFileTest, RefusesNamesAndValuesThatWouldNotReadBack)
{
    CTestDir::Write(Ini(), "[DNSNames]\nh=1\n");
    struct Case
    {
        const char* section;
        std::string key;
        std::string value;
    } cases[] = {
        {"DNSNames", "evil\n[DNSNames]\nother", "x"},
        {"DNSNames", "a=b", "x"},
        {"DNSNames", "[x]", "x"},
        {"DNSNames", ";x", "x"},
        {"DNSNames", " pad", "x"},
        {"DNSNames", "", "x"},
        {"DNSNames", std::string("nul\0key", 7), "x"},
        {"DNSNames", "h", "one\nh2=two"},
        {"DNS]Names", "h", "x"},
        {"", "h", "x"},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(WriteProfileString(Ini(), c.section, c.key, c.value)) << c.key;
    EXPECT_EQ("[DNSNames]\nh=1\n", CTestDir::Read(Ini()));
}

// Found by fuzzing: a value with enclosing quotes or surrounding blanks was
// written bare and read back changed ("\"q\"" as "q").
TEST_F(ProfileFileTest, ValuesWithQuotesOrBlanksAtTheEndsReadBackWhole)
{
    for (const std::string value : {"\"q\"", "'q'", " padded ", "\t", "\"\"", "''", "\"a\" b \"", "\"", "x'"})
    {
        ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "k", value)) << value;
        EXPECT_EQ(value, Read("DNSNames", "k")) << value;
    }
    ASSERT_TRUE(WriteProfileString(Ini(), "DNSNames", "k", "plain"));
    EXPECT_EQ("[DNSNames]\nk=plain\n", CTestDir::Read(Ini()));
}

TEST_F(ProfileFileTest, PlantedSymlinkIsNeitherFollowedNorReplaced)
{
    std::string victim = m_dir.File("victim");
    CTestDir::Write(victim, "[DNSNames]\nh=planted\n");
    ASSERT_EQ(0, symlink(victim.c_str(), Ini().c_str()));
    EXPECT_FALSE(WriteProfileString(Ini(), "DNSNames", "h", "192.0.2.7;"));
    EXPECT_EQ("[DNSNames]\nh=planted\n", CTestDir::Read(victim));
    struct stat st;
    ASSERT_EQ(0, lstat(Ini().c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("<none>", Read("DNSNames", "h")); // nor read through
}

TEST_F(ProfileFileTest, UnreadableFileIsNotReplaced)
{
    // A directory where the file should be cannot be read whole: nothing is lost.
    ASSERT_EQ(0, mkdir(Ini().c_str(), 0755));
    EXPECT_FALSE(WriteProfileString(Ini(), "DNSNames", "h", "x"));
    struct stat st;
    ASSERT_EQ(0, stat(Ini().c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ProfileFileTest, ConcurrentWritersNeverTearTheFile)
{
    // Two processes rewrite the file many times; a reader never sees it torn.
    std::string filler(2000, 'f');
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
            _exit(0);
        }
    }
    int torn = 0;
    for (int i = 0; i < 400; ++i)
    {
        if (ReadProfileString(Ini(), "Big", "filler", "", 4096) != filler)
            ++torn;
    }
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

} // namespace
