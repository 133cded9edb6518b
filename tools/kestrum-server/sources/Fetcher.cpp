#include "Fetcher.h"

#include "ResponseStore.h"
#include "ServerLog.h"

#include <cstring>
#include <event2/buffer.h>
#include <event2/keyvalq_struct.h>

// One request under way, passed to libevent as the callback argument. Once Start has succeeded it
// belongs to m_setInFlight and is deleted by whichever comes first: Finish, EndOverdue or the
// destructor.
struct CFetcher::CRequest
{
    CFetcher* m_pOwner = nullptr;
    std::string m_strUrl;
    evhttp_connection* m_pConn = nullptr;
    int64_t m_nDeadlineMs = 0;
    const char* m_szFailure = nullptr; // why libevent failed the request, when it said
};

CFetcher::CFetcher(event_base* pBase, CResponseStore* pStore, uint32_t nRefreshSec, std::size_t nMaxBody,
                   std::function<void(const CResponseChanges&)> fnChanged)
    : m_pBase(pBase), m_pDns(evdns_base_new(pBase, EVDNS_BASE_INITIALIZE_NAMESERVERS)), m_pStore(pStore),
      m_nRefreshSec(nRefreshSec), m_nMaxBody(nMaxBody), m_fnChanged(std::move(fnChanged))
{
    if (m_pDns == nullptr)
        ServerLog(ELogLevel::Warning,
                  "fetch: no DNS servers configured; host names are resolved by the system, blocking");
}

CFetcher::~CFetcher()
{
    FreeDoneConnections();
    for (CRequest* pRequest : m_setInFlight)
    {
        // Freeing a connection drops its request without calling back.
        evhttp_connection_free(pRequest->m_pConn);
        delete pRequest;
    }
    // Freed after the connections, since they were created with this DNS base and may still be
    // using it.
    if (m_pDns != nullptr)
        evdns_base_free(m_pDns, 0);
}

bool CFetcher::IsFetchable(const std::string& url)
{
    if (url.compare(0, 7, "http://") != 0 || url.size() <= 7)
        return false;
    // Spaces, control characters and non-ASCII bytes are refused because the URL's parts go into
    // the request line and the Host header, where a line end would start a new line.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F)
            return false;
    evhttp_uri* uri = evhttp_uri_parse(url.c_str());
    if (uri == nullptr)
        return false;
    const char* host = evhttp_uri_get_host(uri);
    // libevent gives -1 for a URL without a port, which is accepted and later becomes 80; an
    // explicit port 0 is refused.
    const bool ok = host != nullptr && *host != '\0' && evhttp_uri_get_port(uri) != 0;
    evhttp_uri_free(uri);
    return ok;
}

void CFetcher::FreeDoneConnections()
{
    for (evhttp_connection* pConn : m_vecDoneConns)
        evhttp_connection_free(pConn);
    m_vecDoneConns.clear();
}

void CFetcher::EndOverdue(int64_t nowMs)
{
    for (auto it = m_setInFlight.begin(); it != m_setInFlight.end();)
    {
        CRequest* pRequest = *it;
        // Tested only when Update runs, so a request ends at the first update at or after its
        // deadline.
        if (pRequest->m_nDeadlineMs > nowMs)
        {
            ++it;
            continue;
        }
        it = m_setInFlight.erase(it);
        // Not inside one of the connection's callbacks here, so it can go at
        // once; freeing it drops its request without calling back.
        evhttp_connection_free(pRequest->m_pConn);
        ServerLog(ELogLevel::Info,
                  "fetch: \"%s\" took longer than %lld s; ended, keeping what was fetched before",
                  Printable(pRequest->m_strUrl).c_str(), static_cast<long long>(kDeadlineMs / 1000));
        // The entry is gone when the URL was dropped while its request was running.
        auto entry = m_mapEntries.find(pRequest->m_strUrl);
        if (entry != m_mapEntries.end())
            entry->second.m_bInFlight = false; // fetched again at its next refresh
        delete pRequest;
    }
}

