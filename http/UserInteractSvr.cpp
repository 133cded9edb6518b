/*
 * Answers local HTTP requests by turning libevent callbacks into calls on a URL cache and a status
 * source. The two cache paths start in CacheForRequest, which parses the parameters into members
 * and yields the cache, or null when the handler must stop. Those members carry the values on to
 * the handler, so they hold one request at a time. The status path takes no parameters and depends
 * on SetStatusSource.
 */
#include "http/UserInteractSvr.h"

#include "http/LocalApiQuery.h"
#include "http/StatusSource.h"
#include "protocol/URLCache.h"
#include "support/DebugLog.h"

#include <event2/http.h>

namespace
{

const char kListenAddress[] = "127.0.0.1";
const char kSuccessPrefix[] = "APIResult;00;";
const char kWrongParametersReply[] = "APIResult;02;Wrong parameters!";
const char kInternalErrorReply[] = "APIResult;05;Internal server error!";

} // namespace

bool GetURLParams(evhttp_request* req, std::string& url, std::string& clientIdText)
{
    url.clear();
    clientIdText.clear();
    // With no request there is nothing to reply to; the other refusals here send one.
    if (req == nullptr)
        return false;
    const char* uri = evhttp_request_get_uri(req);
    if (uri == nullptr)
    {
        SendReply(req, kInternalErrorReply);
        return false;
    }
    if (ReadLocalApiParams(uri, url, clientIdText))
        return true;
    DebugLog("Local API request refused: no usable url and clientid parameters\n");
    SendReply(req, kWrongParametersReply);
    return false;
}

CUserInteractSvr::CUserInteractSvr(event_base* base, unsigned short port, CURLCache* cache)
    : CHTTPServer(base, kListenAddress, port, "CUserInteractSvr"), m_pCache(cache)
{
    // Without an HTTP object there is nothing to register the paths on.
    if (!m_pHttp)
        return;
    evhttp_set_cb(m_pHttp.get(), "/RequestURL", OnRequestURL, this);
    evhttp_set_cb(m_pHttp.get(), "/DeleteURL", OnDeleteURL, this);
}

CURLCache* CUserInteractSvr::CacheForRequest(evhttp_request* req, void* arg)
{
    if (arg == nullptr)
        return nullptr;
    CUserInteractSvr* self = static_cast<CUserInteractSvr*>(arg);
    self->m_threadChecker.Check();
    if (!GetURLParams(req, self->m_strURL, self->m_strClientId))
        return nullptr;
    if (self->m_pCache == nullptr)
    {
        DebugLog("Local API has no URL cache!\n");
        SendReply(req, kInternalErrorReply);
    }
    return self->m_pCache;
}

void CUserInteractSvr::OnRequestURL(evhttp_request* req, void* arg)
{
    CURLCache* cache = CacheForRequest(req, arg);
    if (cache == nullptr)
        return;
    // A non-null cache means that arg was checked and both strings hold this request's values.
    const CUserInteractSvr* self = static_cast<const CUserInteractSvr*>(arg);
    SendReply(req, kSuccessPrefix, cache->AddRequest(self->m_strURL, self->m_strClientId));
}

// The path is registered or removed only when the source goes from null to set or back; swapping
// one source for another just changes the pointer that OnStatus reads. Without an HTTP object the
// source is not stored.
void CUserInteractSvr::SetStatusSource(CStatusSource* source)
{
    m_threadChecker.Check();
    if (!m_pHttp)
        return;
    // Registered after the two request paths, which libevent therefore still finds first.
    if (source != nullptr && m_pStatus == nullptr)
        evhttp_set_cb(m_pHttp.get(), "/Status", OnStatus, this);
    else if (source == nullptr && m_pStatus != nullptr)
        evhttp_del_cb(m_pHttp.get(), "/Status");
    m_pStatus = source;
}

void CUserInteractSvr::OnStatus(evhttp_request* req, void* arg)
{
    if (arg == nullptr || req == nullptr)
        return;
    CUserInteractSvr* self = static_cast<CUserInteractSvr*>(arg);
    self->m_threadChecker.Check();
    // With no source the request goes to OnRequest, and m_pStatus is never dereferenced.
    if (self->m_pStatus == nullptr)
    {
        self->OnRequest(req);
        return;
    }
    // Parameters, if any, are not looked at.
    std::string document;
    self->m_pStatus->WriteStatus(document);
    SendReply(req, kSuccessPrefix, document);
}

void CUserInteractSvr::OnDeleteURL(evhttp_request* req, void* arg)
{
    CURLCache* cache = CacheForRequest(req, arg);
    if (cache == nullptr)
        return;
    const CUserInteractSvr* self = static_cast<const CUserInteractSvr*>(arg);
    // The reply is the bare success prefix, whether or not the cache held the pair.
    cache->RemoveRequest(self->m_strURL, self->m_strClientId);
    SendReply(req, kSuccessPrefix);
}
