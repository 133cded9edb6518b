#include "support/Settings.h"

#include "common/TestDir.h"
#include "common/TestProcess.h"
#include "common/TestUsers.h"
#include "support/DebugLog.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace
{

const char* const kVariables[] = {"KESTRUM_SERVER_HOST", "KESTRUM_SIGNIN_ADDEND", "KESTRUM_DEBUG_MARKER",
                                  "KESTRUM_LOG_FILE", "KESTRUM_RESOLV_CONF"};
const char kFilter[] = "SettingsHelper.DISABLED_Print";

// Started by the tests below in a fresh process: prints every setting it
// finds, whether the system marked the process as privileged, and logs one
// line (which goes to the log file it found, if the marker it found exists).
TEST(SettingsHelper, DISABLED_Print)
{
    printf("setting secure=%d\n", TestProcessIsPrivileged() ? 1 : 0);
    printf("setting host=%s\n", GetSettingServerHost().c_str());
    printf("setting addend=%u\n", static_cast<unsigned>(GetSettingSigninAddend()));
    printf("setting marker=%s\n", GetSettingDebugMarker().c_str());
    printf("setting log=%s\n", GetSettingLogFile().c_str());
    printf("setting resolv=%s\n", GetSettingResolvConf().c_str());
    DebugLog("logged by the helper\n");
    fflush(stdout);
}

// The settings a fresh process finds with none of the variables set (the
// built-in values), and then with each of them set by its caller.
class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : kVariables)
            TestSetEnv(name, nullptr);
        m_strDefaults = RunSelf(kFilter, "setting ");
        CTestDir::Write(m_dir.File("marker"), "");
        m_strVictim = m_dir.File("victim.log");
        TestSetEnv("KESTRUM_SERVER_HOST", "planted.kestrum.test");
        TestSetEnv("KESTRUM_SIGNIN_ADDEND", "17");
        TestSetEnv("KESTRUM_DEBUG_MARKER", m_dir.File("marker").c_str());
        TestSetEnv("KESTRUM_LOG_FILE", m_strVictim.c_str());
        TestSetEnv("KESTRUM_RESOLV_CONF", m_dir.File("resolv.conf").c_str());
    }
    void TearDown() override
    {
        for (const char* name : kVariables)
            TestSetEnv(name, nullptr);
    }

    CTestDir m_dir;
    std::string m_strDefaults;
    std::string m_strVictim;
};

// An ordinary process takes every setting from the environment it was given.
TEST_F(SettingsTest, ProcessTakesItsSettingsFromItsCaller)
{
    ASSERT_NE(std::string::npos, m_strDefaults.find("secure=0\n")) << m_strDefaults;
    EXPECT_EQ(std::string::npos, m_strDefaults.find("planted")) << m_strDefaults;
    const std::string plain = RunSelf(kFilter, "setting ");
    EXPECT_NE(std::string::npos, plain.find("host=planted.kestrum.test\n")) << plain;
    EXPECT_NE(std::string::npos, plain.find("addend=17\n")) << plain;
    EXPECT_NE(std::string::npos, plain.find("marker=" + m_dir.File("marker") + "\n")) << plain;
    EXPECT_NE(std::string::npos, plain.find("log=" + m_strVictim + "\n")) << plain;
    EXPECT_NE(std::string::npos, plain.find("resolv=" + m_dir.File("resolv.conf"))) << plain;
    EXPECT_NE(std::string::npos, CTestDir::Read(m_strVictim).find("logged by the helper")) << plain;
}

// A set-user-id host takes no setting from whoever started it: the log file
// and marker named by the caller would let it create or append root-owned
// files anywhere.
TEST_F(SettingsTest, PrivilegedProcessTakesNoSettingsFromItsCaller)
{
    if (!TestCanStartPrivileged())
        GTEST_SKIP() << "needs root and a system with set-user-id programs to start a privileged process";
    ASSERT_NE(std::string::npos, m_strDefaults.find("secure=0\n")) << m_strDefaults;
    std::string privileged = RunSelf(kFilter, "setting ", PrivilegedChild());
    ASSERT_NE(std::string::npos, privileged.find("secure=1\n")) << privileged;
    privileged.replace(privileged.find("secure=1\n"), 9, "secure=0\n");
    EXPECT_EQ(m_strDefaults, privileged);
    EXPECT_FALSE(TestPathExists(m_strVictim)) << "the privileged process wrote the caller's log file";
}

} // namespace

namespace
{

// The response table's switch and size, each value as this process reads it.
TEST(ResponseTableSettings, ValuesAndRefusals)
{
    const struct
    {
        const char* value; // nullptr: not set
        bool bOn;
    } switches[] = {{nullptr, true}, {"on", true},  {"1", true},   {"off", false},
                    {"0", false},    {"yes", true}, {"OFF", true}, {" off", true}};
    for (const auto& c : switches)
    {
        TestSetEnv("KESTRUM_RESPONSE_TABLE", c.value);
        EXPECT_EQ(c.bOn, GetSettingResponseTable()) << (c.value ? c.value : "(unset)");
    }
    TestSetEnv("KESTRUM_RESPONSE_TABLE", nullptr);

    const struct
    {
        const char* value;
        uint64_t nBytes;
    } sizes[] = {
        {nullptr, 33554432},    {"1048576", 1048576},      {"1073741824", 1073741824},
        {"1048575", 33554432},  {"1073741825", 33554432},  {"64M", 33554432},
        {"-1048576", 33554432}, {"99999999999", 33554432}, {"18446744073709551617", 33554432},
    };
    for (const auto& c : sizes)
    {
        TestSetEnv("KESTRUM_RESPONSE_TABLE_BYTES", c.value);
        EXPECT_EQ(c.nBytes, GetSettingResponseTableBytes()) << (c.value ? c.value : "(unset)");
    }
    TestSetEnv("KESTRUM_RESPONSE_TABLE_BYTES", nullptr);
}

} // namespace
