// Windows settings from the process environment (GetEnvironmentVariableW,
// the block CreateProcess passed on), in UTF-8 like every text above the
// platform. Windows has no set-user-id programs: a process runs with its own
// user's token, so there is no privileged case to guard against as on Linux.
#include "platform/PlatformEnvironment.h"
#include "platform/PlatformTextWin.h"

#include <vector>
#include <windows.h>

namespace platform
{

std::string GetEnvironmentSetting(const char* name)
{
    std::wstring wideName;
    if (name == nullptr || !Utf8ToWide(name, wideName))
        return std::string();
    std::vector<wchar_t> buf(256);
    for (int i = 0; i < 4; ++i)
    {
        DWORD n = GetEnvironmentVariableW(wideName.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::string(); // unset, or set to nothing
        if (n < buf.size())
        {
            // A value with a lone surrogate has no UTF-8 form: unset, rather
            // than a text that names another file.
            std::string value;
            if (!WideToUtf8(buf.data(), n, value))
                return std::string();
            return value;
        }
        buf.resize(n + 1); // n is the size needed, terminator included
    }
    return std::string();
}

} // namespace platform
