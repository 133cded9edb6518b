// The deployment settings: environment variables over compiled defaults. A
// process that runs with more privilege than its caller (set-user-id, say)
// ignores the environment and uses the compiled defaults. Any thread may call
// these functions; each reads the environment on every call.
#pragma once

#include <cstdint>
#include <string>

// KESTRUM_SERVER_HOST: the cache server's host name or dotted IPv4 address.
std::string GetSettingServerHost();

// KESTRUM_SIGNIN_ADDEND: the 8-bit sign-in addend (decimal or 0x hex). A bad
// value is refused with one log line (which never shows the value) and the
// compiled default is used.
uint8_t GetSettingSigninAddend();

// Parses an addend text: decimal or 0x hex, 0 to 255. False when it is not one.
bool ParseSigninAddend(const char* text, uint8_t* pOut);

// KESTRUM_DEBUG_MARKER: the file whose existence switches the debug log on.
std::string GetSettingDebugMarker();

// KESTRUM_LOG_FILE: the debug log file.
std::string GetSettingLogFile();

// KESTRUM_RESOLV_CONF: the file that lists the DNS servers to ask.
std::string GetSettingResolvConf();
