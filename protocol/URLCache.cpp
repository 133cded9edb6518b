#include "protocol/URLCache.h"

#include "events/TimerEvent.h"
#include "platform/PlatformThread.h"

namespace
{

const std::string kEmptyResponse;

} // namespace

void CURLCacheEntry::Touch(const std::string& clientIdText, int64_t now)
{
    if (clientIdText.empty())
        return;
    m_mapClients[clientIdText] = now;
}

void CURLCacheEntry::RemoveClient(const std::string& clientIdText)
{
    m_mapClients.erase(clientIdText);
}

void CURLCacheEntry::ExpireClients(int64_t now)
{
    for (auto it = m_mapClients.begin(); it != m_mapClients.end();)
    {
        auto current = it++;
        if (now - current->second > CURLCache::kClientIdleLimit)
            m_mapClients.erase(current);
    }
}

CURLCache::CURLCache(event_base* base) : m_fnClock(platform::WallClockSeconds)
{
    if (base == nullptr)
        return;
    const timeval period = {kSweepPeriod, 0};
    m_pSweepTimer.reset(new CTimerEvent(base, &period, SweepCallback, this, true));
}

CURLCache::~CURLCache()
{
    // The timer goes first so that no sweep can run over a half-destroyed map.
    m_pSweepTimer.reset();
    m_mapURLs.clear();
}

void CURLCache::SetClock(Clock clock)
{
    if (clock)
        m_fnClock = std::move(clock);
    else
        m_fnClock = platform::WallClockSeconds;
}

void CURLCache::AddRequest(const std::string& url, const std::string& clientIdText)
{
    if (url.empty() || clientIdText.empty())
        return;
    auto it = m_mapURLs.find(url);
    if (it != m_mapURLs.end())
    {
        it->second->Touch(clientIdText, Now());
        return;
    }
    std::unique_ptr<CURLCacheEntry> entry(new CURLCacheEntry);
    entry->Touch(clientIdText, Now());
    m_mapURLs.emplace(url, std::move(entry));
    m_tLastChange = Now();
}

void CURLCache::RemoveRequest(const std::string& url, const std::string& clientIdText)
{
    if (url.empty() || clientIdText.empty())
        return;
    auto it = m_mapURLs.find(url);
    if (it == m_mapURLs.end())
        return;
    it->second->RemoveClient(clientIdText);
    if (!it->second->IsEmpty())
        return;
    m_mapURLs.erase(it);
    m_tLastChange = Now();
}

const std::string& CURLCache::GetResponse(const std::string& url) const
{
    if (url.empty())
        return kEmptyResponse;
    auto it = m_mapURLs.find(url);
    if (it == m_mapURLs.end())
        return kEmptyResponse;
    return it->second->m_strResponse;
}

void CURLCache::SetResponse(const std::string& url, const std::string& response)
{
    if (url.empty())
        return;
    auto it = m_mapURLs.find(url);
    if (it == m_mapURLs.end())
        return;
    it->second->m_strResponse = response;
}

unsigned CURLCache::BuildURLList(Json::Value& list)
{
    unsigned count = 0;
    for (const auto& item : m_mapURLs)
    {
        Json::Value one(Json::objectValue);
        one["URL"] = Json::Value(item.first);
        list.append(one);
        ++count;
    }
    m_tLastListed = Now();
    return count;
}

void CURLCache::Sweep()
{
    const int64_t now = Now();
    for (auto it = m_mapURLs.begin(); it != m_mapURLs.end();)
    {
        auto current = it++;
        current->second->ExpireClients(now);
        if (current->second->IsEmpty())
        {
            m_mapURLs.erase(current);
            m_tLastChange = Now();
        }
    }
}

void CURLCache::SweepCallback(void* arg)
{
    if (arg != nullptr)
        static_cast<CURLCache*>(arg)->Sweep();
}

const CURLCacheEntry* CURLCache::FindEntry(const std::string& url) const
{
    auto it = m_mapURLs.find(url);
    return it == m_mapURLs.end() ? nullptr : it->second.get();
}
