/*
 * Merges two tables of responses by URL, the file's and the fetched ones, into a third that Find
 * and All read. Each setter or drop changes its own table first and then calls Refresh, which
 * picks the winner for the URL, updates the merged table and adds to the change list that the
 * caller gets back. The tables share response objects by pointer, so an unchanged text keeps its
 * object and its version.
 */
#include "ResponseStore.h"

#include <set>

CResponsePtr CResponseStore::Make(std::string text)
{
    auto response = std::make_shared<CStoredResponse>();
    response->m_strText = std::move(text);
    response->m_nVersion = ++m_nLastVersion;
    return response;
}

void CResponseStore::Put(std::map<std::string, CResponsePtr>* pTable, const std::string& url,
                         std::string text)
{
    CResponsePtr& held = (*pTable)[url];
    if (!held || held->m_strText != text)
        held = Make(std::move(text));
}

CResponseChanges CResponseStore::SetFileResponses(std::map<std::string, std::string> entries)
{
    // Gathered before any entry goes, so that URLs only in the old file are refreshed too: with a,
    // b before and b, c now, a is erased, b keeps its object if its text is the same, c is added,
    // and all three are refreshed.
    std::set<std::string> touched;
    for (const auto& entry : m_mapFile)
        touched.insert(entry.first);
    for (const auto& entry : entries)
        touched.insert(entry.first);
    // The table is not simply cleared, as Put needs the held text to tell whether it changed.
    for (auto it = m_mapFile.begin(); it != m_mapFile.end();)
        it = entries.count(it->first) == 0 ? m_mapFile.erase(it) : std::next(it);
    for (auto& entry : entries)
        Put(&m_mapFile, entry.first, std::move(entry.second));
    CResponseChanges changes;
    for (const std::string& url : touched)
        Refresh(url, &changes);
    return changes;
}

CResponseChanges CResponseStore::SetFileResponse(const std::string& url, std::string text)
{
    Put(&m_mapFile, url, std::move(text));
    CResponseChanges changes;
    Refresh(url, &changes);
    return changes;
}

// response must not be null, as its text is compared with the held one.
CResponseChanges CResponseStore::SetFileResponse(const std::string& url, const CResponsePtr& response)
{
    CResponsePtr& held = m_mapFile[url];
    if (!held || held->m_strText != response->m_strText)
        held = response;
    CResponseChanges changes;
    Refresh(url, &changes);
    return changes;
}

CResponseChanges CResponseStore::DropFileResponse(const std::string& url)
{
    CResponseChanges changes;
    // A fetched response of the URL may now take the file's place, so the change can carry a
    // response instead of null.
    if (m_mapFile.erase(url) != 0)
        Refresh(url, &changes);
    return changes;
}

CResponseChanges CResponseStore::SetFetched(const std::string& url, std::string text)
{
    Put(&m_mapFetched, url, std::move(text));
    CResponseChanges changes;
    Refresh(url, &changes);
    return changes;
}

CResponseChanges CResponseStore::DropFetched(const std::string& url)
{
    CResponseChanges changes;
    // Behind a file entry this gives no change, since the winner stays the same.
    if (m_mapFetched.erase(url) != 0)
        Refresh(url, &changes);
    return changes;
}

std::vector<std::string> CResponseStore::FileUrls() const
{
    std::vector<std::string> urls;
    urls.reserve(m_mapFile.size());
    for (const auto& entry : m_mapFile)
        urls.push_back(entry.first);
    return urls;
}

const CStoredResponse* CResponseStore::FileResponse(const std::string& url) const
{
    auto it = m_mapFile.find(url);
    return it == m_mapFile.end() ? nullptr : it->second.get();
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
    const CResponsePtr* pWinner = nullptr;
    auto file = m_mapFile.find(url);
    if (file != m_mapFile.end())
    {
        pWinner = &file->second;
    }
    else
    {
        auto fetched = m_mapFetched.find(url);
        if (fetched != m_mapFetched.end())
            pWinner = &fetched->second;
    }
    auto merged = m_mapMerged.find(url);
    if (pWinner == nullptr)
    {
        if (merged == m_mapMerged.end())
            return;
        m_mapMerged.erase(merged);
        pChanges->push_back({url, nullptr});
        return;
    }
    if (merged != m_mapMerged.end())
    {
        if (merged->second == *pWinner)
            return;
        // Example: the file's text has version 3 and the same text fetched has version 5; after
        // the file's entry is dropped, the merged table keeps version 3.
        if (merged->second->m_strText == (*pWinner)->m_strText)
        {
            // The same text from the other table: no change for the clients,
            // who hold this version already.
            return;
        }
    }
    m_mapMerged[url] = *pWinner;
    pChanges->push_back({url, *pWinner});
}
