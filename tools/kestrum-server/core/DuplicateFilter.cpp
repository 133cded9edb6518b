/*
 * Recognizes repeated messages with a set for lookup and a deque that evicts oldest first; both
 * hold the same keys.
 */
#include "DuplicateFilter.h"

bool CDuplicateFilter::IsDuplicate(uint64_t nSession, uint16_t seq, int64_t nowMs)
{
    Expire(nowMs);
    // Session 2 with seq 5 gives 0x20005.
    const uint64_t key = (nSession << 16) | seq;
    // A repeat keeps its original time.
    if (m_setKeys.count(key) != 0)
        return true;
    while (m_setKeys.size() >= m_nMaxKeys && !m_lstByAge.empty())
    {
        m_setKeys.erase(m_lstByAge.front().second);
        m_lstByAge.pop_front();
    }
    m_setKeys.insert(key);
    m_lstByAge.emplace_back(nowMs, key);
    return false;
}

void CDuplicateFilter::Expire(int64_t nowMs)
{
    while (!m_lstByAge.empty() && nowMs - m_lstByAge.front().first > m_nKeepMs)
    {
        m_setKeys.erase(m_lstByAge.front().second);
        m_lstByAge.pop_front();
    }
}
