// CResponseTableHits: what one host thread keeps to answer RequestURL from
// the shared response table: its own read-only mapping of the table (so no
// other thread can unmap it under a copy), when it last checked that a live,
// trusted publisher still holds it, and when it last asked the local API for
// each URL. Owns the section and the mapping. Only the owning host thread
// calls it.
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
#include <vector>

namespace platform
{
struct ShmSection;
}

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
    // Gives up the mapping (the next TryHit looks afresh).
    void Close();
    // The notes of exchanges no longer count (a forked child: its exchanges
    // were its parent's, under another client id). Safe in a fork handler:
    // the notes go at the owner's next TryHit.
    void ForgetNotes() { m_bForgetNotes = true; }

    // The table's system name while one is mapped, else empty (tests, log).
    const std::string& GetObjectName() const { return m_strObjectName; }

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

    // Maps (or keeps) a table that a live trusted publisher holds.
    void Refresh(uint64_t now);
    bool OpenTable(const std::string& name);

    Clock m_fnClock;
    platform::ShmSection* m_pSection = nullptr; // owned
    const void* m_pView = nullptr;
    size_t m_nSize = 0;
    std::string m_strObjectName;
    uint64_t m_tChecked = 0;
    bool m_bChecked = false;
    // Set by TryHit for the exchange that follows a miss.
    bool m_bPending = false;
    uint64_t m_nPendingHash = 0;
    uint32_t m_nPendingWithdrawals = 0;
    uint64_t m_tPending = 0;
    std::unique_ptr<SMemo[]> m_pMemo; // made on the first exchange noted
    bool m_bForgetNotes = false;
};
