// Shared-memory sections on Windows: file mappings of the object namespace.
#include "common/TestSharedMem.h"

#include <cstdint>
#include <cstring>
#include <vector>
#include <windows.h>

bool TestSharedMemoryExists(const std::string& systemName)
{
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, systemName.c_str());
    if (h == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED; // there, but not for us
    CloseHandle(h);
    return true;
}

void TestRemoveSharedMemory(const std::string&) {}

bool TestSharedMemoryCanLoseItsName()
{
    return false;
}

bool TestTruncateSharedMemory(const std::string&, size_t)
{
    return false;
}

struct CTestPlantedRecord::SState
{
    std::vector<HANDLE> vecHandles;
};

CTestPlantedRecord::CTestPlantedRecord() : m_pState(new SState) {}

CTestPlantedRecord::~CTestPlantedRecord()
{
    for (HANDLE h : m_pState->vecHandles)
        CloseHandle(h);
}

bool CTestPlantedRecord::Possible()
{
    return true;
}

bool CTestPlantedRecord::Plant(const std::string& systemName, unsigned port)
{
    // A null access list: everyone may write the section.
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE))
        return false;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), &sd, FALSE};
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 8, systemName.c_str());
    if (h == nullptr)
        return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS)
    {
        CloseHandle(h);
        return false;
    }
    m_pState->vecHandles.push_back(h);
    void* view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 8);
    if (view == nullptr)
        return false;
    const uint32_t words[2] = {0x12345678u, port}; // the magic, then the value
    std::memcpy(view, words, sizeof(words));
    UnmapViewOfFile(view);
    return true;
}
