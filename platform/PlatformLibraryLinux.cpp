// The Linux entry notifications of the shared library: an ELF constructor and
// destructor. Compiled into the shared library itself, not into the platform
// archive, so the linker cannot leave them out.
#include "platform/PlatformLibrary.h"
#include "platform/PlatformSignal.h"

namespace
{

__attribute__((constructor)) void OnElfLoad()
{
    platform::OnLibraryAttach();
}

__attribute__((destructor)) void OnElfUnload()
{
    // dlclose and exit both run this; the library cannot tell them apart.
    platform::OnLibraryDetach(false);
    // No handler of ours may stay installed once the code is gone.
    platform::ReleaseStopSignalHandlers();
}

} // namespace
