// A shared library loaded the way a host loads it: dlopen (RTLD_NOW |
// RTLD_LOCAL) on Linux, LoadLibraryW on Windows, its functions looked up by
// name. TestLibraryLinux.cpp and TestLibraryWin.cpp beside it. Loaded and
// unloaded on one thread; the functions found may be called from any.
#pragma once

#include <string>

class CTestLibrary
{
public:
    CTestLibrary() = default;
    // Unloads a library still loaded.
    ~CTestLibrary();
    CTestLibrary(const CTestLibrary&) = delete;
    CTestLibrary& operator=(const CTestLibrary&) = delete;

    // Loads the library at path (UTF-8); false with Error() set on failure.
    bool Load(const std::string& path);
    // The function of that name, or null.
    void* Find(const char* name) const;
    void Unload();
    bool Loaded() const { return m_pHandle != nullptr; }
    // Why the last load failed, as the system says it.
    const std::string& Error() const { return m_strError; }

private:
    void* m_pHandle = nullptr;
    std::string m_strError;
};
