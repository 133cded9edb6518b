// The host-name cache's profile file as both systems keep it: reads as the
// Windows profile functions read, names and values that would not read back
// refused with the file left as it was, values with quotes or blanks at their
// ends read back whole, and a folder where the file should be left alone. On
// Windows the system's own profile functions read and write the file; the
// bytes the Linux writer puts in it are pinned in linux/ProfileFileLinuxTest.cpp.
#include "support/ProfileFile.h"

#include "common/TestDir.h"

#include <filesystem>
#include <gtest/gtest.h>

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
        {"DNSNames", "bare", "<none>"}, // a key without '=' has no value: the default
        {"DNSNames", "host", "<none>"}, // only in [First] and in a comment
        {"First", "HOST", "wrong"},
        {"DNSNames", "late", "<none>"}, // the first section of a name is the one read
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Read(c.section, c.key)) << c.section << "/" << c.key;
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
    EXPECT_EQ("plain", Read("DNSNames", "k"));
}

TEST_F(ProfileFileTest, UnreadableFileIsNotReplaced)
{
    // A directory where the file should be cannot be read whole: nothing is lost.
    ASSERT_TRUE(std::filesystem::create_directory(Ini()));
    EXPECT_FALSE(WriteProfileString(Ini(), "DNSNames", "h", "x"));
    EXPECT_TRUE(std::filesystem::is_directory(Ini()));
}

} // namespace
