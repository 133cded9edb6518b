#include "api/ResponseTableHits.h"

#include "api/ResponseTablePublisher.h"
#include "api/SharedMemInt.h"
#include "platform/PlatformSharedMem.h"
#include "platform/PlatformThread.h"
#include "support/ResponseTable.h"

#include <new>

namespace
{

const uint64_t kWindowMs = static_cast<uint64_t>(CResponseTablePublisher::kMemoryHitWindow) * 1000u;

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

CResponseTableHits::~CResponseTableHits()
{
    Close();
}

void CResponseTableHits::Close()
{
    platform::ShmClose(m_pSection); // also unmaps
    m_pSection = nullptr;
    m_pView = nullptr;
    m_nSize = 0;
    m_strObjectName.clear();
    m_bChecked = false;
}

bool CResponseTableHits::OpenTable(const std::string& name)
{
    platform::ShmSection* section = platform::ShmOpenReadOnly(name.c_str());
    if (section == nullptr)
        return false;
    // The same rule as the listen-port record: only a section that nobody
    // but its owner (this user or the system) can write, whose claim only
    // such a publisher can have made, and that a live publisher holds.
    size_t size = 0;
    const void* view = nullptr;
    if (platform::ShmIsTrusted(section, nullptr) && platform::ShmIsClaimTrusted(section, nullptr) &&
        platform::ShmClaimedByOther(section))
        view = platform::ShmMapReadOnly(section, &size);
    if (view == nullptr || !CResponseTableReader::IsPublishedTable(view, size))
    {
        platform::ShmClose(section);
        return false;
    }
    m_pSection = section;
    m_pView = view;
    m_nSize = size;
    m_strObjectName = name;
    // Exchanges noted were with the publisher of the table mapped before,
    // which may not be this one.
    m_pMemo.reset();
    return true;
}

void CResponseTableHits::Refresh(uint64_t now)
{
    if (m_bChecked && now - m_tChecked < kRecheckMs)
        return;
    m_bChecked = true;
    m_tChecked = now;
    if (m_pSection != nullptr)
    {
        if (platform::ShmIsStillNamed(m_pSection) && platform::ShmClaimedByOther(m_pSection))
            return;
        Close();
        m_bChecked = true;
        m_tChecked = now;
    }
    // The machine-wide table first, then this user's, as the port is found.
    if (!OpenTable(CSharedMemInt::GlobalName(kResponseTableName)))
        OpenTable(CSharedMemInt::LocalName(kResponseTableName));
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
    if (m_pView == nullptr)
        return false;
    SLookup l = {m_pView,
                 m_nSize,
                 url,
                 length,
                 ResponseTable::HashURL(url, length),
                 pOut,
                 0,
                 CResponseTableReader::INVALID};
    if (!platform::ShmGuardedRead(m_pView, m_nSize, RunLookup, &l))
    {
        // The table shrank under the mapping: not one to read again.
        Close();
        m_bChecked = true;
        m_tChecked = now;
        return false;
    }
    if (l.result == CResponseTableReader::INVALID)
    {
        // Withdrawn, or laid out afresh by another client: look again at the
        // next check.
        Close();
        m_bChecked = true;
        m_tChecked = now;
        return false;
    }
    if (l.result == CResponseTableReader::BUSY)
        return false;
    if (l.result == CResponseTableReader::MISS)
        l.nWithdrawals = CResponseTableReader::Withdrawals(m_pView, m_nSize);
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
