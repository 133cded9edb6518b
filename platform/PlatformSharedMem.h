// Named POSIX shared memory and the open-file-description locks that tell
// whether a holder of a section is still alive. Any thread may call these
// functions; each works on the descriptor it is given.
#pragma once

#include "platform/PlatformFile.h"

#include <cstddef>
#include <cstdint>

namespace platform
{

// How a named section is opened.
enum ShmOpenMode
{
    SHM_OPEN_READ,         // existing section, read only
    SHM_OPEN_READ_WRITE,   // existing section, read and write
    SHM_CREATE_READ_WRITE, // a new section only (fails when the name exists), read and write
};

// Opens the section "name" (a leading "/" and no other "/"). Never waits,
// whatever another user has put under the name, and opens only a regular
// shared-memory section (see PlatformFile.h). A new section gets exactly the
// given mode, whatever the umask. Returns the descriptor (close-on-exec), or
// -1 with *pError (when not null) set to the errno value (EEXIST: the name is
// taken, for SHM_CREATE_READ_WRITE), or to kErrorNotRegularFile when the name
// leads to anything but a section (a FIFO, say).
int ShmOpen(const char* name, ShmOpenMode how, unsigned mode, int* pError = nullptr);

// Removes the name of a section; holders keep their mapping. False on failure.
bool ShmUnlink(const char* name);

// Owner, permission bits and size of an open section; false when it is not a
// regular shared-memory object or cannot be examined.
struct ShmInfo
{
    uint32_t nOwner;
    unsigned nMode;
    int64_t nSize;
    uint64_t nDevice; // with nInode: which section this is
    uint64_t nInode;
};
bool ShmGetInfo(int fd, ShmInfo* pInfo);
// The same for the section a name leads to now, without opening it; false
// when there is no such section.
bool ShmGetInfoByName(const char* name, ShmInfo* pInfo);

// Grows or shrinks an open section to size bytes. False on failure.
bool ShmResize(int fd, size_t size);

// Maps size bytes of an open section, shared. Null on failure.
void* ShmMap(int fd, size_t size, bool bWritable);
void ShmUnmap(void* p, size_t size);

void ShmClose(int fd);

// Exclusive lock on bytes [offset, offset + length) of the section, held by
// this open description until unlocked or closed (also by the death of the
// process). Never waits; false when another description holds a lock there
// or when the descriptor is not open for writing.
bool ShmTryLockExclusive(int fd, int64_t offset, int64_t length);
void ShmUnlock(int fd, int64_t offset, int64_t length);

// True when some other open description holds any lock on the range. Works
// on a read-only descriptor.
bool ShmRangeLockedByOther(int fd, int64_t offset, int64_t length);

// The effective user id of the calling process.
uint32_t EffectiveUserId();

} // namespace platform
