// The process environment as the source of the library's settings. Any thread
// may call this; nothing here changes the environment.
#pragma once

#include <string>

namespace platform
{

// The value of the environment variable name, or "" when it is unset, and
// also "" in a process that runs with more privilege than the user who
// started it (a set-user-id or set-group-id program, one with file
// capabilities): such a process must take no path or name from its caller.
// Every setting of the library, test seams included, is read through this.
// Windows: the value in UTF-8; one that has no UTF-8 form (a lone surrogate)
// counts as unset.
std::string GetEnvironmentSetting(const char* name);

} // namespace platform
