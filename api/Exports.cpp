// The library boundary: the two exports, the per-thread result texts and the
// load and unload handling. The exports run on any host thread, concurrently;
// the load and unload hooks run on the thread that loads or unloads.
#include "KestrumClient.h"
#include "api/ClientServices.h"
#include "api/ClientThread.h"
#include "api/ExportsTestSeams.h"
#include "api/HostThreadRecord.h"
#include "api/SharedMemInt.h"
#include "http/URLEncode.h"
#include "platform/PlatformLibrary.h"
#include "platform/PlatformLock.h"
#include "platform/PlatformSharedMem.h"
#include "platform/PlatformSocket.h"
#include "platform/PlatformThread.h"
#include "platform/PlatformThreadCancel.h"
#include "platform/PlatformThreadKey.h"
#include "support/DebugLog.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#ifdef KESTRUM_TEST_SEAMS
void (*g_pfnTestAfterExchange)() = nullptr;
#endif

namespace
{

// Handed out on every path that does not return a thread's result text.
const char kEmptyResult[] = "";

const char kSuccessPrefix[] = "APIResult;00;";
const size_t kSuccessPrefixLength = sizeof(kSuccessPrefix) - 1;

const int kPortChecks = 5;
const unsigned kPortCheckPauseMs = 100;

// The slot of the per-thread records (each a CHostThreadRecord owned by the
// library: the result text and the kept connection), and how many exist.
platform::ThreadKey g_dwResultSlot = platform::kInvalidThreadKey;
std::atomic<int> g_nLiveResults{0};

// Calls inside RequestURL now, and whether the library is being unloaded:
// unloading frees the records of every thread only when no call is inside,
// and a call that starts after that answers the empty text.
std::atomic<int> g_nCallsInside{0};
std::atomic<bool> g_bUnloading{false};

class CCallInside
{
public:
    CCallInside() { g_nCallsInside.fetch_add(1); }
    ~CCallInside() { g_nCallsInside.fetch_sub(1); }
    CCallInside(const CCallInside&) = delete;
    CCallInside& operator=(const CCallInside&) = delete;
};

// Whether this process's host threads have started the socket library.
std::atomic<bool> g_bSocketLibraryStarted{false};

// The listen-port record that the last full look-up opened, shared by every
// host thread: opening and mapping the record for each call cost about as much
// as the rest of the call's own work. Held in a holder that is never destroyed,
// so a host thread still calling while the process exits finds it intact; each
// caller keeps its own reference while it reads.
struct CRecordCache
{
    platform::CMutex lock;
    std::shared_ptr<CSharedMemInt> record KESTRUM_GUARDED_BY(lock);
};

CRecordCache& RecordCache()
{
    // Built in the library's own static storage rather than on the heap: a heap
    // block would stay behind, unreachable, each time the library is unloaded.
    alignas(CRecordCache) static unsigned char storage[sizeof(CRecordCache)];
    static CRecordCache* cache = new (storage) CRecordCache;
    return *cache;
}

// Runs on a host thread as it ends, with that thread's record: frees its
// result text and closes its kept connection.
void ReleaseHostThreadRecord(void* value)
{
    if (value == nullptr)
        return;
    CHostThreadRecord::Destroy(static_cast<CHostThreadRecord*>(value));
    g_nLiveResults.fetch_sub(1);
}

} // namespace

void platform::OnLibraryAttach()
{
    g_dwResultSlot = platform::CreateThreadKey(ReleaseHostThreadRecord);
    if (g_dwResultSlot == platform::kInvalidThreadKey)
        return;
    CHostThreadRecord::RegisterForkHandling();
    DebugLog("\n\nDLL_PROCESS_ATTACH   %d\n\n", g_nLiveResults.load());
}

