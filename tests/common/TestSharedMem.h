// Named shared-memory sections as the tests see them from outside the
// library, by the system names the record gives (CSharedMemInt's
// GlobalName and LocalName): whether one exists, its removal, and a record
// planted the way another user could write it. Linux: POSIX objects in
// /dev/shm, the planted one made by user nobody (needs root). Windows:
// sections of the object namespace, the planted one with a null access list
// (anyone may write it). TestSharedMemLinux.cpp and TestSharedMemWin.cpp
// beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Whether a section of that system name exists now.
bool TestSharedMemoryExists(const std::string& systemName);

// Removes the section of that system name (Linux: shm_unlink); Windows
// removes a section with its last handle, so there it does nothing.
void TestRemoveSharedMemory(const std::string& systemName);

// Whether a section can lose its name while a process holds it (Linux: it is
// unlinked; a Windows section cannot be removed while held).
bool TestSharedMemoryCanLoseItsName();

// Shrinks the section of that system name to size bytes under whoever has
// it mapped, as a faulty process of the same user could (Linux: ftruncate).
// False where a section cannot shrink (Windows).
bool TestTruncateSharedMemory(const std::string& systemName, size_t size);

// A record section planted under a name with the record's magic and a port,
// made so that another user may write it: the library must not trust it.
class CTestPlantedRecord
{
public:
    CTestPlantedRecord();
    // Windows: the section goes with this handle. Linux: the caller removes
    // the object (TestRemoveSharedMemory).
    ~CTestPlantedRecord();
    CTestPlantedRecord(const CTestPlantedRecord&) = delete;
    CTestPlantedRecord& operator=(const CTestPlantedRecord&) = delete;

    // Whether this test can plant one (Linux: as root, through user nobody).
    static bool Possible();
    bool Plant(const std::string& systemName, unsigned port);

    struct SState;

private:
    std::unique_ptr<SState> m_pState;
};

// The value word of a record section, seen raw: the port as last written,
// whatever its publisher's claim says (a dead publisher's port still shows).
// Mapped read-only from Open to destruction; on Windows the view keeps the
// section in being after every other holder has gone.
class CTestRecordWord
{
public:
    CTestRecordWord();
    ~CTestRecordWord();
    CTestRecordWord(const CTestRecordWord&) = delete;
    CTestRecordWord& operator=(const CTestRecordWord&) = delete;

    // Maps the section of that system name; false when there is none.
    bool Open(const std::string& systemName);
    // The value word (null before a successful Open), to be read at any time,
    // also in a signal handler.
    const volatile uint32_t* Word() const;
    // The value now (0xFFFFFFFF when not open).
    uint32_t Value() const;

    struct SState;

private:
    std::unique_ptr<SState> m_pState;
};
