// The process-wide debug log: one prefixed line per call, appended to the log
// file while the marker file existed when the log was first asked about.
// Any thread may call these functions; they take no lock.
#pragma once

// Whether the log is on. The first call tests the marker file and caches the
// answer for the life of the process.
bool IsDebugLogEnabled();

// Formats like printf and appends one prefixed line to the log file when the
// log is on. At most 1023 bytes of the message are written.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test seam: forgets the cached switch so the next call tests the marker again.
void ResetDebugLogSwitchForTest();
