// Windows settings from the process environment (GetEnvironmentVariableA,
// the block CreateProcess passed on). Windows has no set-user-id programs:
// a process runs with its own user's token, so there is no privileged case
// to guard against as on Linux.
#include "platform/PlatformEnvironment.h"

#include <vector>
#include <windows.h>

namespace platform
{

std::string GetEnvironmentSetting(const char* name)
{
    if (name == nullptr)
        return std::string();
    std::vector<char> buf(256);
    for (int i = 0; i < 4; ++i)
    {
        DWORD n = GetEnvironmentVariableA(name, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::string(); // unset, or set to nothing
        if (n < buf.size())
            return std::string(buf.data(), n);
        buf.resize(n + 1); // n is the size needed, terminator included
    }
    return std::string();
}

} // namespace platform