void platform::OnLibraryDetach(bool bProcessExit)
{
    g_bUnloading.store(true);
    // At process exit the other threads were stopped wherever they were,
    // perhaps inside the registry or the slot table: freeing records takes
    // those locks, so the records, their sockets and the slot are left to
    // the system, which reclaims them with the process.
    if (bProcessExit)
    {
        DebugLog("\n\nDLL_PROCESS_DETACH   %d\n\n", g_nLiveResults.load());
        return;
    }
    if (g_dwResultSlot != platform::kInvalidThreadKey)
    {
        void* value = platform::GetThreadKeyValue(g_dwResultSlot);
        if (value != nullptr)
        {
            platform::SetThreadKeyValue(g_dwResultSlot, nullptr);
            g_nLiveResults.fetch_sub(1);
            CHostThreadRecord::Destroy(static_cast<CHostThreadRecord*>(value));
        }
        // After this no destructor runs for records of threads still alive:
        // the library's code may be gone by the time they end.
        platform::DeleteThreadKey(g_dwResultSlot);
        g_dwResultSlot = platform::kInvalidThreadKey;
    }
    // The records of threads that live on: no call can reach them any more
    // (their slot is gone, and a call starting now sees the unloading), so
    // their texts and connections go with the library. Not while a call is
    // still inside (a host thread calling as the process exits).
    if (g_nCallsInside.load() == 0)
    {
        g_nLiveResults.fetch_sub(CHostThreadRecord::DestroyAll());
        // The response table's mappings go with the library, unless a host
        // thread is still inside a copy from one (its record was kept).
        if (!CHostThreadRecord::AnyListed())
            CResponseTableHits::ReleaseAllViews();
    }
    // The cached record goes with the library; a caller still reading keeps
    // its own reference until it is done.
    {
        platform::CMutexGuard guard(RecordCache().lock);
        RecordCache().record.reset();
    }
    DebugLog("\n\nDLL_PROCESS_DETACH   %d\n\n", g_nLiveResults.load());
}

