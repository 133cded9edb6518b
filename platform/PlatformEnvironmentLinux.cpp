#include "platform/PlatformEnvironment.h"

#include <cstdlib>

namespace platform
{

std::string GetEnvironmentSetting(const char* name)
{
    // secure_getenv answers null when the kernel marked the process as
    // privileged at exec (AT_SECURE).
    const char* value = name != nullptr ? secure_getenv(name) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
}

} // namespace platform
