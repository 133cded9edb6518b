// Where the responses come from. A source runs on the server's main loop,
// writes into the response store and hands each change on through the publish
// function, which fans it out to the workers. The response file and the origin
// fetcher are the sources today; a store shared by several server instances
// would be one more.
#pragma once

#include "ResponseFile.h"
#include "ResponseStore.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>

using PublishFn = std::function<void(const CResponseChanges&)>;

class IResponseSource
{
public:
    virtual ~IResponseSource() = default;
    // Once a second.
    virtual void Poll(int64_t nowMs) = 0;
    // The URLs that some client lists: on every change, and once a second.
    virtual void SetListed(const std::set<std::string>& listed, int64_t nowMs) = 0;
};

// The response file as a source: read once a second when it changed.
class CFileSource : public IResponseSource
{
public:
    // pStore is not owned and outlives the source.
    CFileSource(const std::string& path, CResponseStore* pStore, PublishFn fnPublish);

    // The first read; false (logged) when the file cannot be read.
    bool Load();

    void Poll(int64_t nowMs) override;
    void SetListed(const std::set<std::string>&, int64_t) override {}

    // Whether the last Poll read a new version of the file.
    bool Changed() const { return m_bChanged; }

private:
    CResponseFile m_file;
    CResponseStore* m_pStore;
    PublishFn m_fnPublish;
    bool m_bChanged = false;
};
