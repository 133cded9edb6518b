// Windows-style profile (ini) files, one key of one section at a time: the
// host-name cache keeps its last known addresses in one. Any thread may call
// these functions; a write replaces the file atomically, so concurrent writers
// in other processes never leave a torn file (the last writer wins).
#pragma once

#include <cstddef>
#include <string>

// The value of key in section of the profile file at path, or defaultValue
// when the file, the section or the key is missing. Section and key names
// match without regard to ASCII case; the value loses its surrounding blanks
// and one pair of enclosing quotes, and is cut to bufferSize - 1 characters
// (an empty text for a bufferSize of 0). A symbolic link or anything else
// but a regular file at path is not read (one log line); the call never
// waits on what it finds there.
std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              const std::string& defaultValue, size_t bufferSize);

// Sets key in section to value, creating the file, the section or the key as
// needed and keeping every other line of the file as it was. Refuses, with
// one log line and the file untouched, names or values that would not read
// back as given (line breaks, '=' or a leading '[' or ';' in a key, ']' in a
// section name, surrounding blanks in a name), a symbolic link at path and a
// file that cannot be read whole (anything but a regular file included).
// True when the new file is in place.
bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);
