// Linux fork hooks with pthread_atfork(3); glibc drops the hooks of a shared
// library when it is unloaded.
#include "platform/PlatformFork.h"

#include <pthread.h>

namespace platform
{

bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)())
{
    return pthread_atfork(prepare, parent, child) == 0;
}

} // namespace platform
