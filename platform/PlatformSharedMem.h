// Named shared-memory sections that processes open by name, who may write
// them, and the claim by which a publisher of a value shows readers that it
// is alive. Any thread may call these functions on a section it opened; a
// claim is taken and given back on one thread.
#pragma once

#include "platform/PlatformFile.h"

#include <cstddef>
#include <string>

namespace platform
{

// An open section: opaque, owned by whoever opened it until ShmClose.
struct ShmSection;

// The namespaces a section name can live in.
enum ShmScope
{
    SHM_SCOPE_MACHINE, // every process of the machine
    SHM_SCOPE_USER,    // this user's processes (Windows: this logon session)
    SHM_SCOPE_SESSION, // a caller-given session text within the user's names
};

// The system name of a section: base (already lower-cased, letters, digits
// and ._- only) in the given scope, with prefix (the same characters, may be
// empty) inserted so that tests keep apart from real clients. session is used
// by SHM_SCOPE_SESSION only. Linux: "/<prefix>global.<base>",
// "/<prefix>local.<base>.<euid>", "/<prefix>session.<session>.<base><session>.<euid>".
// Windows: "Global\<prefix><base>", "Local\<prefix><base><session id>",
// "Session\<session>\<prefix><base><session>".
std::string ShmObjectName(ShmScope scope, const std::string& prefix, const std::string& base,
                          const std::string& session);

// Creates the section `name` of the given scope with size zero-filled bytes,
// never waiting on what another user may have put under the name.
// Only its creator may write it (Linux: mode 0644 machine-wide, 0600 otherwise;
// Windows: an explicit access list giving write to the creator, SYSTEM and
// Administrators, read to everyone for a machine-wide section and to nobody
// else otherwise). Null when the name exists already or this process may not
// create a section in that scope (Linux: machine-wide only for root; Windows:
// "Global\" needs the privilege to create global objects).
ShmSection* ShmCreate(const char* name, ShmScope scope, size_t size);

// Opens the existing section `name` of the given scope, for reading and
// writing where this process may write it, else for reading. Never waits,
// whatever another user has put under the name, and opens only a section (see
// PlatformFile.h). Null when there is no such section or it cannot be opened
// at all, with *pError (when given) set to the system's error value, or to
// kErrorNotRegularFile when the name leads to anything but a section (a FIFO,
// or on Windows an object of another kind).
ShmSection* ShmOpenExisting(const char* name, ShmScope scope, int* pError = nullptr);

// Whether the section was opened for writing.
bool ShmIsWritable(const ShmSection* section);

// Whether nobody but this user and the system's administrators (Linux: root;
// Windows: SYSTEM and Administrators) can write the section, so that its
// contents can be believed. When not, *pWhy (if given) tells the owner and
// access that were found, for the log.
bool ShmIsTrusted(const ShmSection* section, std::string* pWhy);

// Maps the first size bytes of the section with the access it was opened
// with. A writable section smaller than size (created by another process that
// has not sized it yet) is grown first; a read-only one is refused. Null on
// failure. One mapping per section.
void* ShmMap(ShmSection* section, size_t size);

// Opens the existing section `name` for reading only, whoever may write it
// (a host that only reads what a publisher writes). Never waits and opens
// only a section, as ShmOpenExisting. Null when there is none or it cannot
// be opened, with *pError (when given) set as ShmOpenExisting sets it.
ShmSection* ShmOpenReadOnly(const char* name, int* pError = nullptr);

// Maps the whole section for reading only, whatever access it was opened
// with, and sets *pSize to the bytes mapped. Null on failure (also for an
// empty section). One mapping per section.
const void* ShmMapReadOnly(ShmSection* section, size_t* pSize);

// The section's size in bytes now (Linux: what fstat shows; a Windows section
// keeps the size it was made with, so there the size mapped); 0 when it
// cannot be read.
size_t ShmCurrentSize(const ShmSection* section);

// Runs fn(context), which reads from the mapping [begin, begin + size) of a
// section that another process may shrink under it (Linux: a same-user
// process truncating the file; a Windows section cannot shrink). True when
// fn ran to its end; false when a read of that range faulted, fn then left
// at the faulting read. fn must hold no lock and own no resource that the
// jump out of it would leak. Any thread may call it, also nested never.
bool ShmGuardedRead(const void* begin, size_t size, void (*fn)(void*), void* context);

// Closes the section: unmaps its mapping, gives up its claim, releases it.
void ShmClose(ShmSection* section);

// Whether a section of that name exists now (also one this process could not
// open).
bool ShmNameExists(const char* name);

// Whether the name still leads to this section, and that section would still
// be trusted: what opening the name afresh would find.
bool ShmIsStillNamed(const ShmSection* section);

// Claims the section as its publisher: held until ShmUnclaim, ShmClose or the
// end of the process (also when it is killed). Never waits for another
// publisher; false when another holder has the claim, the section is not
// writable (so a reader cannot keep a value alive), or what stands under the
// claim's name is not trusted (see ShmIsClaimTrusted).
bool ShmClaim(ShmSection* section);
void ShmUnclaim(ShmSection* section);

// Whether the claim of the section can be believed by this process: nobody
// holds one, or only a publisher that this process trusts could have made it,
// and this process can test it. Not so when another user could have made or
// can hold what stands under the claim (Windows: a mutex under the claim's
// name whose owner or access list is not trusted as a section's would be, or
// one this process may not query or that is no mutex; Linux: a read lock on
// the value word, which anyone who may read the section can lay). A section
// whose claim is not trusted is treated as an untrusted one. When not, *pWhy
// (if given) tells what was found, for the log.
bool ShmIsClaimTrusted(const ShmSection* section, std::string* pWhy);

// True when some other holder of the section (another process, or another
// open of it in this one) has the claim and that can be shown: the claim is
// trusted (see ShmIsClaimTrusted) and its holder is alive. A claim that is
// missing, planted, untrusted or that cannot be tested gives false: a value
// whose publisher cannot be shown to live is not handed out.
bool ShmClaimedByOther(const ShmSection* section);

} // namespace platform
