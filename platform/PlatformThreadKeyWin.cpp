// Windows thread slots: TlsAlloc and friends. Windows runs no destructor for
// a slot, so the slots and their destructors are kept here, and the library's
// thread-detach notification runs them (RunThreadKeyDestructors).
#include "platform/PlatformThreadKeyWin.h"

#include "platform/PlatformThreadKey.h"

#include <windows.h>

namespace platform
{

static_assert(TLS_OUT_OF_INDEXES == kInvalidThreadKey, "the invalid slot id is Windows' own");

namespace
{

const int kMaxKeys = 16;

struct KeyEntry
{
    DWORD dwIndex;
    ThreadKeyDestructor pfnDestructor;
};

// Guarded by g_keysLock; a static SRW lock needs no initialisation or clean-up,
// so it is safe in every DllMain notification.
SRWLOCK g_keysLock = SRWLOCK_INIT;
KeyEntry g_keys[kMaxKeys];
int g_nKeys = 0;

} // namespace

ThreadKey CreateThreadKey(ThreadKeyDestructor destructor)
{
    DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
        return kInvalidThreadKey;
    if (destructor != nullptr)
    {
        AcquireSRWLockExclusive(&g_keysLock);
        const bool bRoom = g_nKeys < kMaxKeys;
        if (bRoom)
            g_keys[g_nKeys++] = KeyEntry{index, destructor};
        ReleaseSRWLockExclusive(&g_keysLock);
        if (!bRoom)
        {
            TlsFree(index);
            return kInvalidThreadKey;
        }
    }
    return static_cast<ThreadKey>(index);
}

void DeleteThreadKey(ThreadKey key)
{
    if (key == kInvalidThreadKey)
        return;
    AcquireSRWLockExclusive(&g_keysLock);
    for (int i = 0; i < g_nKeys; ++i)
    {
        if (g_keys[i].dwIndex == static_cast<DWORD>(key))
        {
            g_keys[i] = g_keys[--g_nKeys];
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_keysLock);
    TlsFree(static_cast<DWORD>(key));
}

void* GetThreadKeyValue(ThreadKey key)
{
    if (key == kInvalidThreadKey)
        return nullptr;
    return TlsGetValue(static_cast<DWORD>(key));
}

bool SetThreadKeyValue(ThreadKey key, void* value)
{
    if (key == kInvalidThreadKey)
        return false;
    return TlsSetValue(static_cast<DWORD>(key), value) != FALSE;
}

void RunThreadKeyDestructors()
{
    KeyEntry keys[kMaxKeys];
    AcquireSRWLockShared(&g_keysLock);
    const int count = g_nKeys;
    for (int i = 0; i < count; ++i)
        keys[i] = g_keys[i];
    ReleaseSRWLockShared(&g_keysLock);
    for (int i = 0; i < count; ++i)
    {
        void* value = TlsGetValue(keys[i].dwIndex);
        if (value == nullptr)
            continue;
        TlsSetValue(keys[i].dwIndex, nullptr);
        keys[i].pfnDestructor(value);
    }
}

} // namespace platform