void CFetcher::Update(const std::set<std::string>& listed, int64_t nowMs)
{
    // Kept for Start, which counts the deadline from it. A lease answered between two updates
    // therefore uses the time of the earlier one.
    m_nNowMs = nowMs;
    FreeDoneConnections();
    EndOverdue(nowMs);
    for (auto it = m_mapEntries.begin(); it != m_mapEntries.end();)
    {
        if (listed.count(it->first) != 0 && !m_pStore->HasFileResponse(it->first))
        {
            ++it;
            continue;
        }
        // No longer wanted from the origin; an in-flight fetch finishes unused.
        CResponseChanges changes = m_pStore->DropFetched(it->first);
        // Called while the loop holds an iterator into m_mapEntries, so the callback must not call
        // Update.
        if (!changes.empty() && m_fnChanged)
            m_fnChanged(changes);
        it = m_mapEntries.erase(it);
    }
    // Counts the running requests, then also each start and each lease asked for in this pass.
    std::size_t inFlight = m_setInFlight.size();
    for (const std::string& url : listed)
    {
        if (m_pStore->HasFileResponse(url))
            continue;
        // Creates the entry on first sight. A URL that finds no free slot keeps its m_nNextMs and
        // is tried again at a later update.
        CEntry& entry = m_mapEntries[url];
        if (entry.m_bInFlight || entry.m_nNextMs > nowMs || inFlight >= kMaxConcurrent)
            continue;
        if (!IsFetchable(url))
        {
            if (!entry.m_bRefusedLogged)
                ServerLog(ELogLevel::Info, "fetch: \"%s\" is not an http:// URL this server fetches",
                          Printable(url).c_str());
            entry.m_bRefusedLogged = true;
            // Not looked at again while it stays listed; dropping the entry forgets the refusal,
            // so a URL listed anew is checked and logged again.
            entry.m_nNextMs = INT64_MAX;
            continue;
        }
        // Set before the attempt, so a refused lease or a failed fetch also waits a full interval:
        // with 300 s, a try at 10000 ms is followed by one at 310000 ms at the earliest. The
        // seconds are widened first, as the product may not fit in 32 bits.
        entry.m_nNextMs = nowMs + int64_t(m_nRefreshSec) * 1000;
        if (m_pLease != nullptr)
        {
            // Another instance holding the lease fetches this round instead.
            entry.m_bInFlight = true;
            ++inFlight;
            // The answer may come inside this call, and OnLease clears m_bInFlight when nothing
            // starts; setting the flag afterwards would leave it stuck. The callback holds this,
            // so it must not run after the fetcher is destroyed.
            m_pLease->Take(url, [this, url](bool bFetch) { OnLease(url, bFetch); });
            continue;
        }
        if (Start(url))
        {
            entry.m_bInFlight = true;
            ++inFlight;
        }
    }
}

void CFetcher::OnLease(const std::string& url, bool bFetch)
{
    auto entry = m_mapEntries.find(url);
    if (entry == m_mapEntries.end())
        return; // no longer listed
    // On success the flag stays set until Finish or EndOverdue clears it.
    if (!bFetch || !Start(url))
        entry->second.m_bInFlight = false;
}

bool CFetcher::Start(const std::string& url)
{
    evhttp_uri* uri = evhttp_uri_parse(url.c_str());
    if (uri == nullptr)
        return false;
    // Needs a URL that passed IsFetchable, since a null host would break the string. The parts are
    // copied because they belong to uri, which is freed below. A URL with port 8080, path /a and
    // query b=1 gives the target "/a?b=1"; an empty path becomes "/".
    const std::string host = evhttp_uri_get_host(uri);
    const int port = evhttp_uri_get_port(uri) > 0 ? evhttp_uri_get_port(uri) : 80;
    std::string target = evhttp_uri_get_path(uri) != nullptr && *evhttp_uri_get_path(uri) != '\0'
                             ? evhttp_uri_get_path(uri)
                             : "/";
    if (evhttp_uri_get_query(uri) != nullptr)
        target += std::string("?") + evhttp_uri_get_query(uri);
    evhttp_uri_free(uri);

    auto pRequest = new CRequest;
    pRequest->m_pOwner = this;
    pRequest->m_strUrl = url;
    pRequest->m_nDeadlineMs = m_nNowMs + kDeadlineMs;
    pRequest->m_pConn =
        evhttp_connection_base_new(m_pBase, m_pDns, host.c_str(), static_cast<uint16_t>(port));
    evhttp_request* pReq =
        pRequest->m_pConn != nullptr ? evhttp_request_new(&CFetcher::OnDone, pRequest) : nullptr;
    if (pReq == nullptr)
    {
        ServerLog(ELogLevel::Warning, "fetch: cannot start a request for \"%s\"", Printable(url).c_str());
        if (pRequest->m_pConn != nullptr)
            evhttp_connection_free(pRequest->m_pConn);
        delete pRequest;
        return false;
    }
    evhttp_request_set_error_cb(pReq, &CFetcher::OnError);
    // Limits silence on the connection; a slow but steady reply is ended by m_nDeadlineMs instead.
    evhttp_connection_set_timeout(pRequest->m_pConn, kTimeoutSec);
    evhttp_connection_set_retries(pRequest->m_pConn, 0);
    evhttp_connection_set_max_headers_size(pRequest->m_pConn, static_cast<ev_ssize_t>(kMaxHeadBytes));
    evhttp_connection_set_max_body_size(pRequest->m_pConn, static_cast<ev_ssize_t>(m_nMaxBody));
    std::string hostHeader = port == 80 ? host : host + ":" + std::to_string(port);
    evkeyvalq* headers = evhttp_request_get_output_headers(pReq);
    evhttp_add_header(headers, "Host", hostHeader.c_str());
    evhttp_add_header(headers, "User-Agent", "kestrum-server");
    evhttp_add_header(headers, "Connection", "close");
    if (evhttp_make_request(pRequest->m_pConn, pReq, EVHTTP_REQ_GET, target.c_str()) != 0)
    {
        // A failed make_request has freed the request.
        ServerLog(ELogLevel::Warning, "fetch: cannot send the request for \"%s\"", Printable(url).c_str());
        evhttp_connection_free(pRequest->m_pConn);
        delete pRequest;
        return false;
    }
    m_setInFlight.insert(pRequest);
    SERVER_DEBUG("fetch: requesting \"%s\"", Printable(url).c_str());
    return true;
}

