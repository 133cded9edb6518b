/*
 * Maps each slot straight onto a pthread key, so the thread library runs the destructors and no
 * table is kept here. The invalid id is stopped before it reaches pthread, where using a key never
 * created is undefined.
 */
#include "platform/PlatformThreadKey.h"

#include <pthread.h>

namespace platform
{

static_assert(sizeof(pthread_key_t) <= sizeof(ThreadKey), "pthread_key_t fits the slot id");

ThreadKey CreateThreadKey(ThreadKeyDestructor destructor)
{
    pthread_key_t key;
    if (pthread_key_create(&key, destructor) != 0)
        return kInvalidThreadKey;
    // A real key equal to the reserved id would look like a failure to callers, so it is given
    // back.
    if (static_cast<ThreadKey>(key) == kInvalidThreadKey)
    {
        pthread_key_delete(key);
        return kInvalidThreadKey;
    }
    return static_cast<ThreadKey>(key);
}

void DeleteThreadKey(ThreadKey key)
{
    if (key != kInvalidThreadKey)
        pthread_key_delete(static_cast<pthread_key_t>(key));
}

void* GetThreadKeyValue(ThreadKey key)
{
    if (key == kInvalidThreadKey)
        return nullptr;
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}

bool SetThreadKeyValue(ThreadKey key, void* value)
{
    if (key == kInvalidThreadKey)
        return false;
    return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

} // namespace platform
