/*
 * Appends one prefixed line per call to a log file, behind a switch that is taken from a marker
 * file and then kept in one atomic. A call checks the switch, builds prefix and message on its own
 * stack and hands both to a single append, which is why no lock is needed. A line the configured
 * file does not take goes to the fallback file.
 */
#include "support/DebugLog.h"

#include "platform/PlatformFile.h"
#include "platform/PlatformThread.h"
#include "support/Settings.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// -1 not yet tested, 0 off, 1 on.
std::atomic<int> g_nDebugSwitch{-1};

const char kFallbackLogFile[] = "KestrumClient.log";

} // namespace

bool IsDebugLogEnabled()
{
    int state = g_nDebugSwitch.load(std::memory_order_acquire);
    // Threads arriving together may each test the marker; each then stores 0 or 1.
    if (state < 0)
    {
        state = platform::FileIsReadable(GetSettingDebugMarker().c_str()) ? 1 : 0;
        g_nDebugSwitch.store(state, std::memory_order_release);
    }
    return state == 1;
}

void ResetDebugLogSwitchForTest() { g_nDebugSwitch.store(-1, std::memory_order_release); }

void DebugLog(const char* format, ...)
{
    if (!IsDebugLogEnabled())
        return;

    // Prefix (32 bytes at most) and message (1023 bytes at most) go out in one
    // write, so lines of all threads and processes stay whole.
    char line[32 + 1024];
    platform::LocalTimeOfDay now = platform::GetLocalTimeOfDay();
    int prefix = std::snprintf(line, 32, "(%.8X)%02u:%02u:%02u.%03u: ", platform::CurrentThreadId(), now.nHour,
                               now.nMinute, now.nSecond, now.nMillisecond);
    // snprintf returns the length it wanted, so 32 or more means a cut prefix. Eight-digit thread
    // ids give 24.
    if (prefix < 0 || prefix >= 32)
        return;

    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    message[sizeof(message) - 1] = '\0';
    // Measured here because vsnprintf returns the uncut length: 1500 for a 1500-byte message of
    // which 1023 bytes are kept.
    size_t length = std::strlen(message);
    std::memcpy(line + prefix, message, length);
    size_t total = static_cast<size_t>(prefix) + length;

    std::string path = GetSettingLogFile();
    if (platform::AppendToFile(path.c_str(), line, total))
        return;
    platform::AppendToFile(kFallbackLogFile, line, total);
}