namespace
{

// The cached record's live port, when a full look-up would open that same
// record now: its name is still the one the look-up picks first (the
// machine-wide name; the per-user one only while no machine-wide section
// exists), the name still leads to the same trusted section, and a live
// publisher holds the value. 0 otherwise.
uint16_t CachedListenPort()
{
    std::shared_ptr<CSharedMemInt> record;
    {
        platform::CMutexGuard guard(RecordCache().lock);
        record = RecordCache().record;
    }
    if (!record)
        return 0;
    const std::string global = CSharedMemInt::GlobalName(kListenPortRecordName);
    const std::string& name = record->GetObjectName();
    if (name != global)
    {
        if (name != CSharedMemInt::LocalName(kListenPortRecordName) ||
            platform::ShmNameExists(global.c_str()))
            return 0;
    }
    if (!record->IsStillNamed())
        return 0;
    return static_cast<uint16_t>(record->Read());
}

// The published port of the local API, or 0 (after starting the client
// thread, unless this process's own still runs, when five checks 100 ms
// apart found none).
uint16_t FindListenPort()
{
    if (uint16_t port = CachedListenPort())
        return port;
    std::shared_ptr<CSharedMemInt> opened =
        std::make_shared<CSharedMemInt>(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false);
    if (opened->IsOpen())
    {
        platform::CMutexGuard guard(RecordCache().lock);
        RecordCache().record = opened;
    }
    CSharedMemInt& record = *opened;
    for (int i = 0; i < kPortChecks; ++i)
    {
        if (record.DiffersFrom(0))
            return static_cast<uint16_t>(record.Read());
        platform::CCancellationWindow cancellable;
        platform::SleepMs(kPortCheckPauseMs);
    }
    // This process's own client thread, while it runs, is left to publish:
    // it is starting, or signing in, or waiting for another client to
    // withdraw. Restarting it would begin its sign-in again, and every host
    // calling at once would keep the machine without a client for minutes.
    StartClientThreadUnlessRunning();
    return 0;
}

// A hit from the shared response table on this thread's own record, with no
// system call and no exchange; null when the local API must answer.
const char* TableHit(const char* url)
{
    if (g_bUnloading.load(std::memory_order_relaxed))
        return nullptr;
    CHostThreadRecord* record = static_cast<CHostThreadRecord*>(platform::GetThreadKeyValue(g_dwResultSlot));
    if (record == nullptr)
        return nullptr;
    // Marked before unloading is checked again, and unloading marks itself
    // before it looks at the records: one of the two sees the other.
    record->InHit().store(true);
    const char* hit = nullptr;
    if (!g_bUnloading.load())
    {
        std::string* result = &record->Result();
        if (record->TableHits().TryHit(url, std::strlen(url), result))
            hit = result->c_str();
    }
    record->InHit().store(false, std::memory_order_release);
    return hit;
}

const char* RequestURLImpl(const char* url)
{
    if (url == nullptr || url[0] == '\0')
        return kEmptyResult;
    if (const char* hit = TableHit(url))
        return hit;
    CCallInside inside;
    if (g_bUnloading.load())
        return kEmptyResult;

    CHostThreadRecord* record = static_cast<CHostThreadRecord*>(platform::GetThreadKeyValue(g_dwResultSlot));
    if (record == nullptr)
    {
        record = CHostThreadRecord::Create();
        if (record == nullptr)
            return kEmptyResult;
        g_nLiveResults.fetch_add(1);
        if (!platform::SetThreadKeyValue(g_dwResultSlot, record))
        {
            CHostThreadRecord::Destroy(record);
            g_nLiveResults.fetch_sub(1);
            return kEmptyResult;
        }
    }
    std::string* result = &record->Result();
    result->clear();

    std::string target = "/RequestURL?url=";
    target += URLEncode(url);
    uint16_t port = FindListenPort();
    if (port == 0)
        return kEmptyResult;
    // The published port may belong to another process's client, so this
    // process may not have started its socket library yet. Never matched by
    // a clean-up, as host threads of the process may still use sockets.
    if (!g_bSocketLibraryStarted.load())
    {
        if (!platform::StartSocketLibrary())
            return kEmptyResult;
        g_bSocketLibraryStarted.store(true);
    }

    char tail[32];
    std::snprintf(tail, sizeof(tail), "&clientid=%u", platform::CurrentProcessId());
    target += tail;
    DebugLog("In CHTTPClient::RequestURL, sURL=\"http://127.0.0.1:%u%s\"\n", static_cast<unsigned>(port),
             target.c_str());
    // The thread's kept connection to the local API: made on its first call,
    // replaced whenever the server closed it or the port changed.
    record->Get("127.0.0.1", port, target, result);
#ifdef KESTRUM_TEST_SEAMS
    if (g_pfnTestAfterExchange != nullptr)
        g_pfnTestAfterExchange();
#endif

    if (result->compare(0, kSuccessPrefixLength, kSuccessPrefix) != 0)
        return kEmptyResult;
    result->erase(0, kSuccessPrefixLength);
    // The local API has seen this caller for the URL: the table may answer
    // its next calls for a while.
    record->TableHits().NoteExchange(url, std::strlen(url));
    return result->c_str();
}

} // namespace

// Both exports defer the cancellation of the calling thread and accept it only
// while they wait (the port checks' sleeps, the local HTTP exchange, the wait
// for a client thread to end), so a cancelled call unwinds from a wait and
// leaves no lock held and nothing half-made. Only std::exception is caught:
// the unwind of a cancelled thread is no such exception and must pass.
extern "C" KESTRUM_CLIENT_EXPORT const char* RequestURL(const char* url)
{
    platform::CDeferCancellation deferred;
    try
    {
        return RequestURLImpl(url);
    }
    catch (const std::exception&)
    {
        DebugLog("RequestURL failed: out of memory\n");
        return kEmptyResult;
    }
}

extern "C" KESTRUM_CLIENT_EXPORT void StopKestrumClient(void)
{
    platform::CDeferCancellation deferred;
    try
    {
        ControlClientThread(false);
        // The server side of every kept connection is gone with the client
        // thread: close ours too rather than hold them until the next call.
        CHostThreadRecord::CloseAllConnections();
    }
    catch (const std::exception&)
    {
        DebugLog("StopKestrumClient failed\n");
    }
}
