// Windows joinable threads: CreateThread, WaitForSingleObject, CloseHandle.
// Each thread holds its own reference to the module its code lives in and
// ends with FreeLibraryAndExitThread, so a host that unloads the library
// while the thread still runs does not pull the code from under it.
#include "platform/PlatformThreadStart.h"

#include <new>
#include <windows.h>

namespace platform
{

namespace
{

struct ThreadStart
{
    ThreadProc pfnProc;
    void* pArg;
    HMODULE hModule; // the reference this thread gives back as it ends
};

DWORD WINAPI RunThread(LPVOID p)
{
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.pfnProc(start.pArg);
    if (start.hModule != nullptr)
        FreeLibraryAndExitThread(start.hModule, 0);
    return 0;
}

} // namespace

bool StartThread(ThreadProc proc, void* arg, ThreadHandle* pHandle)
{
    if (proc == nullptr || pHandle == nullptr)
        return false;
    // Taken here, on the starting thread, while the module is surely loaded.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&RunThread)), &module))
        module = nullptr;
    ThreadStart* start = new (std::nothrow) ThreadStart{proc, arg, module};
    if (start == nullptr)
    {
        if (module != nullptr)
            FreeLibrary(module);
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
    if (thread == nullptr)
    {
        delete start;
        if (module != nullptr)
            FreeLibrary(module);
        return false;
    }
    static_assert(sizeof(HANDLE) <= sizeof(ThreadHandle), "a HANDLE fits the handle");
    *pHandle = static_cast<ThreadHandle>(reinterpret_cast<uintptr_t>(thread));
    return true;
}

bool TryJoinThread(ThreadHandle handle, unsigned ms)
{
    HANDLE thread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    if (thread == nullptr)
        return true;
    if (WaitForSingleObject(thread, static_cast<DWORD>(ms)) != WAIT_OBJECT_0)
        return false;
    CloseHandle(thread);
    return true;
}

void JoinThread(ThreadHandle handle)
{
    HANDLE thread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    if (thread == nullptr)
        return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

} // namespace platform
