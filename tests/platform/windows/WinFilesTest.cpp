// Windows file services under wine or Windows: system error texts with the
// number standing in when FormatMessage has none, profile files through the
// system's profile functions (a write refused before it touches the file),
// the log's appends and path handling, and paths and settings with letters
// outside the ANSI code page, which the layers above pass as UTF-8.
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformEnvironment.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformNetInfo.h"
#include "platform/PlatformProfile.h"
#include "support/ProfileFile.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>
#include <windows.h>
// windows.h names WriteProfileStringA so; ours is the library's own.
#undef WriteProfileString
// Test helpers on windows.h, after the library's own headers.
#include "common/WinWideFiles.h"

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

// The names in the folder at dir (wide), "." and ".." left out.
std::vector<std::wstring> Listing(const std::wstring& dir)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir + L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do
    {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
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

// "Программы\кэш" in UTF-8: Cyrillic, outside the ANSI code pages of
// Western systems (1252 under wine), where the A functions give '?'.
const char kCyrillic[] = "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB3\xD1\x80\xD0\xB0\xD0\xBC\xD0\xBC\xD1\x8B-"
                         "\xD0\xBA\xD1\x8D\xD1\x88";

TEST_F(WinFilesTest, PathsOutsideTheAnsiCodePageAreTheFilesTheyName)
{
    const std::string dir = m_strDir + kCyrillic + "\\";
    ASSERT_TRUE(CreateDirectoryW(Wide(dir).c_str(), nullptr));

    const std::string log = dir + "KestrumClient.log";
    EXPECT_TRUE(platform::AppendToFile(log.c_str(), "line\n", 5));
    EXPECT_EQ("line\n", ReadAllWide(Wide(log)));
    EXPECT_TRUE(platform::FileIsReadable(log.c_str())) << "the marker test";

    const std::string ini = dir + "host.ini";
    EXPECT_TRUE(WriteProfileString(ini, "DNSNames", "cache.example", "192.0.2.7;"));
    EXPECT_EQ("192.0.2.7;", ReadProfileString(ini, "DNSNames", "cache.example", "", 256));
    EXPECT_EQ("[DNSNames]\r\ncache.example=192.0.2.7;\r\n", ReadAllWide(Wide(ini)));

    const std::string conf = dir + "resolv.conf";
    int error = 0;
    EXPECT_TRUE(platform::ReplaceFileAtomically(conf.c_str(), "nameserver 192.0.2.53\n", &error)) << error;
    std::string content;
    EXPECT_TRUE(platform::ReadWholeFile(conf.c_str(), false, content, &error)) << error;
    EXPECT_EQ("nameserver 192.0.2.53\n", content);

    uint32_t serial = 0;
    EXPECT_TRUE(platform::VolumeSerialOf(dir.c_str(), &serial));

    // Nothing went to another folder: the three files and no temporary one.
    EXPECT_EQ(3u, Listing(Wide(dir)).size());
    EXPECT_EQ(1u, Listing(Wide(m_strDir)).size());
    for (const char* name : {"KestrumClient.log", "host.ini", "resolv.conf"})
        DeleteFileW(Wide(dir + name).c_str());
    RemoveDirectoryW(Wide(dir).c_str());
}

TEST_F(WinFilesTest, PathsThatAreNotUtf8AreRefused)
{
    // "caf\xE9.log" is Latin-1, not UTF-8: in the ANSI code page it would name
    // another file, "café.log"; it is refused instead, and nothing is made.
    const std::string log = m_strDir + "caf\xE9.log";
    EXPECT_FALSE(platform::AppendToFile(log.c_str(), "x", 1));
    EXPECT_FALSE(platform::FileIsReadable(log.c_str()));
    int error = 0;
    EXPECT_FALSE(platform::ReplaceFileAtomically(log.c_str(), "x", &error));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, error);
    std::string content;
    EXPECT_FALSE(platform::ReadWholeFile(log.c_str(), false, content, &error));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, error);
    EXPECT_FALSE(WriteProfileString(log, "DNSNames", "k", "v"));
    std::string why;
    EXPECT_EQ("none", platform::ReadProfileValue(log, "DNSNames", "k", "none", 256, &why));
    EXPECT_FALSE(why.empty()) << "a refusal, not a missing file";
    EXPECT_TRUE(Listing(Wide(m_strDir)).empty());
}

TEST_F(WinFilesTest, ProfileNamesTheFileCannotHoldAreRefused)
{
    // The file stays in the ANSI code page, as every reader of it expects: a
    // key it cannot hold would be written as "???" and never found again.
    const std::string ini = m_strDir + "host.ini";
    const std::string before = "[DNSNames]\r\ncache.example=192.0.2.1;\r\n";
    WriteAll(ini, before);
    if (GetACP() != CP_UTF8)
    {
        EXPECT_FALSE(WriteProfileString(ini, "DNSNames", std::string(kCyrillic) + ".example", "192.0.2.2;"));
        EXPECT_EQ(before, ReadAll(ini));
    }
    // A file in UTF-16 (it begins with the byte-order mark) holds every letter.
    const std::wstring unicode = L"\xFEFF[DNSNames]\r\ncache.example=192.0.2.1;\r\n";
    WriteAll(ini, std::string(reinterpret_cast<const char*>(unicode.data()), unicode.size() * 2));
    const std::string cyrillicKey = std::string(kCyrillic) + ".example";
    EXPECT_TRUE(WriteProfileString(ini, "DNSNames", cyrillicKey, "192.0.2.2;"));
    EXPECT_EQ("192.0.2.2;", ReadProfileString(ini, "DNSNames", cyrillicKey, "", 256));
    EXPECT_EQ("192.0.2.1;", ReadProfileString(ini, "DNSNames", "cache.example", "", 256));
    const std::string raw = ReadAll(ini);
    EXPECT_EQ("\xFF\xFE", raw.substr(0, 2)) << "still UTF-16";

    WriteAll(ini, before);
    if (GetACP() == 1252)
    {
        // "café.example": the code page holds it, as the byte 0xE9.
        EXPECT_TRUE(WriteProfileString(ini, "DNSNames", "caf\xC3\xA9.example", "192.0.2.3;"));
        EXPECT_EQ(before + "caf\xE9.example=192.0.2.3;\r\n", ReadAll(ini));
        EXPECT_EQ("192.0.2.3;", ReadProfileString(ini, "DNSNames", "caf\xC3\xA9.example", "", 256));
    }
}

TEST_F(WinFilesTest, EnvironmentSettingsComeAsUtf8)
{
    const std::wstring value = Wide(std::string("C:\\") + kCyrillic + "\\KestrumClient.log");
    ASSERT_TRUE(SetEnvironmentVariableW(L"KESTRUM_TEST_WIDE_SETTING", value.c_str()));
    EXPECT_EQ(std::string("C:\\") + kCyrillic + "\\KestrumClient.log",
              platform::GetEnvironmentSetting("KESTRUM_TEST_WIDE_SETTING"));
    // A lone surrogate has no UTF-8 form: the setting counts as unset.
    ASSERT_TRUE(SetEnvironmentVariableW(L"KESTRUM_TEST_WIDE_SETTING", L"C:\\\xD800.log"));
    EXPECT_EQ("", platform::GetEnvironmentSetting("KESTRUM_TEST_WIDE_SETTING"));
    SetEnvironmentVariableW(L"KESTRUM_TEST_WIDE_SETTING", nullptr);
}

} // namespace
