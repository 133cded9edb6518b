#include "ResponseStore.h"

#include <set>

bool CResponseStore::SetFileResponses(const std::map<std::string, std::string>& entries)
{
    std::set<std::string> touched;
    for (const auto& entry : m_mapFile)
        touched.insert(entry.first);
    for (const auto& entry : entries)
        touched.insert(entry.first);
    m_mapFile = entries;
    bool changed = false;
    for (const std::string& url : touched)
        changed = Refresh(url) || changed;
    return changed;
}

bool CResponseStore::SetFetched(const std::string& url, const std::string& text)
{
    m_mapFetched[url] = text;
    return Refresh(url);
}

bool CResponseStore::DropFetched(const std::string& url)
{
    if (m_mapFetched.erase(url) == 0)
        return false;
    return Refresh(url);
}

const CStoredResponse* CResponseStore::Find(const std::string& url) const
{
    auto it = m_mapMerged.find(url);
    return it == m_mapMerged.end() ? nullptr : &it->second;
}

bool CResponseStore::Refresh(const std::string& url)
{
    const std::string* text = nullptr;
    auto file = m_mapFile.find(url);
    if (file != m_mapFile.end())
    {
        text = &file->second;
    }
    else
    {
        auto fetched = m_mapFetched.find(url);
        if (fetched != m_mapFetched.end())
            text = &fetched->second;
    }
    auto merged = m_mapMerged.find(url);
    if (text == nullptr)
    {
        if (merged == m_mapMerged.end())
            return false;
        m_mapMerged.erase(merged);
        return true;
    }
    if (merged != m_mapMerged.end() && merged->second.m_strText == *text)
        return false;
    CStoredResponse& slot = m_mapMerged[url];
    slot.m_strText = *text;
    slot.m_nVersion = ++m_nLastVersion;
    return true;
}
