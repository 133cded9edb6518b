// Shared libraries on Windows: LoadLibraryW, GetProcAddress, FreeLibrary.
#include "common/TestLibrary.h"

#include <windows.h>
// After windows.h.
#include "common/WinWideFiles.h"

CTestLibrary::~CTestLibrary()
{
    Unload();
}

bool CTestLibrary::Load(const std::string& path)
{
    Unload();
    m_pHandle = reinterpret_cast<void*>(LoadLibraryW(Wide(path).c_str()));
    m_strError =
        m_pHandle == nullptr ? "LoadLibraryW failed with error " + std::to_string(GetLastError()) : "";
    return m_pHandle != nullptr;
}

void* CTestLibrary::Find(const char* name) const
{
    // Through void*: FARPROC's own type is not the caller's.
    return m_pHandle ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_pHandle), name))
                     : nullptr;
}

void CTestLibrary::Unload()
{
    if (m_pHandle != nullptr)
        FreeLibrary(static_cast<HMODULE>(m_pHandle));
    m_pHandle = nullptr;
}
