// Whole-file reads and crash- and race-safe whole-file replacement, for the
// profile files and the resolver configuration. Any thread may call these.
#pragma once

#include <string>

namespace platform
{

// Reads the whole file at path into out. With followLinks false a symbolic
// link at path is refused (*pError = ELOOP). False with *pError set to the
// errno value when the file cannot be opened or read (ENOENT when missing).
bool ReadWholeFile(const char* path, bool followLinks, std::string& out, int* pError);

// Replaces the file at path with content: writes a temporary file in the same
// directory, flushes it to disk and renames it over path, so readers and
// concurrent writers see either the old or the new file, never a torn one. A
// symbolic link at path is replaced, never followed. The new file keeps the
// permission bits of the one it replaces, or gets 0644. False with *pError set
// to the errno value on failure; path is then left as it was.
bool ReplaceFileAtomically(const char* path, const std::string& content, int* pError);

// The system's text for an errno value.
std::string ErrorText(int error);

} // namespace platform
