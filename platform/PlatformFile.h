// File services of the operating system: existence checks and the
// one-call appends of the debug log. Any thread may call these functions.
#pragma once

#include <cstddef>
#include <string>

namespace platform
{

// True when the file at path exists and can be opened for reading.
bool FileIsReadable(const char* path);

// Appends len bytes to the file at path in a single write, creating the file
// (mode 0644) when missing. A symbolic link at path is not followed: the
// call fails instead. False when the file cannot be opened or written.
bool AppendToFile(const char* path, const char* data, size_t len);

// The full path of the running executable, or "" when unknown.
std::string ExecutablePath();

} // namespace platform
