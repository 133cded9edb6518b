// The one way the POSIX sources of platform/ open a file by path, so that
// none of them can be held by what sits at the path. Internal to platform/
// (not part of its portable interface); any thread may call it.
#pragma once

namespace platform
{

// Opens path with the open(2) flags given (O_NONBLOCK, O_CLOEXEC and O_NOCTTY
// are added) and, for a file that the call creates, mode. O_NONBLOCK keeps a
// FIFO or a device from holding the caller in open; anything but a regular
// file is then closed again. Returns the descriptor, back in blocking mode,
// or -1 with *pError (when not null) set to the errno value, or to
// kErrorNotRegularFile (PlatformFile.h) for anything but a regular file.
int OpenRegularPath(const char* path, int flags, unsigned mode, int* pError);

} // namespace platform
