#include "protocol/PushOrder.h"

bool CPushOrder::IsLate(const std::string& url, uint16_t seq, uint32_t now)
{
    Expire(now);
    auto it = m_mapLast.find(url);
    if (it != m_mapLast.end())
    {
        // How far seq is behind the push that set the URL, in 16-bit arithmetic.
        const uint16_t behind = static_cast<uint16_t>(it->second.m_wSeq - seq);
        if (behind != 0 && behind <= kSpan)
            return true;
        it->second.m_wSeq = seq;
        it->second.m_nAt = now;
    }
    else
    {
        m_mapLast.emplace(url, SLast{seq, now});
    }
    m_lstNoted.emplace_back(now, url);
    return false;
}

void CPushOrder::Reset()
{
    m_mapLast.clear();
    m_lstNoted.clear();
}

void CPushOrder::Expire(uint32_t now)
{
    while (!m_lstNoted.empty() && now - m_lstNoted.front().first > kWindowSeconds)
    {
        auto it = m_mapLast.find(m_lstNoted.front().second);
        // A URL set again since is noted again further on.
        if (it != m_mapLast.end() && now - it->second.m_nAt > kWindowSeconds)
            m_mapLast.erase(it);
        m_lstNoted.pop_front();
    }
}
