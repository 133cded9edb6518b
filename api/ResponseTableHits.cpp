#include "api/ResponseTableHits.h"

#include "api/ResponseTablePublisher.h"
#include "api/SharedMemInt.h"
#include "platform/PlatformLock.h"
#include "platform/PlatformSharedMem.h"
#include "platform/PlatformThread.h"
#include "support/ResponseTable.h"

#include <atomic>
#include <new>

// One mapping of a table section, shared by the process's host threads.
// Never unmapped while the library is loaded: a thread may be copying from
// it. Made by the refreshing thread and unchanged after (but bBroken).
struct STableView
{
    platform::ShmSection* pSection = nullptr; // owned
    const void* pView = nullptr;
    size_t nSize = 0;
    std::string strName;
    std::atomic<bool> bBroken{false}; // a read faulted, or a larger view replaced it: not used again
    STableView* pNext = nullptr;      // the process's list of views
};

namespace
{

const uint64_t kWindowMs = static_cast<uint64_t>(CResponseTablePublisher::kMemoryHitWindow) * 1000u;

// The process's views and the one in use. Trivially destructible and
// constant-initialised, so a host thread calling while the process exits
// finds them intact.
platform::StaticLock g_viewsLock = {};
STableView* g_pFirstView KESTRUM_GUARDED_BY(g_viewsLock) = nullptr;
std::atomic<STableView*> g_pCurrentView{nullptr};
std::atomic<uint64_t> g_tChecked{0};
std::atomic<bool> g_bChecked{false};
std::atomic<bool> g_bRefreshing{false};

bool IsLive(const STableView* view)
{
    return !view->bBroken.load() && platform::ShmIsStillNamed(view->pSection) &&
           platform::ShmClaimedByOther(view->pSection) &&
           CResponseTableReader::IsPublishedTable(view->pView, view->nSize);
}

// A new view of the table under name, when a live, trusted publisher holds
// it; null otherwise.
STableView* OpenView(const std::string& name)
{
    platform::ShmSection* section = platform::ShmOpenReadOnly(name.c_str());
    if (section == nullptr)
        return nullptr;
    // The same rule as the listen-port record: only a section that nobody
    // but its owner (this user or the system) can write, whose claim only
    // such a publisher can have made, and that a live publisher holds.
    size_t size = 0;
    const void* mapped = nullptr;
    if (platform::ShmIsTrusted(section, nullptr) && platform::ShmIsClaimTrusted(section, nullptr) &&
        platform::ShmClaimedByOther(section))
        mapped = platform::ShmMapReadOnly(section, &size);
    if (mapped == nullptr || !CResponseTableReader::IsPublishedTable(mapped, size))
    {
        platform::ShmClose(section);
        return nullptr;
    }
    STableView* view = new (std::nothrow) STableView;
    if (view == nullptr)
    {
        platform::ShmClose(section);
        return nullptr;
    }
    view->pSection = section;
    view->pView = mapped;
    view->nSize = size;
    view->strName = name;
    return view;
}

// The view to answer from for name: a view this process has of that section
// still, else a new one. Null when no live table stands under the name.
STableView* ViewFor(const std::string& name) KESTRUM_REQUIRES(g_viewsLock)
{
    for (STableView* view = g_pFirstView; view != nullptr; view = view->pNext)
    {
        if (view->bBroken.load() || view->strName != name || !platform::ShmIsStillNamed(view->pSection))
            continue;
        if (IsLive(view))
            return view;
        // The same section, but laid out beyond this view (a later client
        // grew it): a larger view replaces this one.
        if (platform::ShmClaimedByOther(view->pSection) &&
            platform::ShmCurrentSize(view->pSection) > view->nSize)
        {
            view->bBroken.store(true);
            break;
        }
        return nullptr; // withdrawn, or being laid out afresh
    }
    STableView* view = OpenView(name);
    if (view != nullptr)
    {
        view->pNext = g_pFirstView;
        g_pFirstView = view;
    }
    return view;
}

void Refresh(uint64_t now)
{
    const uint64_t checked = g_tChecked.load(std::memory_order_relaxed);
    if (g_bChecked.load(std::memory_order_relaxed) && now >= checked &&
        now - checked < CResponseTableHits::kRecheckMs)
        return;
    // One thread checks; the others go on with the view in use.
    if (g_bRefreshing.exchange(true))
        return;
    {
        platform::CStaticLockGuard guard(g_viewsLock);
        g_tChecked.store(now, std::memory_order_relaxed);
        g_bChecked.store(true, std::memory_order_relaxed);
        STableView* current = g_pCurrentView.load();
        if (current == nullptr || !IsLive(current))
        {
            // The machine-wide table first, then this user's, as the port is found.
            STableView* view = ViewFor(CSharedMemInt::GlobalName(kResponseTableName));
            if (view == nullptr)
                view = ViewFor(CSharedMemInt::LocalName(kResponseTableName));
            g_pCurrentView.store(view, std::memory_order_release);
        }
    }
    g_bRefreshing.store(false);
}

// One lookup, run under the guard against a table shrunk under its mapping.
// Plain data only: a fault jumps out of it.
struct SLookup
{
    const void* pView;
    size_t nSize;
    const char* pURL;
    size_t nLength;
    uint64_t nHash;
    std::string* pOut;
    uint32_t nWithdrawals;
    CResponseTableReader::Result result;
};

void RunLookup(void* arg)
{
    SLookup* l = static_cast<SLookup*>(arg);
    try
    {
        l->result = CResponseTableReader::LookupHashed(l->pView, l->nSize, l->pURL, l->nLength, l->nHash,
                                                       l->pOut, &l->nWithdrawals);
    }
    catch (const std::bad_alloc&)
    {
        l->result = CResponseTableReader::BUSY;
    }
}

} // namespace

