#include "http/HTTPServer.h"

#include "platform/PlatformLock.h"
#include "platform/PlatformStream.h"
#include "platform/PlatformThread.h"
#include "support/DebugLog.h"

#include <cstring>
#include <ctime>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/http_struct.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/util.h>

namespace
{

const char kUnimplementedReply[] = "APIResult;01;Un-implemented methods!";

// The listener's error callback only gets the evhttp object: every listening server
// of the process, linked through m_pNextServer. Servers of several threads may
// register (tests), hence the lock. Neither has a destructor, so a server torn down
// after the library's static objects are gone (a host stopping the client from an
// exit handler registered before it loaded the library) still finds both intact.
platform::StaticLock g_serversLock = {};
CHTTPServer* g_pServers KESTRUM_GUARDED_BY(g_serversLock) = nullptr;

// The "Date" header libevent writes into every HTTP/1.1 reply, formatted once a second
// per thread instead of once per reply (the formatting was about a tenth of the
// instructions of a whole request). Plain data, so the thread keeps no destructor.
struct SDateText
{
    time_t m_tSecond = -1;
    char m_szText[64] = {};
};
thread_local SDateText t_date;

// Adds the header exactly when libevent would (HTTP/1.1 and later minor versions of 1,
// no Date yet), with the text it would write: RFC 1123 of the current second.
void AddDateHeader(evhttp_request* req)
{
    if (req->major != 1 || req->minor < 1)
        return;
    evkeyvalq* headers = evhttp_request_get_output_headers(req);
    if (headers == nullptr || evhttp_find_header(headers, "Date") != nullptr)
        return;
    const time_t now = time(nullptr);
    if (now != t_date.m_tSecond)
    {
        tm utc;
        if (!platform::UtcCalendarTime(static_cast<int64_t>(now), &utc) ||
            evutil_date_rfc1123(t_date.m_szText, sizeof(t_date.m_szText), &utc) <= 0)
            return; // libevent then writes its own
        t_date.m_tSecond = now;
    }
    evhttp_add_header(headers, "Date", t_date.m_szText);
}

} // namespace

// The body goes straight into the request's own output buffer, which is what
// evhttp_send_reply would copy a separate body buffer into.
void SendReply(evhttp_request* req, const std::string& text)
{
    SendReply(req, "", text);
}

void SendReply(evhttp_request* req, const char* prefix, const std::string& text)
{
    if (req == nullptr)
        return;
    evbuffer* body = evhttp_request_get_output_buffer(req);
    if (body == nullptr)
        return;
    // libevent 2.1 writes a body even after the headers of a HEAD reply, which have no
    // length, so the next reply on the connection would be read as part of it.
    const bool withBody = evhttp_request_get_command(req) != EVHTTP_REQ_HEAD;
    if (withBody && (evbuffer_add(body, prefix, std::strlen(prefix)) != 0 ||
                     evbuffer_add(body, text.data(), text.size()) != 0))
    {
        DebugLog("Call evbuffer_add failed!\n");
        evbuffer_drain(body, evbuffer_get_length(body));
        return;
    }
    AddDateHeader(req);
    evhttp_send_reply(req, 200, "Client", nullptr);
}

void CHTTPServer::CEvhttpFree::operator()(evhttp* http) const
{
    evhttp_free(http);
}

