#include "http/HTTPServer.h"

#include "support/DebugLog.h"

#include <cstring>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>

namespace
{

const char kUnimplementedReply[] = "APIResult;01;Un-implemented methods!";

} // namespace

void SendReply(evhttp_request* req, const std::string& text)
{
    if (req == nullptr)
        return;
    evbuffer* body = evbuffer_new();
    if (body == nullptr)
        return;
    if (evbuffer_add(body, text.data(), text.size()) != 0)
        DebugLog("Call evbuffer_add failed!\n");
    else
        evhttp_send_reply(req, 200, "Client", body);
    evbuffer_free(body);
}

void SendReply(evhttp_request* req, const char* prefix, const std::string& text)
{
    if (req == nullptr)
        return;
    evbuffer* body = evbuffer_new();
    if (body == nullptr)
        return;
    if (evbuffer_add(body, prefix, std::strlen(prefix)) != 0 ||
        evbuffer_add(body, text.data(), text.size()) != 0)
        DebugLog("Call evbuffer_add failed!\n");
    else
        evhttp_send_reply(req, 200, "Client", body);
    evbuffer_free(body);
}

void CHTTPServer::CEvhttpFree::operator()(evhttp* http) const
{
    evhttp_free(http);
}

CHTTPServer::CHTTPServer(event_base* base, const char* address, unsigned short port)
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

    bool bound = evhttp_bind_socket(m_pHttp.get(), address, m_nPort) == 0;
    for (int retry = 0; !bound && port == 0 && retry < kPortRetries; ++retry)
    {
        ++m_nPort;
        bound = evhttp_bind_socket(m_pHttp.get(), address, m_nPort) == 0;
    }
    if (!bound)
    {
        DebugLog("Bind to port %d(given port: %d) failed when creating HTTP server!\n", m_nPort, port);
        m_pHttp.reset();
        return;
    }
    evhttp_set_gencb(m_pHttp.get(), GenericRequestCallback, this);
}

CHTTPServer::~CHTTPServer()
{
    m_pHttp.reset();
}

void CHTTPServer::OnRequest(evhttp_request* req)
{
    SendReply(req, kUnimplementedReply);
}

void CHTTPServer::GenericRequestCallback(evhttp_request* req, void* arg)
{
    if (arg != nullptr)
        static_cast<CHTTPServer*>(arg)->OnRequest(req);
}
