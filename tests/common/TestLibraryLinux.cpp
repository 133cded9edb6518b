// Shared libraries on Linux: dlopen.
#include "common/TestLibrary.h"

#include <dlfcn.h>

// Keeps at most one dlopen handle per object: Load drops the previous library first, and Unload
// nulls the handle, so a repeated Unload or the destructor closes nothing twice.
CTestLibrary::~CTestLibrary()
{
    Unload();
}

bool CTestLibrary::Load(const std::string& path)
{
    Unload();
    m_pHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* error = m_pHandle == nullptr ? dlerror() : nullptr;
    m_strError = error ? error : "";
    return m_pHandle != nullptr;
}

void* CTestLibrary::Find(const char* name) const
{
    return m_pHandle ? dlsym(m_pHandle, name) : nullptr;
}

void CTestLibrary::Unload()
{
    if (m_pHandle != nullptr)
        dlclose(m_pHandle);
    m_pHandle = nullptr;
}