CHTTPServer::CHTTPServer(event_base* base, const char* address, unsigned short port, const char* className)
    : m_threadChecker(className)
{
    if (base == nullptr)
        return;
    m_nPort = port != 0 ? port : kDefaultPort;
    m_pHttp.reset(evhttp_new(base));
    if (!m_pHttp)
        return;

    // Connections accepted from now on inherit these.
    evhttp_set_max_headers_size(m_pHttp.get(), kMaxHeadersSize);
    evhttp_set_max_body_size(m_pHttp.get(), kMaxBodySize);
    evhttp_set_timeout(m_pHttp.get(), kConnectionTimeoutSeconds);

    evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(m_pHttp.get(), address, m_nPort);
    for (int retry = 0; !bound && port == 0 && retry < kPortRetries; ++retry)
    {
        ++m_nPort;
        bound = evhttp_bind_socket_with_handle(m_pHttp.get(), address, m_nPort);
    }
    if (!bound)
    {
        DebugLog("Bind to port %d(given port: %d) failed when creating HTTP server!\n", m_nPort, port);
        m_pHttp.reset();
        return;
    }
    // libevent writes a reply in parts of at most 16384 bytes. With Nagle's delay on, each
    // part after the first would wait for the client's acknowledgement of the one before,
    // which a client delays by up to 40 ms: every reply beyond one part would take 40 ms
    // more. The connections accepted from the listener inherit the option.
    if (!platform::SetStreamNoDelay(static_cast<platform::SocketHandle>(evhttp_bound_socket_get_fd(bound))))
        DebugLog("Local API: could not turn off Nagle's delay on port %d\n", m_nPort);
    evhttp_set_gencb(m_pHttp.get(), GenericRequestCallback, this);

    // Without an error callback libevent retries a failing accept at once, for ever,
    // and prints each failure on the host's standard error.
    m_pAcceptPause.reset(event_new(base, -1, 0, OnAcceptPauseOver, this));
    m_pListener = evhttp_bound_socket_get_listener(bound);
    if (m_pListener != nullptr && m_pAcceptPause)
    {
        platform::CStaticLockGuard lock(g_serversLock);
        m_pNextServer = g_pServers;
        g_pServers = this;
        m_bListed = true;
        evconnlistener_set_error_cb(m_pListener, OnAcceptError);
    }
}

CHTTPServer::~CHTTPServer()
{
    m_threadChecker.Check();
    if (m_bListed)
    {
        platform::CStaticLockGuard lock(g_serversLock);
        for (CHTTPServer** link = &g_pServers; *link != nullptr; link = &(*link)->m_pNextServer)
        {
            if (*link == this)
            {
                *link = m_pNextServer;
                break;
            }
        }
        m_bListed = false;
    }
    m_pAcceptPause.reset();
    m_pHttp.reset();
}

void CHTTPServer::CEventFree::operator()(event* ev) const
{
    event_free(ev);
}

void CHTTPServer::OnAcceptError(evconnlistener* listener, void* arg)
{
    const int error = EVUTIL_SOCKET_ERROR();
    CHTTPServer* self = nullptr;
    {
        platform::CStaticLockGuard lock(g_serversLock);
        for (CHTTPServer* server = g_pServers; server != nullptr && self == nullptr;
             server = server->m_pNextServer)
        {
            if (server->m_pHttp.get() == static_cast<const evhttp*>(arg))
                self = server;
        }
    }
    if (self == nullptr || self->m_pListener != listener)
        return;
    self->m_threadChecker.Check();
    // The pending connection stays queued; it is accepted once a descriptor is free.
    evconnlistener_disable(listener);
    timeval pause = {0, kAcceptPauseMicroseconds};
    event_add(self->m_pAcceptPause.get(), &pause);
    if (self->m_nAcceptPauses++ % 100 == 0)
        DebugLog("Local API: accept failed (%s), pausing %ld ms (pause %lu)\n",
                 evutil_socket_error_to_string(error), kAcceptPauseMicroseconds / 1000,
                 self->m_nAcceptPauses);
}

void CHTTPServer::OnAcceptPauseOver(evutil_socket_t, short, void* arg)
{
    CHTTPServer* self = static_cast<CHTTPServer*>(arg);
    if (self == nullptr)
        return;
    self->m_threadChecker.Check();
    if (self->m_pListener != nullptr)
        evconnlistener_enable(self->m_pListener);
}

void CHTTPServer::OnRequest(evhttp_request* req)
{
    m_threadChecker.Check();
    SendReply(req, kUnimplementedReply);
}

void CHTTPServer::GenericRequestCallback(evhttp_request* req, void* arg)
{
    if (arg == nullptr)
        return;
    CHTTPServer* self = static_cast<CHTTPServer*>(arg);
    self->m_threadChecker.Check();
    self->OnRequest(req);
}
