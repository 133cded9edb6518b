// The shared library's load and unload notifications. The platform's entry
// point (an ELF constructor and destructor on Linux, DllMain on Windows) is
// compiled into the shared library itself and calls the hooks below, which
// the library defines; they run on the thread that loads or unloads the
// library, or on a thread as it ends.
#pragma once

namespace platform
{

// The library was loaded into the process.
void OnLibraryAttach();

// The library is being unloaded, or the process is ending (bProcessExit:
// other threads may have been stopped anywhere, so take no lock they hold).
void OnLibraryDetach(bool bProcessExit);

} // namespace platform
