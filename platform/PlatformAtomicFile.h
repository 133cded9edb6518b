// Whole-file reads and crash- and race-safe whole-file replacement, for the
// profile files and the resolver configuration. Any thread may call these.
#pragma once

#include "platform/PlatformFile.h"

#include <string>

namespace platform
{

// Reads the whole regular file at path into out, without ever waiting in the
// open (see PlatformFile.h). With followLinks false a symbolic link at path is
// refused (*pError = ELOOP). False with *pError set to the errno value when
// the file cannot be opened or read (ENOENT when missing), or to
// kErrorNotRegularFile when path leads to anything but a regular file.
bool ReadWholeFile(const char* path, bool followLinks, std::string& out, int* pError);

// Replaces the file at path with content: writes a temporary file in the same
// directory, flushes it to disk and renames it over path, so readers and
// concurrent writers see either the old or the new file, never a torn one. A
// symbolic link at path is replaced, never followed; anything else that is not
// a regular file (a FIFO, a directory) is refused with kErrorNotRegularFile.
// The new file keeps the permission bits of the one it replaces, or gets 0644.
// False with *pError set to the errno value on failure; path is then left as
// it was.
bool ReplaceFileAtomically(const char* path, const std::string& content, int* pError);

// The system's text for an errno value; "not a regular file" for
// kErrorNotRegularFile.
std::string ErrorText(int error);

} // namespace platform
