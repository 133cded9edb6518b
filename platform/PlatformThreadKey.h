// Thread-local slots of the operating system, each with a destructor that
// runs on a thread as it ends. Any thread may call these functions.
#pragma once

namespace platform
{

typedef void (*ThreadKeyDestructor)(void* value);

// An opaque slot id; kInvalidThreadKey when allocation failed.
typedef unsigned ThreadKey;
const ThreadKey kInvalidThreadKey = ~0u;

// Allocates a slot. When a thread that holds a non-null value in it ends, the
// destructor runs on that thread with the value (until the slot is deleted).
// On Windows the library's thread-detach notification runs it, so only in
// the shared library, not in a program that links the code itself.
ThreadKey CreateThreadKey(ThreadKeyDestructor destructor);

// Releases a slot; destructors no longer run for values still held in it.
void DeleteThreadKey(ThreadKey key);

// The calling thread's value, or null (also for an invalid slot).
void* GetThreadKeyValue(ThreadKey key);

// Stores the calling thread's value. False for an invalid slot or on failure.
bool SetThreadKeyValue(ThreadKey key, void* value);

} // namespace platform
