// Windows file services under wine or Windows: system error texts with the
// number standing in when FormatMessageA has none, profile files through
// GetPrivateProfileStringA and WritePrivateProfileStringA (a write refused
// before it touches the file), the log's appends and path handling.
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformProfile.h"
#include "support/ProfileFile.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <windows.h>
// windows.h names WriteProfileStringA so; ours is the library's own.
#undef WriteProfileString

namespace
{

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class WinFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char temp[MAX_PATH] = {};
        ASSERT_NE(0u, GetTempPathA(sizeof(temp), temp));
        m_strDir = std::string(temp) + "kestrum-files-" + std::to_string(GetCurrentProcessId()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\\";
        CreateDirectoryA(m_strDir.c_str(), nullptr);
    }
    void TearDown() override
    {
        for (const char* name : {"host.ini", "log.txt", "sub\\host.ini"})
            DeleteFileA((m_strDir + name).c_str());
        RemoveDirectoryA((m_strDir + "sub").c_str());
        RemoveDirectoryA((m_strDir + "dir.ini").c_str());
        RemoveDirectoryA(m_strDir.c_str());
    }
    std::string m_strDir;
};

TEST_F(WinFilesTest, ErrorTextFallsBackToTheNumber)
{
    EXPECT_EQ("error 2147483632", platform::ErrorText(0x7FFFFFF0));
    const std::string known = platform::ErrorText(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(known.empty());
    EXPECT_NE('\n', known.back());
    // DNS codes: a text where the system has one, else the number; never empty.
    EXPECT_FALSE(platform::ErrorText(9003).empty());
}

TEST_F(WinFilesTest, ProfileValuesReadBackAsWritten)
{
    const std::string ini = m_strDir + "host.ini";
    struct Case
    {
        const char* key;
        const char* value;
    } cases[] = {
        {"cache.example", "192.0.2.1;192.0.2.2;"},
        {"blanks", "  padded  "},
        {"quoted", "\"q\""},
        {"empty", ""},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(WriteProfileString(ini, "DNSNames", c.key, c.value)) << c.key;
    for (const Case& c : cases)
        EXPECT_EQ(c.value, ReadProfileString(ini, "DNSNames", c.key, "none", 256)) << c.key;
    EXPECT_EQ("none", ReadProfileString(ini, "DNSNames", "missing", "none", 256));
    EXPECT_EQ("192.0", ReadProfileString(ini, "dnsnames", "CACHE.EXAMPLE", "", 6)) << "case and cut";
}

TEST_F(WinFilesTest, RefusedWritesLeaveTheFileAsItWas)
{
    const std::string ini = m_strDir + "host.ini";
    const std::string before = "[DNSNames]\r\ncache.example=192.0.2.1;\r\n";
    WriteAll(ini, before);
    EXPECT_FALSE(WriteProfileString(ini, "DNSNames", "cache.example", "a\r\nb=c"));
    EXPECT_FALSE(WriteProfileString(ini, "DNSNames", "k=v", "x"));
    EXPECT_FALSE(WriteProfileString(ini, "DNS]Names", "k", "x"));
    EXPECT_EQ(before, ReadAll(ini));

    // Not a file: refused, nothing made in its place.
    const std::string dir = m_strDir + "dir.ini";
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    EXPECT_FALSE(WriteProfileString(dir, "DNSNames", "k", "x"));
    EXPECT_NE(0u, GetFileAttributesA(dir.c_str()) & static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

    // A missing directory: refused.
    EXPECT_FALSE(WriteProfileString(m_strDir + "sub\\host.ini", "DNSNames", "k", "x"));
}

TEST_F(WinFilesTest, AppendsAddWholeLinesAndRefuseDirectories)
{
    const std::string log = m_strDir + "log.txt";
    EXPECT_TRUE(platform::AppendToFile(log.c_str(), "one\n", 4));
    EXPECT_TRUE(platform::AppendToFile(log.c_str(), "two\n", 4));
    EXPECT_EQ("one\ntwo\n", ReadAll(log));
    EXPECT_TRUE(platform::FileIsReadable(log.c_str()));
    EXPECT_FALSE(platform::FileIsReadable(m_strDir.c_str())) << "a directory is no marker";
    EXPECT_FALSE(platform::AppendToFile(m_strDir.c_str(), "x", 1));
}

TEST_F(WinFilesTest, PathsUseEitherSeparator)
{
    EXPECT_EQ("C:\\dir\\", platform::DirectoryOfPath("C:\\dir\\host.exe"));
    EXPECT_EQ("Z:\\tmp/", platform::DirectoryOfPath("Z:\\tmp/host.exe"));
    EXPECT_EQ("", platform::DirectoryOfPath("host.exe"));
    EXPECT_TRUE(platform::EndsWithPathSeparator("C:\\"));
    EXPECT_TRUE(platform::EndsWithPathSeparator("C:/"));
    const std::string exe = platform::ExecutablePath();
    EXPECT_NE(std::string::npos, exe.find(".exe")) << exe;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES != GetFileAttributesA(exe.c_str()), true) << exe;
}

} // namespace
