// Profile (ini) files of the system, one key of one section at a time: the
// host-name cache keeps its last known addresses in one. Windows: the
// system's GetPrivateProfileStringW and WritePrivateProfileStringW on a file
// in the ANSI code page; Linux: a reader of the same format and an atomic
// whole-file rewrite. Paths, names and values are UTF-8 on Windows (bytes on
// Linux). Any thread may call these functions.
#pragma once

#include <cstddef>
#include <string>

namespace platform
{

// The value of key in section of the profile file at path, or defaultValue
// when the file, the section or the key is missing, or the key's line has
// no '=' (as GetPrivateProfileString reads such a line). Section and key names
// match without regard to ASCII case; the value loses its surrounding blanks
// and one pair of enclosing quotes, and is cut to bufferSize - 1 bytes (an
// empty text for a bufferSize of 0; on Windows at a whole UTF-8 letter). A symbolic link or anything else but
// a regular file at path is not read, and the call never waits on what it
// finds there: *pError (when given) then tells why, as it does for a file that
// exists but cannot be read; it stays empty for a missing file.
std::string ReadProfileValue(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& defaultValue, size_t bufferSize, std::string* pError);

// Sets key in section to value, creating the file, the section or the key as
// needed and keeping every other line of the file as it was. The caller has
// checked that the names and the value read back as given. False with the
// system's text in *pError when the file could not be read whole or written,
// and on Windows when a path, name or value is not UTF-8 or has letters that
// the file's code page cannot hold; the file is then as it was (Linux: also
// when the write failed half way).
bool WriteProfileValue(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& value, std::string* pError);

} // namespace platform
