// Joinable threads of the operating system: start one, wait for its end.
// Any thread may call these functions; one handle is joined exactly once.
#pragma once

#include <cstdint>

namespace platform
{

typedef void (*ThreadProc)(void* arg);

// An opaque handle of a started thread.
typedef uint64_t ThreadHandle;

// Starts proc(arg) on a new thread with the default stack size. False (and
// *pHandle untouched) when the thread cannot be created.
bool StartThread(ThreadProc proc, void* arg, ThreadHandle* pHandle);

// Waits without time-out until the thread has ended and releases the handle.
void JoinThread(ThreadHandle handle);

// Waits at most ms milliseconds for the thread to end. True when it has ended
// (the handle is then released); false when it still runs (the handle stays).
bool TryJoinThread(ThreadHandle handle, unsigned ms);

} // namespace platform
