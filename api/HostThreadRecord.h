// What the library keeps for one host thread: its result text and its kept
// connection to the local API. The record is made on the thread's first
// RequestURL and lives in the thread's slot; every record is also listed in a
// process-wide registry, so that StopKestrumClient, unloading and fork can
// reach the connections of all threads. The owning thread uses its record;
// the static functions may run on any thread.
#pragma once

#include "api/ResponseTableHits.h"
#include "http/KeptHTTPConnection.h"
#include "platform/PlatformLock.h"

#include <atomic>
#include <string>

class CHostThreadRecord
{
public:
    // A new record, listed in the registry; null when memory ran out.
    static CHostThreadRecord* Create();
    // Unlists and frees a record with its connection; runs on the owning
    // thread (its end, or its own unloading of the library).
    static void Destroy(CHostThreadRecord* record);

    CHostThreadRecord(const CHostThreadRecord&) = delete;
    CHostThreadRecord& operator=(const CHostThreadRecord&) = delete;

    // The thread's result text: the storage RequestURL hands out.
    std::string& Result() { return m_strResult; }

    // The thread's hits from the shared response table (owning thread only).
    CResponseTableHits& TableHits() { return m_tableHits; }
    // Set by the owner while it answers from the table, outside the count of
    // calls inside (a shared counter written on every hit would bounce
    // between the cores of busy threads): unloading leaves such a record alone.
    std::atomic<bool>& InHit() { return m_bInHit; }

    // One GET to host:port for target on the kept connection (owning thread
    // only). *pResult gets the body of a 200 reply, or the empty text.
    void Get(const char* host, unsigned short port, const std::string& target, std::string* pResult);

    // Closes the kept connection of every record: at once for threads not in
    // an exchange, at the end of its exchange for a thread in one.
    static void CloseAllConnections();

    // Unloading: frees every record still listed (threads that are still
    // running never reach theirs again: their slot is gone). Returns how many
    // were freed. Records in an exchange are left alone.
    static int DestroyAll();

    // Registers the fork handling once: the child closes its copies of every
    // kept socket, so it never reads or writes on a parent's connection.
    static void RegisterForkHandling();

    // Whether any record is still listed (after DestroyAll: one in a call).
    static bool AnyListed();

    // How many kept connections are open now (for tests and the log).
    static int OpenConnections();

private:
    CHostThreadRecord() = default;
    ~CHostThreadRecord() = default;

    // Closes the connection if the record is idle, otherwise asks its owner to.
    void CloseOrAskOwner();

    static void OnForkPrepare() KESTRUM_ACQUIRE(s_registryLock);
    static void OnForkParent() KESTRUM_RELEASE(s_registryLock);
    static void OnForkChild() KESTRUM_RELEASE(s_registryLock);

    // The registry: a list of every record, under one lock. Both are trivially
    // destructible (a std::mutex is not everywhere), so a host thread still
    // calling while the process exits finds them intact.
    static platform::StaticLock s_registryLock;
    static CHostThreadRecord* s_pFirstRecord KESTRUM_GUARDED_BY(s_registryLock);

    std::string m_strResult;
    CResponseTableHits m_tableHits;
    std::atomic<bool> m_bInHit{false};
    platform::CMutex m_lock; // held by the owner for the whole exchange
    CKeptHTTPConnection m_connection KESTRUM_GUARDED_BY(m_lock);
    std::atomic<bool> m_bCloseAfterUse{false}; // another thread asked for the connection to go
    CHostThreadRecord* m_pPrev KESTRUM_GUARDED_BY(s_registryLock) = nullptr; // registry links
    CHostThreadRecord* m_pNext KESTRUM_GUARDED_BY(s_registryLock) = nullptr;
};
