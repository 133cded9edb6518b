// Fetches the listed http:// URLs that the response file does not answer from
// their origin with libevent's HTTP client, and refreshes them periodically.
// Owns its DNS base and its in-flight connections. Event-loop thread only.
#pragma once

#include "FetchLease.h"
#include "ResponseSource.h"
#include "ResponseStore.h"

#include <cstdint>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class CFetcher : public IResponseSource
{
public:
    static constexpr std::size_t kMaxConcurrent = 8;
    static constexpr int kTimeoutSec = 15;

    // fnChanged runs after a fetch changed a response in pStore (not owned).
    CFetcher(event_base* pBase, CResponseStore* pStore, uint32_t nRefreshSec, std::size_t nMaxBody,
             std::function<void(const CResponseChanges&)> fnChanged);
    ~CFetcher() override;
    CFetcher(const CFetcher&) = delete;
    CFetcher& operator=(const CFetcher&) = delete;

    // Takes the URLs that clients list now, drops what is no longer listed and
    // starts the fetches that are due.
    void Update(const std::set<std::string>& listed, int64_t nowMs);

    void Poll(int64_t) override {}
    void SetListed(const std::set<std::string>& listed, int64_t nowMs) override { Update(listed, nowMs); }

    // A lease to take before each fetch (not owned; null: fetch without asking).
    // It must go before the fetcher or drop its waiting answers.
    void SetLease(IFetchLease* pLease) { m_pLease = pLease; }

    // Whether a URL is one this fetcher can fetch: http://, a host, no spaces
    // or control bytes.
    static bool IsFetchable(const std::string& url);

private:
    struct CEntry
    {
        int64_t m_nNextMs = 0;
        bool m_bInFlight = false;
        bool m_bRefusedLogged = false;
    };
    struct CRequest;

    bool Start(const std::string& url);
    void OnLease(const std::string& url, bool bFetch);
    void FreeDoneConnections();
    static void OnDone(evhttp_request* pReq, void* arg);
    void Finish(CRequest* pRequest, evhttp_request* pReq);

    event_base* m_pBase;
    evdns_base* m_pDns;
    CResponseStore* m_pStore;
    uint32_t m_nRefreshSec;
    std::size_t m_nMaxBody;
    std::function<void(const CResponseChanges&)> m_fnChanged;
    IFetchLease* m_pLease = nullptr;
    std::map<std::string, CEntry> m_mapEntries;
    std::set<CRequest*> m_setInFlight;              // owned
    std::vector<evhttp_connection*> m_vecDoneConns; // owned; finished, freed on the next update
};