void CFetcher::OnError(evhttp_request_error error, void* arg)
{
    // Runs just before OnDone with the same argument.
    const char* why = "no answer";
    switch (error)
    {
    case EVREQ_HTTP_TIMEOUT:
        why = "silent for too long";
        break;
    case EVREQ_HTTP_EOF:
        why = "closed before a whole reply";
        break;
    case EVREQ_HTTP_INVALID_HEADER:
        why = "an invalid head, or one over the limit";
        break;
    case EVREQ_HTTP_BUFFER_ERROR:
        why = "a connection error";
        break;
    case EVREQ_HTTP_REQUEST_CANCEL:
        why = "cancelled";
        break;
    case EVREQ_HTTP_DATA_TOO_LONG:
        why = "a body over the limit";
        break;
    }
    static_cast<CRequest*>(arg)->m_szFailure = why;
}

void CFetcher::OnDone(evhttp_request* pReq, void* arg)
{
    auto pRequest = static_cast<CRequest*>(arg);
    pRequest->m_pOwner->Finish(pRequest, pReq);
}

void CFetcher::Finish(CRequest* pRequest, evhttp_request* pReq)
{
    // A connection cannot be freed inside its own callback; the next update does it.
    m_vecDoneConns.push_back(pRequest->m_pConn);
    m_setInFlight.erase(pRequest);
    // The URL is copied before the request is deleted. The failure text is a string literal set by
    // OnError, so the pointer alone is enough.
    const std::string url = pRequest->m_strUrl;
    const char* failure = pRequest->m_szFailure;
    delete pRequest;

    auto entry = m_mapEntries.find(url);
    if (entry != m_mapEntries.end())
        entry->second.m_bInFlight = false;
    // libevent passes null, or a request with code 0, when no reply came; both count as status 0.
    // A redirect is not followed and is logged like any other status but 200.
    const int status = pReq != nullptr ? evhttp_request_get_response_code(pReq) : 0;
    if (status != 200)
    {
        if (status == 0)
            ServerLog(ELogLevel::Info,
                      "fetch: \"%s\" failed (%s; a reply may have a head of %zu bytes and a body of %zu); "
                      "keeping what was fetched before",
                      Printable(url).c_str(), failure != nullptr ? failure : "no answer", kMaxHeadBytes,
                      m_nMaxBody);
        else
            ServerLog(ELogLevel::Info, "fetch: \"%s\" answered status %d; keeping what was fetched before",
                      Printable(url).c_str(), status);
        return;
    }
    if (entry == m_mapEntries.end())
        return; // no longer listed
    evbuffer* pBody = evhttp_request_get_input_buffer(pReq);
    const std::size_t size = evbuffer_get_length(pBody);
    std::string body(size, '\0');
    if (size != 0)
        evbuffer_copyout(pBody, &body[0], size);
    if (body.find('\0') != std::string::npos)
    {
        ServerLog(ELogLevel::Info,
                  "fetch: \"%s\" answered a body with zero bytes, which a client cannot return; ignored",
                  Printable(url).c_str());
        return;
    }
    SERVER_DEBUG("fetch: \"%s\" answered %zu bytes", Printable(url).c_str(), size);
    // Reached only with a body that passed the checks above, and called whether or not the store
    // then reports a change.
    if (m_pLease != nullptr)
        m_pLease->Fetched(url, body);
    CResponseChanges changes = m_pStore->SetFetched(url, body);
    if (!changes.empty() && m_fnChanged)
        m_fnChanged(changes);
}
