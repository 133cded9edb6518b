#include "http/HTTPClient.h"

#include "http/HTTPUri.h"
#include "platform/PlatformThreadCancel.h"
#include "support/DebugLog.h"

#include <cstdio>
#include <cstring>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <memory>

namespace
{

const int kTimeoutSeconds = 30;
const int kRetries = 5;
// How often a waiting exchange looks up from its loop, so that its thread can
// be cancelled in between (never inside libevent).
const long kCancelCheckMicroseconds = 100000;

struct BaseFree
{
    void operator()(event_base* base) const { event_base_free(base); }
};

struct EventFree
{
    void operator()(event* ev) const { event_free(ev); }
};

void BreakLoop(evutil_socket_t, short, void* arg)
{
    event_base_loopbreak(static_cast<event_base*>(arg));
}

} // namespace

CHTTPRequest::CHTTPRequest()
    : m_pConnection(nullptr), m_pRequest(nullptr), m_pClient(nullptr), m_nState(0), m_nRedirects(0)
{
}

CHTTPRequest::~CHTTPRequest()
{
    Reset();
}

void CHTTPRequest::Reset()
{
    if (m_pConnection != nullptr)
    {
        evhttp_connection_free(m_pConnection);
        m_pConnection = nullptr;
    }
    m_pRequest = nullptr;
}

void COneshotHTTPReq::OnDone()
{
    if (m_pBase != nullptr)
        event_base_loopbreak(m_pBase);
}

CHTTPClient::CHTTPClient(event_base* base)
    : m_pBase(base), m_nTimeoutMs(kTimeoutSeconds * 1000L), m_nRetries(kRetries)
{
}

void CHTTPClient::SetTimeout(long milliseconds, int retries)
{
    m_nTimeoutMs = milliseconds;
    m_nRetries = retries;
}

void CHTTPClient::RequestURL(std::string sURL, CHTTPRequest* pReq)
{
    DebugLog("In CHTTPClient::RequestURL, sURL=\"%s\"\n", sURL.c_str());
    if (m_pBase == nullptr || pReq == nullptr)
        return;
    pReq->Reset();
    pReq->m_pClient = this;

    HTTPUriPtr uri(evhttp_uri_parse(sURL.c_str()));
    const char* host = nullptr;
    unsigned short port = 0;
    if (!HTTPHostAndPort(uri.get(), &host, &port))
        return;

    pReq->m_pConnection = evhttp_connection_base_new(m_pBase, nullptr, host, port);
    if (pReq->m_pConnection == nullptr)
        return;
    pReq->m_pRequest = evhttp_request_new(OnHTTPResponse, pReq);
    if (pReq->m_pRequest == nullptr)
    {
        pReq->Reset();
        return;
    }

    std::string target = HTTPRequestTarget(uri.get());
    evhttp_add_header(evhttp_request_get_output_headers(pReq->m_pRequest), "Host", host);
    const timeval timeout = {static_cast<decltype(timeval::tv_sec)>(m_nTimeoutMs / 1000),
                             static_cast<decltype(timeval::tv_usec)>(m_nTimeoutMs % 1000 * 1000)};
    evhttp_connection_set_timeout_tv(pReq->m_pConnection, &timeout);
    evhttp_connection_set_retries(pReq->m_pConnection, m_nRetries);
    // On failure libevent has completed the request through OnHTTPResponse
    // or dropped it; either way it is no longer under way.
    pReq->m_nState = 1;
    if (evhttp_make_request(pReq->m_pConnection, pReq->m_pRequest, EVHTTP_REQ_GET, target.c_str()) != 0)
        pReq->m_pRequest = nullptr;
}

