/*
 * Turns environment variables into typed settings, with a compiled default behind each one. Text
 * settings pass through EnvOr without any check of their content, while the addend, the table
 * switch and the table size are validated here. A refused value is never fatal: the getter logs
 * the variable's name and returns its default.
 */
#include "support/Settings.h"

#include "platform/PlatformEnvironment.h"
#include "support/DebugLog.h"

namespace
{

// An empty result counts as unset, so setting a variable to the empty string cannot blank out a
// default.
std::string EnvOr(const char* name, const char* fallback)
{
    std::string value = platform::GetEnvironmentSetting(name);
    if (value.empty())
        return fallback;
    return value;
}

} // namespace

std::string GetSettingServerHost() { return EnvOr("KESTRUM_SERVER_HOST", KESTRUM_DEFAULT_SERVER_HOST); }

// Writes *pOut only on success, so a caller's preset value survives a refusal. Signs, spaces and
// trailing characters are refused. "0x1F" gives 1, then 1 * 16 + 15 = 31; "010" is decimal 10, not
// octal.
bool ParseSigninAddend(const char* text, uint8_t* pOut)
{
    if (text == nullptr || *text == '\0')
        return false;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        text += 2;
        // A bare "0x" has no digits and would otherwise pass as 0.
        if (*text == '\0')
            return false;
    }
    unsigned long value = 0;
    for (const char* p = text; *p != '\0'; ++p)
    {
        int digit;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        else
            return false;
        value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
        // Testing after each digit means value never exceeds 255 * 16 + 15 = 4095, so even a very
        // long text cannot overflow it.
        if (value > 255)
            return false;
    }
    *pOut = static_cast<uint8_t>(value);
    return true;
}

uint8_t GetSettingSigninAddend()
{
    uint8_t fallback = 0;
    ParseSigninAddend(KESTRUM_DEFAULT_SIGNIN_ADDEND, &fallback);
    std::string value = platform::GetEnvironmentSetting("KESTRUM_SIGNIN_ADDEND");
    if (value.empty())
        return fallback;
    uint8_t addend = 0;
    if (!ParseSigninAddend(value.c_str(), &addend))
    {
        DebugLog("KESTRUM_SIGNIN_ADDEND is not a number from 0 to 255; using the built-in addend\n");
        return fallback;
    }
    return addend;
}

std::string GetSettingDebugMarker() { return EnvOr("KESTRUM_DEBUG_MARKER", KESTRUM_DEFAULT_DEBUG_MARKER); }

std::string GetSettingLogFile() { return EnvOr("KESTRUM_LOG_FILE", KESTRUM_DEFAULT_LOG_FILE); }

std::string GetSettingResolvConf() { return EnvOr("KESTRUM_RESOLV_CONF", KESTRUM_DEFAULT_RESOLV_CONF); }

bool GetSettingResponseTable()
{
    const std::string value = platform::GetEnvironmentSetting("KESTRUM_RESPONSE_TABLE");
    // The match is exact and case-sensitive: "ON" is logged as bad and leaves the table on.
    if (value.empty() || value == "on" || value == "1")
        return true;
    if (value == "off" || value == "0")
        return false;
    DebugLog("KESTRUM_RESPONSE_TABLE is neither on nor off; the response table stays on\n");
    return true;
}

uint64_t GetSettingResponseTableBytes()
{
    const std::string value = platform::GetEnvironmentSetting("KESTRUM_RESPONSE_TABLE_BYTES");
    if (value.empty())
        return kDefaultResponseTableBytes;
    const uint64_t kMin = 1ull << 20;
    const uint64_t kMax = 1ull << 30;
    uint64_t n = 0;
    // The largest accepted number, 1073741824, has ten digits. For longer texts n may wrap in the
    // loop, but ok is already false, so the wrapped value is never used.
    bool ok = value.size() <= 10;
    for (char c : value)
    {
        if (c < '0' || c > '9')
        {
            ok = false;
            break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Both bounds are accepted; a number outside them gives the default, not the nearest bound.
    if (!ok || n < kMin || n > kMax)
    {
        DebugLog("KESTRUM_RESPONSE_TABLE_BYTES is not a number of bytes from %llu to %llu; using %llu\n",
                 static_cast<unsigned long long>(kMin), static_cast<unsigned long long>(kMax),
                 static_cast<unsigned long long>(kDefaultResponseTableBytes));
        return kDefaultResponseTableBytes;
    }
    return n;
}
