// The environment as the source of the settings
// (platform/PlatformEnvironment.h), the same on both systems: a value set
// comes back byte for byte (UTF-8 included), an unset or empty one is "".
// A privileged process's refusal is Linux's own (support/SettingsTest.cpp).
#include "common/TestProcess.h"
#include "platform/PlatformEnvironment.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

TEST(EnvironmentTest, ValuesComeBackAsSetAndUnsetIsEmpty)
{
    const char kName[] = "KESTRUM_TEST_ENVIRONMENT_VALUE";
    TestSetEnv(kName, nullptr);
    EXPECT_EQ("", platform::GetEnvironmentSetting(kName));
    const struct
    {
        const char* what;
        std::string value;
    } cases[] = {
        {"plain", "/var/log/KestrumClient.log"},
        {"blanks and separators", " a b;c=d "},
        {"UTF-8", "caf\xC3\xA9-\xD0\xBA\xD1\x8D\xD1\x88"},
    };
    for (const auto& c : cases)
    {
        TestSetEnv(kName, c.value.c_str());
        EXPECT_EQ(c.value, platform::GetEnvironmentSetting(kName)) << c.what;
    }
    TestSetEnv(kName, "");
    EXPECT_EQ("", platform::GetEnvironmentSetting(kName));
    TestSetEnv(kName, nullptr);
    EXPECT_EQ("", platform::GetEnvironmentSetting(kName));
    EXPECT_EQ("", platform::GetEnvironmentSetting("KESTRUM_TEST_NEVER_SET"));
}

} // namespace
