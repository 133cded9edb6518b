// The responses the server can push, by URL: the response file's entries over the
// fetched ones, each with a version that changes whenever its text changes.
// Owned by the server application; used on its main thread only. Every change
// comes back as a list of changed URLs with their new response, which the
// application hands to each worker.
//
// Each text is held once: a response is an immutable object shared by the
// store's tables, the workers' views and a fleet writer's copy of its file, so
// a large set of responses costs its own size once, not once per holder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct CStoredResponse
{
    std::string m_strText;
    uint64_t m_nVersion = 0; // never 0 for a stored response; unique among the store's responses
};

using CResponsePtr = std::shared_ptr<const CStoredResponse>;

// One URL whose response changed: its new response, or null when it has none now.
struct CResponseChange
{
    std::string m_strUrl;
    CResponsePtr m_pResponse;
};
using CResponseChanges = std::vector<CResponseChange>;

class CResponseStore
{
public:
    // A new response with the next version, for SetFileResponse: a holder that
    // keeps the text too (a fleet writer's file) shares the object.
    CResponsePtr Make(std::string text);

    // Replaces every entry that came from the response file. Returns the URLs
    // whose response (text or presence) changed.
    CResponseChanges SetFileResponses(std::map<std::string, std::string> entries);

    // Sets or removes the fetched response of one URL; the file's entry for the
    // same URL, if any, still wins. Returns the change, if that URL's response changed.
    CResponseChanges SetFetched(const std::string& url, std::string text);
    CResponseChanges DropFetched(const std::string& url);

    // Sets or removes the file's entry of one URL: the responses a fleet shares
    // through Redis take the file's place. The object form keeps the given
    // response unless the entry holds the same text already. Returns the
    // change, if that URL's response changed.
    CResponseChanges SetFileResponse(const std::string& url, std::string text);
    CResponseChanges SetFileResponse(const std::string& url, const CResponsePtr& response);
    CResponseChanges DropFileResponse(const std::string& url);

    bool HasFileResponse(const std::string& url) const { return m_mapFile.count(url) != 0; }
    std::size_t FileCount() const { return m_mapFile.size(); }
    std::vector<std::string> FileUrls() const;

    // The file's entry of a URL, or null. Valid until the next change.
    const CStoredResponse* FileResponse(const std::string& url) const;

    // The current response of a URL, or null. Valid until the next change.
    const CStoredResponse* Find(const std::string& url) const;

    // Every response held, as changes from an empty store (a new worker's start).
    CResponseChanges All() const;

    std::size_t Size() const { return m_mapMerged.size(); }

private:
    // Recomputes the merged entry of one URL and adds it to *pChanges when it changed.
    void Refresh(const std::string& url, CResponseChanges* pChanges);
    // Sets one entry of a table to text, keeping the object when the text is the same.
    void Put(std::map<std::string, CResponsePtr>* pTable, const std::string& url, std::string text);

    // The merged entry points at the file's or the fetched object, never a copy.
    std::map<std::string, CResponsePtr> m_mapFile;
    std::map<std::string, CResponsePtr> m_mapFetched;
    std::map<std::string, CResponsePtr> m_mapMerged;
    uint64_t m_nLastVersion = 0;
};