CResponseTableHits::CResponseTableHits(Clock clock)
    : m_fnClock(clock != nullptr ? clock : platform::MonotonicMs)
{
}

CResponseTableHits::~CResponseTableHits() = default;

std::string CResponseTableHits::GetObjectName() const
{
    return m_pLastView != nullptr ? m_pLastView->strName : std::string();
}

void CResponseTableHits::CheckAgainSoon()
{
    g_bChecked.store(false);
}

void CResponseTableHits::ReleaseAllViews()
{
    platform::CStaticLockGuard guard(g_viewsLock);
    g_pCurrentView.store(nullptr);
    g_bChecked.store(false);
    for (STableView* view = g_pFirstView; view != nullptr;)
    {
        STableView* next = view->pNext;
        platform::ShmClose(view->pSection); // also unmaps
        delete view;
        view = next;
    }
    g_pFirstView = nullptr;
}

bool CResponseTableHits::TryHit(const char* url, size_t length, std::string* pOut)
{
    m_bPending = false;
    if (m_bForgetNotes)
    {
        m_pMemo.reset();
        m_bForgetNotes = false;
    }
    const uint64_t now = m_fnClock();
    Refresh(now);
    const STableView* view = g_pCurrentView.load(std::memory_order_acquire);
    if (view == nullptr)
        return false;
    if (view != m_pLastView)
    {
        // Exchanges noted were with the publisher of the table used before,
        // which may not be this one.
        m_pMemo.reset();
        m_pLastView = view;
    }
    SLookup l = {view->pView,
                 view->nSize,
                 url,
                 length,
                 ResponseTable::HashURL(url, length),
                 pOut,
                 0,
                 CResponseTableReader::INVALID};
    if (!platform::ShmGuardedRead(view->pView, view->nSize, RunLookup, &l))
    {
        // The table shrank under the mapping: not one to read again.
        const_cast<STableView*>(view)->bBroken.store(true);
        CheckAgainSoon();
        return false;
    }
    if (l.result == CResponseTableReader::INVALID)
    {
        // Withdrawn, or laid out afresh by another client: checked again at
        // the next call.
        CheckAgainSoon();
        return false;
    }
    if (l.result == CResponseTableReader::BUSY)
        return false;
    if (l.result == CResponseTableReader::MISS)
        l.nWithdrawals = CResponseTableReader::Withdrawals(view->pView, view->nSize);
    // The exchange that follows may register this caller afresh; it counts
    // from the withdrawals seen before it.
    m_bPending = true;
    m_nPendingHash = l.nHash;
    m_nPendingWithdrawals = l.nWithdrawals;
    m_tPending = now;
    if (l.result != CResponseTableReader::HIT || !m_pMemo)
        return false;
    const SMemo* set = MemoSet(l.nHash);
    for (size_t way = 0; way < kMemoWays; ++way)
    {
        const SMemo& memo = set[way];
        if (memo.bSet && memo.nHash == l.nHash)
            return now - memo.tExchange < kWindowMs && memo.nWithdrawals == l.nWithdrawals;
    }
    return false;
}

void CResponseTableHits::NoteExchange(const char* url, size_t length)
{
    if (!m_bPending || m_nPendingHash != ResponseTable::HashURL(url, length))
        return;
    m_bPending = false;
    if (!m_pMemo)
    {
        m_pMemo.reset(new (std::nothrow) SMemo[kMemoSets * kMemoWays]);
        if (!m_pMemo)
            return;
    }
    // The URL's own note, else a free one, else the oldest of the set.
    SMemo* set = MemoSet(m_nPendingHash);
    SMemo* pick = &set[0];
    for (size_t way = 0; way < kMemoWays; ++way)
    {
        SMemo& candidate = set[way];
        if (candidate.bSet && candidate.nHash == m_nPendingHash)
        {
            pick = &candidate;
            break;
        }
        if (!candidate.bSet)
        {
            if (pick->bSet)
                pick = &candidate;
        }
        else if (pick->bSet && candidate.tExchange < pick->tExchange)
            pick = &candidate;
    }
    SMemo& memo = *pick;
    memo.nHash = m_nPendingHash;
    // From before the exchange: the store's stamp of the caller is no older.
    memo.tExchange = m_tPending;
    memo.nWithdrawals = m_nPendingWithdrawals;
    memo.bSet = true;
}
