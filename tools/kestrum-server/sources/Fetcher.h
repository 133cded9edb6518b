// Fetches the listed http:// URLs that the response file does not answer from
// their origin with libevent's HTTP client, and refreshes them periodically.
// Owns its DNS base and its in-flight connections. Event-loop thread only.
//
// Each fetch ends by its deadline, kDeadlineMs after it started, however its
// origin trickles: the deadline is checked on each Update (once a second on
// the server), on the clock that Update is given. A reply's head and body are
// limited too, so an origin cannot hold a slot or grow the server.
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
    // How long a connection may stay silent (libevent's time-out).
    static constexpr int kTimeoutSec = 15;
    // How long a fetch may take in all, from its start to its last byte.
    static constexpr int64_t kDeadlineMs = 15000;
    // The status line and headers of a reply.
    static constexpr std::size_t kMaxHeadBytes = 32768;

    // fnChanged runs after a fetch changed a response in pStore (not owned).
    CFetcher(event_base* pBase, CResponseStore* pStore, uint32_t nRefreshSec, std::size_t nMaxBody,
             std::function<void(const CResponseChanges&)> fnChanged);
    ~CFetcher() override;
    CFetcher(const CFetcher&) = delete;
    CFetcher& operator=(const CFetcher&) = delete;

    // Takes the URLs that clients list now, drops what is no longer listed,
    // ends the fetches past their deadline and starts the fetches that are due.
    void Update(const std::set<std::string>& listed, int64_t nowMs);

    // Requests sent to origins and not yet answered.
    std::size_t InFlight() const { return m_setInFlight.size(); }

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
    void EndOverdue(int64_t nowMs);
    static void OnDone(evhttp_request* pReq, void* arg);
    static void OnError(evhttp_request_error error, void* arg);
    void Finish(CRequest* pRequest, evhttp_request* pReq);

    event_base* m_pBase;
    evdns_base* m_pDns;
    CResponseStore* m_pStore;
    uint32_t m_nRefreshSec;
    std::size_t m_nMaxBody;
    std::function<void(const CResponseChanges&)> m_fnChanged;
    IFetchLease* m_pLease = nullptr;
    int64_t m_nNowMs = 0; // the clock of the last Update, for fetches started between two
    std::map<std::string, CEntry> m_mapEntries;
    std::set<CRequest*> m_setInFlight;              // owned
    std::vector<evhttp_connection*> m_vecDoneConns; // owned; finished, freed on the next update
};
