// File services of the operating system: existence checks, the one-call
// appends of the debug log, and the error value shared by every function of
// platform/ that opens a file by path. Any thread may call these functions.
//
// Every open by path, here and in PlatformAtomicFile.h and PlatformSharedMem.h,
// keeps two promises: it never waits (whatever sits at the path, a FIFO with
// nobody at its other end or a device included, the call returns at once),
// and it refuses anything but a regular file, reporting
// kErrorNotRegularFile where the function reports an error.
//
// Paths are byte strings, on Windows in UTF-8 (the platform hands them to the
// wide functions); there a path that is not valid UTF-8 is refused with
// ERROR_NO_UNICODE_TRANSLATION where the function reports an error.
#pragma once

#include <cstddef>
#include <string>

namespace platform
{

// The error value for a path that leads to something other than a regular
// file (a FIFO, a device, a socket, a directory). Negative, so distinct from
// every errno value; ErrorText (PlatformAtomicFile.h) gives "not a regular
// file" for it.
const int kErrorNotRegularFile = -1;

// True when path leads to a regular file that can be opened for reading.
bool FileIsReadable(const char* path);

// Appends len bytes to the regular file at path in a single write, creating
// the file (mode 0644) when missing. A symbolic link at path is not followed:
// the call fails instead. False when the file cannot be opened or written, or
// is not a regular file.
bool AppendToFile(const char* path, const char* data, size_t len);

// The full path of the running executable (UTF-8 on Windows), or "" when
// unknown.
std::string ExecutablePath();

// The separator of directories in a path ('/' on Linux, '\\' on Windows,
// which also accepts '/').
extern const char kPathSeparator;

// Whether path ends in a separator of directories.
bool EndsWithPathSeparator(const std::string& path);

// The directory part of path up to and including its last separator, or ""
// when it has none.
std::string DirectoryOfPath(const std::string& path);

} // namespace platform
