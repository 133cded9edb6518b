#include "api/HostThreadRecord.h"

#include "platform/PlatformFork.h"
#include "platform/PlatformLock.h"
#include "platform/PlatformStream.h"

#include <new>

platform::StaticLock CHostThreadRecord::s_registryLock = {};
CHostThreadRecord* CHostThreadRecord::s_pFirstRecord = nullptr;

namespace
{

std::atomic<bool> g_bForkHandlingRegistered{false};

} // namespace

CHostThreadRecord* CHostThreadRecord::Create()
{
    CHostThreadRecord* record = new (std::nothrow) CHostThreadRecord();
    if (record == nullptr)
        return nullptr;
    platform::CStaticLockGuard guard(s_registryLock);
    record->m_pNext = s_pFirstRecord;
    if (s_pFirstRecord != nullptr)
        s_pFirstRecord->m_pPrev = record;
    s_pFirstRecord = record;
    return record;
}

void CHostThreadRecord::Destroy(CHostThreadRecord* record)
{
    if (record == nullptr)
        return;
    {
        platform::CStaticLockGuard guard(s_registryLock);
        if (record->m_pPrev != nullptr)
            record->m_pPrev->m_pNext = record->m_pNext;
        else
            s_pFirstRecord = record->m_pNext;
        if (record->m_pNext != nullptr)
            record->m_pNext->m_pPrev = record->m_pPrev;
    }
    delete record;
}

void CHostThreadRecord::Get(const char* host, unsigned short port, const std::string& target,
                            std::string* pResult)
{
    {
        platform::CMutexGuard guard(m_lock);
        if (m_bCloseAfterUse.exchange(false))
            m_connection.Close();
        m_connection.GetTarget(host, port, target, pResult);
        if (m_bCloseAfterUse.exchange(false))
            m_connection.Close();
    }
    // A request to close that came while the lock was held but after the
    // check above: the asking thread could not take the lock, so do it now.
    if (m_bCloseAfterUse.load() && m_lock.TryLock())
    {
        if (m_bCloseAfterUse.exchange(false))
            m_connection.Close();
        m_lock.Unlock();
    }
}

void CHostThreadRecord::CloseOrAskOwner()
{
    // Asked first, then tried: an owner that holds the lock now sees the
    // request at the latest right after it lets go (see Get).
    m_bCloseAfterUse.store(true);
    if (m_lock.TryLock())
    {
        m_connection.Close();
        m_bCloseAfterUse.store(false);
        m_lock.Unlock();
    }
}

void CHostThreadRecord::CloseAllConnections()
{
    platform::CStaticLockGuard guard(s_registryLock);
    for (CHostThreadRecord* record = s_pFirstRecord; record != nullptr; record = record->m_pNext)
        record->CloseOrAskOwner();
}

int CHostThreadRecord::DestroyAll()
{
    int freed = 0;
    platform::CStaticLockGuard guard(s_registryLock);
    CHostThreadRecord* record = s_pFirstRecord;
    s_pFirstRecord = nullptr;
    CHostThreadRecord* kept = nullptr;
    while (record != nullptr)
    {
        CHostThreadRecord* next = record->m_pNext;
        if (!record->m_bInHit.load() && record->m_lock.TryLock())
        {
            record->m_lock.Unlock();
            delete record;
            ++freed;
        }
        else
        {
            // In an exchange while the library goes: not ours to free.
            record->m_pPrev = nullptr;
            record->m_pNext = kept;
            if (kept != nullptr)
                kept->m_pPrev = record;
            kept = record;
        }
        record = next;
    }
    s_pFirstRecord = kept;
    return freed;
}

bool CHostThreadRecord::AnyListed()
{
    platform::CStaticLockGuard guard(s_registryLock);
    return s_pFirstRecord != nullptr;
}

int CHostThreadRecord::OpenConnections()
{
    int open = 0;
    platform::CStaticLockGuard guard(s_registryLock);
    for (CHostThreadRecord* record = s_pFirstRecord; record != nullptr; record = record->m_pNext)
    {
        // A record in an exchange counts as open: its owner holds the lock.
        if (!record->m_lock.TryLock())
        {
            ++open;
            continue;
        }
        if (record->m_connection.IsOpen())
            ++open;
        record->m_lock.Unlock();
    }
    return open;
}

void CHostThreadRecord::RegisterForkHandling()
{
    if (!g_bForkHandlingRegistered.exchange(true))
        platform::RegisterForkHandlers(OnForkPrepare, OnForkParent, OnForkChild);
}

// The registry lock is held across the fork, so that the child finds the
// list whole (no thread was half-way through changing it).
void CHostThreadRecord::OnForkPrepare()
{
    platform::LockStatic(&s_registryLock);
}

void CHostThreadRecord::OnForkParent()
{
    platform::UnlockStatic(&s_registryLock);
}

// Each record's lock is left alone: another thread of the parent may have
// held it, and that thread is not in the child to let go.
void CHostThreadRecord::OnForkChild() KESTRUM_NO_THREAD_SAFETY_ANALYSIS
{
    // Only the forking thread lives on in the child, and it is not in an
    // exchange. Each socket here is a copy of one the parent keeps: closing
    // the copy leaves the parent's connection as it is.
    for (CHostThreadRecord* record = s_pFirstRecord; record != nullptr; record = record->m_pNext)
    {
        platform::StreamClose(record->m_connection.Socket());
        record->m_connection.Forget();
        // The parent's exchanges registered the parent's process id, not ours.
        record->m_tableHits.ForgetNotes();
    }
    platform::UnlockStatic(&s_registryLock);
}
