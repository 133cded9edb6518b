// Remembers the reliable messages recently delivered in each session, by the
// session and the sequence number, so that retransmissions are dropped. A new
// session is a new key space: it never finds an earlier session's numbers. Used
// on the event-loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <utility>

class CDuplicateFilter
{
public:
    // nKeepMs: how long a message is remembered (longer than a sender's whole
    // retransmission run); nMaxKeys: the most remembered at once.
    CDuplicateFilter(int64_t nKeepMs, std::size_t nMaxKeys) : m_nKeepMs(nKeepMs), m_nMaxKeys(nMaxKeys) {}

    // True when the session delivered this sequence number before; otherwise
    // remembers it. nSession: the session's serial number, below 2^48.
    bool IsDuplicate(uint64_t nSession, uint16_t seq, int64_t nowMs);

    // Forgets what is older than the keep time.
    void Expire(int64_t nowMs);

    std::size_t Size() const { return m_setKeys.size(); }

private:
    int64_t m_nKeepMs;
    std::size_t m_nMaxKeys;
    std::unordered_set<uint64_t> m_setKeys;
    std::deque<std::pair<int64_t, uint64_t>> m_lstByAge; // (time seen, key), oldest first
};
