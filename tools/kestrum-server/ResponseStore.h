// The responses the server can push, by URL: the response file's entries over the
// fetched ones, each with a version that changes whenever its text changes.
// Owned by the server application; used on its event-loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct CStoredResponse
{
    std::string m_strText;
    uint64_t m_nVersion = 0; // never 0 for a stored response
};

class CResponseStore
{
public:
    // Replaces every entry that came from the response file. Returns whether any
    // URL's response (text or presence) changed.
    bool SetFileResponses(const std::map<std::string, std::string>& entries);

    // Sets or removes the fetched response of one URL; the file's entry for the
    // same URL, if any, still wins. Returns whether that URL's response changed.
    bool SetFetched(const std::string& url, const std::string& text);
    bool DropFetched(const std::string& url);

    bool HasFileResponse(const std::string& url) const { return m_mapFile.count(url) != 0; }

    // The current response of a URL, or null. Valid until the next change.
    const CStoredResponse* Find(const std::string& url) const;

    std::size_t Size() const { return m_mapMerged.size(); }

private:
    // Recomputes the merged entry of one URL; true when it changed.
    bool Refresh(const std::string& url);

    std::map<std::string, std::string> m_mapFile;
    std::map<std::string, std::string> m_mapFetched;
    std::map<std::string, CStoredResponse> m_mapMerged;
    uint64_t m_nLastVersion = 0;
};
