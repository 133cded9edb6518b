#include "api/HostThreadRecord.h"

#include "platform/PlatformFork.h"
#include "platform/PlatformLock.h"
#include "platform/PlatformStream.h"

#include <new>

namespace
{

// The registry: a list of every record, under one lock. Both are trivially
// destructible (a std::mutex is not everywhere), so a host thread still
// calling while the process exits finds them intact.
platform::StaticLock g_registryLock = {};
CHostThreadRecord* g_pFirstRecord = nullptr;
std::atomic<bool> g_bForkHandlingRegistered{false};

} // namespace

CHostThreadRecord* CHostThreadRecord::Create()
{
    CHostThreadRecord* record = new (std::nothrow) CHostThreadRecord();
    if (record == nullptr)
        return nullptr;
    platform::CStaticLockGuard guard(g_registryLock);
    record->m_pNext = g_pFirstRecord;
    if (g_pFirstRecord != nullptr)
        g_pFirstRecord->m_pPrev = record;
    g_pFirstRecord = record;
    return record;
}

void CHostThreadRecord::Destroy(CHostThreadRecord* record)
{
    if (record == nullptr)
        return;
    {
        platform::CStaticLockGuard guard(g_registryLock);
        if (record->m_pPrev != nullptr)
            record->m_pPrev->m_pNext = record->m_pNext;
        else
            g_pFirstRecord = record->m_pNext;
        if (record->m_pNext != nullptr)
            record->m_pNext->m_pPrev = record->m_pPrev;
    }
    delete record;
}

void CHostThreadRecord::Get(const char* host, unsigned short port, const std::string& target,
                            std::string* pResult)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_bCloseAfterUse.exchange(false))
            m_connection.Close();
        m_connection.GetTarget(host, port, target, pResult);
        if (m_bCloseAfterUse.exchange(false))
            m_connection.Close();
    }
    // A request to close that came while the lock was held but after the
    // check above: the asking thread could not take the lock, so do it now.
    if (m_bCloseAfterUse.load())
    {
        std::unique_lock<std::mutex> guard(m_lock, std::try_to_lock);
        if (guard.owns_lock() && m_bCloseAfterUse.exchange(false))
            m_connection.Close();
    }
}

void CHostThreadRecord::CloseOrAskOwner()
{
    // Asked first, then tried: an owner that holds the lock now sees the
    // request at the latest right after it lets go (see Get).
    m_bCloseAfterUse.store(true);
    std::unique_lock<std::mutex> guard(m_lock, std::try_to_lock);
    if (guard.owns_lock())
    {
        m_connection.Close();
        m_bCloseAfterUse.store(false);
    }
}

void CHostThreadRecord::CloseAllConnections()
{
    platform::CStaticLockGuard guard(g_registryLock);
    for (CHostThreadRecord* record = g_pFirstRecord; record != nullptr; record = record->m_pNext)
        record->CloseOrAskOwner();
}

int CHostThreadRecord::DestroyAll()
{
    int freed = 0;
    platform::CStaticLockGuard guard(g_registryLock);
    CHostThreadRecord* record = g_pFirstRecord;
    g_pFirstRecord = nullptr;
    CHostThreadRecord* kept = nullptr;
    while (record != nullptr)
    {
        CHostThreadRecord* next = record->m_pNext;
        bool idle = record->m_lock.try_lock();
        if (idle)
        {
            record->m_lock.unlock();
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
    g_pFirstRecord = kept;
    return freed;
}

int CHostThreadRecord::OpenConnections()
{
    int open = 0;
    platform::CStaticLockGuard guard(g_registryLock);
    for (CHostThreadRecord* record = g_pFirstRecord; record != nullptr; record = record->m_pNext)
    {
        // A record in an exchange counts as open: its owner holds the lock.
        std::unique_lock<std::mutex> lock(record->m_lock, std::try_to_lock);
        if (!lock.owns_lock() || record->m_connection.IsOpen())
            ++open;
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
    platform::LockStatic(&g_registryLock);
}

void CHostThreadRecord::OnForkParent()
{
    platform::UnlockStatic(&g_registryLock);
}

void CHostThreadRecord::OnForkChild()
{
    // Only the forking thread lives on in the child, and it is not in an
    // exchange. Each socket here is a copy of one the parent keeps: closing
    // the copy leaves the parent's connection as it is.
    for (CHostThreadRecord* record = g_pFirstRecord; record != nullptr; record = record->m_pNext)
    {
        platform::StreamClose(record->m_connection.Socket());
        record->m_connection.Forget();
    }
    platform::UnlockStatic(&g_registryLock);
}
