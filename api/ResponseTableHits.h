// CResponseTableHits: what one host thread keeps to answer RequestURL from
// the shared response table: the view of the table it last used and its
// notes of when it last asked the local API for each URL. The mappings
// themselves are the process's (one per table section, shared by every host
// thread, checked every kRecheckMs by whichever thread is due, and unmapped
// only when the library is unloaded with no thread inside a copy), so a host
// with many threads spends the table's address space once. Only the owning
// host thread calls an object; the static functions may run on any thread.
//
// A URL is answered from memory only while this thread's last exchange with
// the local API for it is less than kMemoryHitWindow seconds old and no
// caller has left any URL since: so the store still sees every caller at
// least once a window, and a caller that was withdrawn registers again at
// its next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct STableView;

class CResponseTableHits
{
public:
    // Milliseconds of a clock that never steps back (test seam).
    using Clock = uint64_t (*)();

    // How often the table's publisher and name are checked again.
    static constexpr uint64_t kRecheckMs = 250;

    explicit CResponseTableHits(Clock clock = nullptr);
    ~CResponseTableHits();

    CResponseTableHits(const CResponseTableHits&) = delete;
    CResponseTableHits& operator=(const CResponseTableHits&) = delete;

    // True with *pOut set to the response when url may be answered from the
    // table now, without a system call (apart from the check every
    // kRecheckMs). False: ask the local API (*pOut unspecified).
    bool TryHit(const char* url, size_t length, std::string* pOut);
    // After an exchange with the local API for url that the lookup just
    // before it did not answer: url may be answered from memory for a window.
    void NoteExchange(const char* url, size_t length);
    // The notes of exchanges no longer count (a forked child: its exchanges
    // were its parent's, under another client id). Safe in a fork handler:
    // the notes go at the owner's next TryHit.
    void ForgetNotes() { m_bForgetNotes = true; }

    // The system name of the table this thread last answered from, else
    // empty (tests, log).
    std::string GetObjectName() const;

    // Unloading, once no host thread can be inside a copy: unmaps every
    // table view of the process.
    static void ReleaseAllViews();
    // The next TryHit of any thread checks the table afresh (tests).
    static void CheckAgainSoon();

private:
    // The last exchange for a URL, by the URL's hash. Kept in sets of eight
    // (the set picked by the hash), the oldest replaced: a thread that polls
    // a few thousand URLs keeps a note for each.
    struct SMemo
    {
        uint64_t nHash = 0;
        uint64_t tExchange = 0;    // clock reading from just before the exchange
        uint32_t nWithdrawals = 0; // the table's withdrawal count then
        bool bSet = false;
    };
    static const size_t kMemoWays = 8;
    static const size_t kMemoSets = 512;
    SMemo* MemoSet(uint64_t hash) const { return &m_pMemo[(hash % kMemoSets) * kMemoWays]; }

    Clock m_fnClock;
    const STableView* m_pLastView = nullptr; // not owned: the process keeps its views
    // Set by TryHit for the exchange that follows a miss.
    bool m_bPending = false;
    uint64_t m_nPendingHash = 0;
    uint32_t m_nPendingWithdrawals = 0;
    uint64_t m_tPending = 0;
    std::unique_ptr<SMemo[]> m_pMemo; // made on the first exchange noted
    bool m_bForgetNotes = false;
};
