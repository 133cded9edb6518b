// Shared-memory sections on Linux: POSIX objects in /dev/shm.
#include "common/TestSharedMem.h"
#include "common/TestUsers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Reaches shared-memory objects by name, with shm_open or as files below /dev/shm; the name must
// bring its own leading slash, as it is appended directly. CTestPlantedRecord writes an 8-byte
// record as another user and keeps no handle to it, while CTestRecordWord maps such a record
// read-only and reads its second word.
bool TestSharedMemoryExists(const std::string& systemName)
{
    return access(("/dev/shm" + systemName).c_str(), F_OK) == 0;
}

void TestRemoveSharedMemory(const std::string& systemName)
{
    shm_unlink(systemName.c_str());
}

bool TestSharedMemoryCanLoseItsName()
{
    return true;
}

bool TestTruncateSharedMemory(const std::string& systemName, size_t size)
{
    int fd = shm_open(systemName.c_str(), O_RDWR, 0);
    if (fd < 0)
        return false;
    // Existing mappings keep their length; touching a page wholly beyond the new end then raises
    // SIGBUS.
    const bool done = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return done;
}

struct CTestPlantedRecord::SState
{
};

CTestPlantedRecord::CTestPlantedRecord() : m_pState(new SState) {}

CTestPlantedRecord::~CTestPlantedRecord() = default;

bool CTestPlantedRecord::Possible()
{
    return TestCanActAsOtherUsers();
}

bool CTestPlantedRecord::Plant(const std::string& systemName, unsigned port)
{
    // User nobody makes it world-writable, holding the magic and the port.
    return TestRunAsUser(kTestNobody,
                         [&systemName, port]
                         {
                             // O_EXCL makes planting fail if the name is taken. The umask may
                             // strip bits from the 0666 given here, so fchmod sets them again
                             // below.
                             int fd = shm_open(systemName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                             // Two 32-bit words, lowest byte first: the magic 0x12345678, then the
                             // port. Port 8080 is 0x1F90 and gives 0x90, 0x1F, 0, 0.
                             unsigned char bytes[8] = {0x78,
                                                       0x56,
                                                       0x34,
                                                       0x12,
                                                       static_cast<unsigned char>(port & 0xFF),
                                                       static_cast<unsigned char>(port >> 8),
                                                       0,
                                                       0};
                             if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, 8) != 0 ||
                                 pwrite(fd, bytes, 8, 0) != 8)
                                 return 1;
                             close(fd);
                             return 0;
                         }) == 0;
}

struct CTestRecordWord::SState
{
    // Null until Open succeeds, then a view of 8 bytes that the destructor unmaps.
    void* pView = nullptr;
};

CTestRecordWord::CTestRecordWord() : m_pState(new SState) {}

CTestRecordWord::~CTestRecordWord()
{
    if (m_pState->pView != nullptr)
        munmap(m_pState->pView, 8);
}

bool CTestRecordWord::Open(const std::string& systemName)
{
    // One object maps one section; a second Open fails and leaves the first view in place.
    if (m_pState->pView != nullptr)
        return false;
    int fd = shm_open(systemName.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0)
        return false;
    void* view = mmap(nullptr, 8, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor, and also after the name is unlinked.
    close(fd);
    if (view == MAP_FAILED)
        return false;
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
    // Read afresh from the shared page on each call. The value for "not open" cannot be mistaken
    // for a port, which is at most 65535.
    return Word() != nullptr ? *Word() : 0xFFFFFFFFu;
}
