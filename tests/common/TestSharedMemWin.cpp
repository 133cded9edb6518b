// Shared-memory sections on Windows: file mappings of the object namespace.
#include "common/TestSharedMem.h"

#include <cstdint>
#include <cstring>
#include <vector>
#include <windows.h>

// Works on named file mappings, which live as long as a handle or view refers to them; removal and
// shrinking therefore have nothing to do here. CTestPlantedRecord creates an 8-byte section and
// holds its handle until destruction, and CTestRecordWord opens one read-only and reads the word
// after the magic.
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
    // These handles keep the planted sections in being; closing them lets the names go unless
    // another process holds them.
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
    // The TRUE says that an access list is present, and a null one grants everyone access. With
    // FALSE the section would get the default security instead.
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE))
        return false;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), &sd, FALSE};
    // INVALID_HANDLE_VALUE asks for memory backed by the paging file, here 8 bytes.
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 8, systemName.c_str());
    if (h == nullptr)
        return false;
    // For a taken name CreateFileMappingA still succeeds, but opens the existing section. Refusing
    // it keeps another's record from being overwritten.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
    {
        CloseHandle(h);
        return false;
    }
    // Stored before mapping, so that the destructor closes the handle even if the view fails.
    m_pState->vecHandles.push_back(h);
    void* view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 8);
    if (view == nullptr)
        return false;
    const uint32_t words[2] = {0x12345678u, port}; // the magic, then the value
    std::memcpy(view, words, sizeof(words));
    // The written words stay, because the stored handle still holds the section.
    UnmapViewOfFile(view);
    return true;
}

struct CTestRecordWord::SState
{
    HANDLE hSection = nullptr;
    void* pView = nullptr;
};

CTestRecordWord::CTestRecordWord() : m_pState(new SState) {}

CTestRecordWord::~CTestRecordWord()
{
    if (m_pState->pView != nullptr)
        UnmapViewOfFile(m_pState->pView);
    if (m_pState->hSection != nullptr)
        CloseHandle(m_pState->hSection);
}

bool CTestRecordWord::Open(const std::string& systemName)
{
    // Only one section per object; a second Open fails and keeps the first.
    if (m_pState->hSection != nullptr)
        return false;
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, systemName.c_str());
    if (h == nullptr)
        return false;
    void* view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 8);
    if (view == nullptr)
    {
        CloseHandle(h);
        return false;
    }
    // Both members are set only after both steps succeeded, so a failed Open leaves the object
    // empty and it can be tried again.
    m_pState->hSection = h;
    m_pState->pView = view;
    return true;
}

const volatile uint32_t* CTestRecordWord::Word() const
{
    // The magic, then the value.
    return m_pState->pView != nullptr ? static_cast<const volatile uint32_t*>(m_pState->pView) + 1 : nullptr;
}

uint32_t CTestRecordWord::Value() const
{
    // The section is read anew on each call, so a later write by its publisher shows.
    return Word() != nullptr ? *Word() : 0xFFFFFFFFu;
}
