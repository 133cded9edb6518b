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

// KESTRUM_RESPONSE_TABLE: "on" (the default) or "off": whether the client
// thread publishes its responses in the shared response table, from which
// RequestURL answers hits without an exchange with the local API. Also "1"
// and "0". A bad value is refused with one log line and the default is used.
bool GetSettingResponseTable();

// KESTRUM_RESPONSE_TABLE_BYTES: the response table's size in bytes, a
// decimal number from 1048576 (1 MiB) to 1073741824 (1 GiB); the default is
// 33554432 (32 MiB). A bad value is refused with one log line and the default
// is used.
uint64_t GetSettingResponseTableBytes();
const uint64_t kDefaultResponseTableBytes = 32ull << 20;
