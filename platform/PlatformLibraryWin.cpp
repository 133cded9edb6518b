// The Windows entry point of KestrumClient.dll. Compiled into the DLL itself,
// not into the platform archive, so the linker takes this DllMain. Nothing
// here waits for another thread: the loader lock is held.
#include "platform/PlatformLibrary.h"
#include "platform/PlatformSignal.h"
#include "platform/PlatformThreadKeyWin.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved)
{
    switch (reason)
    {
    case DLL_PROCESS_ATTACH:
        platform::OnLibraryAttach();
        break;
    case DLL_THREAD_DETACH:
        platform::RunThreadKeyDestructors();
        break;
    case DLL_PROCESS_DETACH:
        // reserved is non-null when the process is ending rather than
        // FreeLibrary unloading the DLL.
        platform::OnLibraryDetach(reserved != nullptr);
        // FreeLibrary: the console must not call our handler once the code
        // is gone. At process exit the console is left as it is.
        if (reserved == nullptr)
            platform::ReleaseStopSignalHandlers();
        break;
    default:
        break;
    }
    // The library's outcome never makes loading fail.
    return TRUE;
}
