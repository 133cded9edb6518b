/*
 * Merges two sources of response text per URL, file entries winning over fetched ones, into one
 * map of versioned responses. Each setter changes its source map first and then has Refresh()
 * compare that URL with the merged map, so callers get back just the URLs whose outcome differs. A
 * change with a null response means that the URL has none any more.
 */
#include "ResponseStore.h"

#include <set>

CResponseChanges CResponseStore::SetFileResponses(const std::map<std::string, std::string>& entries)
{
    // With old entries a and b and new ones b and c, all three are refreshed: a may fall back to
    // its fetched text or vanish.
    std::set<std::string> touched;
    for (const auto& entry : m_mapFile)
        touched.insert(entry.first);
    for (const auto& entry : entries)
        touched.insert(entry.first);
    m_mapFile = entries;
    CResponseChanges changes;
    for (const std::string& url : touched)
        Refresh(url, &changes);
    return changes;
}

CResponseChanges CResponseStore::SetFileResponse(const std::string& url, const std::string& text)
{
    m_mapFile[url] = text;
    CResponseChanges changes;
    Refresh(url, &changes);
    return changes;
}

CResponseChanges CResponseStore::DropFileResponse(const std::string& url)
{
    CResponseChanges changes;
    if (m_mapFile.erase(url) != 0)
        Refresh(url, &changes);
    return changes;
}

CResponseChanges CResponseStore::SetFetched(const std::string& url, const std::string& text)
{
    m_mapFetched[url] = text;
    CResponseChanges changes;
    Refresh(url, &changes);
    return changes;
}

CResponseChanges CResponseStore::DropFetched(const std::string& url)
{
    CResponseChanges changes;
    if (m_mapFetched.erase(url) != 0)
        Refresh(url, &changes);
    return changes;
}

const CStoredResponse* CResponseStore::Find(const std::string& url) const
{
    auto it = m_mapMerged.find(url);
    return it == m_mapMerged.end() ? nullptr : it->second.get();
}

CResponseChanges CResponseStore::All() const
{
    CResponseChanges all;
    all.reserve(m_mapMerged.size());
    for (const auto& entry : m_mapMerged)
        all.push_back({entry.first, entry.second});
    return all;
}

void CResponseStore::Refresh(const std::string& url, CResponseChanges* pChanges)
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
            return;
        m_mapMerged.erase(merged);
        pChanges->push_back({url, nullptr});
        return;
    }
    // Equal text keeps its version, so a reload of the same file yields no changes.
    if (merged != m_mapMerged.end() && merged->second->m_strText == *text)
        return;
    // A new object each time: holders of earlier changes may still read the old one, so it is not
    // altered.
    auto response = std::make_shared<CStoredResponse>();
    response->m_strText = *text;
    response->m_nVersion = ++m_nLastVersion;
    m_mapMerged[url] = response;
    pChanges->push_back({url, std::move(response)});
}
