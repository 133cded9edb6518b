/*
 * Moves new content of the response file into the store and hands the changes on; a read that
 * brings nothing leaves the store as it was.
 */
#include "ResponseSource.h"

#include "ServerLog.h"

CFileSource::CFileSource(const std::string& path, CResponseStore* pStore, PublishFn fnPublish)
    : m_file(path), m_pStore(pStore), m_fnPublish(std::move(fnPublish))
{
}

bool CFileSource::Load()
{
    std::map<std::string, std::string> entries;
    if (!m_file.Poll(&entries))
        return false;
    m_fnPublish(m_pStore->SetFileResponses(std::move(entries)));
    return true;
}

void CFileSource::Poll(int64_t)
{
    std::map<std::string, std::string> entries;
    m_bChanged = m_file.Poll(&entries);
    if (!m_bChanged)
        return;
    CResponseChanges changes = m_pStore->SetFileResponses(std::move(entries));
    // A rewritten file may hold the same responses, which leaves nothing to publish.
    if (!changes.empty())
        m_fnPublish(changes);
}
