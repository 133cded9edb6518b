// Windows has no fork: a new process never starts as a copy of this one, so
// there is nothing to run around one and nothing to register.
#include "platform/PlatformFork.h"

namespace platform
{

bool RegisterForkHandlers(void (*)(), void (*)(), void (*)())
{
    return true;
}

} // namespace platform