void OnHTTPResponse(evhttp_request* req, void* arg)
{
    if (arg == nullptr)
        return;
    CHTTPRequest* r = static_cast<CHTTPRequest*>(arg);
    r->m_pRequest = nullptr; // libevent frees it after this callback
    if (req == nullptr)
    {
        DebugLog("HTTP request failed!\n");
        r->OnDone();
        r->m_nState = 0;
        return;
    }

    switch (evhttp_request_get_response_code(req))
    {
    case HTTP_OK:
    {
        evbuffer* body = evhttp_request_get_input_buffer(req);
        size_t length = body ? evbuffer_get_length(body) : 0;
        const unsigned char* bytes = length ? evbuffer_pullup(body, -1) : nullptr;
        if (bytes != nullptr)
            r->m_strResult.assign(reinterpret_cast<const char*>(bytes), length);
        else
            r->m_strResult.clear();
        DebugLog("HTTP OK, Result:\n\"%s\"\n", r->m_strResult.c_str());
        break;
    }
    case HTTP_MOVEPERM:
        DebugLog("%s\n", "The uri moved permanently");
        break;
    case HTTP_MOVETEMP:
    {
        const char* location = evhttp_find_header(evhttp_request_get_input_headers(req), "Location");
        if (location == nullptr || r->m_pClient == nullptr)
            return;
        if (r->m_nRedirects >= kMaxHTTPRedirects)
        {
            DebugLog("HTTP redirect chain longer than %d, giving up\n", kMaxHTTPRedirects);
            break;
        }
        ++r->m_nRedirects;
        // A new request for the new URL on the same base and request object;
        // it first frees the old connection, whose completion is running now.
        std::string next(location);
        r->m_pClient->RequestURL(next, r);
        return;
    }
    default:
        break;
    }
    r->OnDone();
    r->m_nState = 2;
    DebugLog("Got HTTP response from server\n");
}

namespace
{

// The end of a time-limited exchange: set when its time runs out.
struct SDeadline
{
    event_base* m_pBase; // not owned
    bool m_bExpired;
};

void OnDeadline(evutil_socket_t, short, void* arg)
{
    SDeadline* deadline = static_cast<SDeadline*>(arg);
    deadline->m_bExpired = true;
    event_base_loopbreak(deadline->m_pBase);
}

// One GET on a private event base, with libevent's default time-outs and
// retries, or with one attempt and a deadline of timeoutMs (when positive).
// False when the deadline ran out.
bool GetOnPrivateBase(const std::string& url, long timeoutMs, std::string* pResult)
{
    if (pResult == nullptr)
        return true;
    pResult->clear();
    if (url.empty())
        return true;
    // The socket library of this platform needs no start-up. Declared in this
    // order so that an unwind (a cancelled host thread) frees the request and
    // its connection, then the timers, then the base.
    std::unique_ptr<event_base, BaseFree> base(event_base_new());
    if (!base)
        return true;
    std::unique_ptr<event, EventFree> tick(event_new(base.get(), -1, EV_PERSIST, BreakLoop, base.get()));
    const timeval interval = {0, kCancelCheckMicroseconds};
    if (!tick || event_add(tick.get(), &interval) != 0)
        return true;
    SDeadline deadline = {base.get(), false};
    std::unique_ptr<event, EventFree> end;
    CHTTPClient client(base.get());
    if (timeoutMs > 0)
    {
        end.reset(evtimer_new(base.get(), OnDeadline, &deadline));
        const timeval limit = {static_cast<decltype(timeval::tv_sec)>(timeoutMs / 1000),
                               static_cast<decltype(timeval::tv_usec)>(timeoutMs % 1000 * 1000)};
        if (!end || evtimer_add(end.get(), &limit) != 0)
            return true;
        // libevent's own time-out cannot end the exchange first, and a
        // failure ends it: the deadline alone bounds it.
        client.SetTimeout(timeoutMs + 1000, 0);
    }
    const int timers = end ? 2 : 1;
    COneshotHTTPReq request(base.get());
    client.RequestURL(url, &request);
    // The loop returns when the exchange ends and at every tick; between two
    // runs libevent is at rest, so a cancellation may act there.
    while (request.IsPending() && !deadline.m_bExpired)
    {
        event_base_dispatch(base.get());
        // Only the timers left: nothing can complete the request any more.
        if (!request.IsPending() || deadline.m_bExpired ||
            event_base_get_num_events(base.get(), EVENT_BASE_COUNT_ADDED) <= timers)
            break;
        platform::CancellationPoint();
    }
    const bool pending = request.IsPending();
    request.Reset();
    if (deadline.m_bExpired && pending)
    {
        DebugLog("HTTP request to %s got no answer within %ld ms\n", url.c_str(), timeoutMs);
        return false;
    }
    *pResult = request.GetResult();
    return true;
}

} // namespace

void HTTPGetOnce(const std::string& url, std::string* pResult)
{
    GetOnPrivateBase(url, 0, pResult);
}

bool HTTPGetOnceWithin(const std::string& url, long timeoutMs, std::string* pResult)
{
    return GetOnPrivateBase(url, timeoutMs > 0 ? timeoutMs : 1, pResult);
}
