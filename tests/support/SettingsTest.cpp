#include "support/Settings.h"

#include "common/SelfExec.h"
#include "common/TestDir.h"
#include "support/DebugLog.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace
{

const char* const kVariables[] = {"KESTRUM_SERVER_HOST", "KESTRUM_SIGNIN_ADDEND", "KESTRUM_DEBUG_MARKER",
                                  "KESTRUM_LOG_FILE", "KESTRUM_RESOLV_CONF"};

// Started by the test below in a fresh process: prints every setting it
// finds, whether the system marked the process as privileged, and logs one
// line (which goes to the log file it found, if the marker it found exists).
TEST(SettingsHelper, DISABLED_Print)
{
    printf("setting secure=%lu\n", getauxval(AT_SECURE));
    printf("setting host=%s\n", GetSettingServerHost().c_str());
    printf("setting addend=%u\n", static_cast<unsigned>(GetSettingSigninAddend()));
    printf("setting marker=%s\n", GetSettingDebugMarker().c_str());
    printf("setting log=%s\n", GetSettingLogFile().c_str());
    printf("setting resolv=%s\n", GetSettingResolvConf().c_str());
    DebugLog("logged by the helper\n");
    fflush(stdout);
}

// A set-user-id host takes no setting from whoever started it: the log file
// and marker named by the caller would let it create or append root-owned
// files anywhere.
TEST(SettingsTest, PrivilegedProcessTakesNoSettingsFromItsCaller)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a privileged process";
    const char kFilter[] = "SettingsHelper.DISABLED_Print";
    for (const char* name : kVariables)
        unsetenv(name);
    const std::string defaults = RunSelf(kFilter, "setting ", false);
    ASSERT_NE(std::string::npos, defaults.find("secure=0\n")) << defaults;

    CTestDir dir;
    CTestDir::Write(dir.File("marker"), "");
    const std::string victim = dir.File("victim.log");
    setenv("KESTRUM_SERVER_HOST", "planted.kestrum.test", 1);
    setenv("KESTRUM_SIGNIN_ADDEND", "17", 1);
    setenv("KESTRUM_DEBUG_MARKER", dir.File("marker").c_str(), 1);
    setenv("KESTRUM_LOG_FILE", victim.c_str(), 1);
    setenv("KESTRUM_RESOLV_CONF", dir.File("resolv.conf").c_str(), 1);

    // An ordinary process takes them all.
    const std::string plain = RunSelf(kFilter, "setting ", false);
    EXPECT_NE(std::string::npos, plain.find("host=planted.kestrum.test\n")) << plain;
    EXPECT_NE(std::string::npos, plain.find("addend=17\n")) << plain;
    EXPECT_NE(std::string::npos, plain.find("log=" + victim + "\n")) << plain;
    EXPECT_NE(std::string::npos, CTestDir::Read(victim).find("logged by the helper")) << plain;
    unlink(victim.c_str());

    // A privileged one keeps to the built-in values and creates nothing.
    std::string privileged = RunSelf(kFilter, "setting ", true);
    ASSERT_NE(std::string::npos, privileged.find("secure=1\n")) << privileged;
    privileged.replace(privileged.find("secure=1\n"), 9, "secure=0\n");
    EXPECT_EQ(defaults, privileged);
    EXPECT_NE(0, access(victim.c_str(), F_OK)) << "the privileged process wrote the caller's log file";

    for (const char* name : kVariables)
        unsetenv(name);
}

} // namespace
