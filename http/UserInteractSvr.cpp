#include "http/UserInteractSvr.h"

#include "protocol/URLCache.h"
#include "support/DebugLog.h"

#include <cstring>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

namespace
{

const char kListenAddress[] = "127.0.0.1";
const char kSuccessPrefix[] = "APIResult;00;";
const char kWrongParametersReply[] = "APIResult;02;Wrong parameters!";
const char kInternalErrorReply[] = "APIResult;05;Internal server error!";

// An escaped NUL would be cut off by the key/value list and silently name another
// URL; callers cannot send one (their texts end at NUL), so the query is refused.
bool QueryHasEscapedNul(const char* uri)
{
    const char* query = std::strchr(uri, '?');
    if (query == nullptr)
        return false;
    const char* end = std::strchr(query, '#');
    const char* found = std::strstr(query, "%00");
    return found != nullptr && (end == nullptr || found + 3 <= end);
}

} // namespace

bool GetURLParams(evhttp_request* req, std::string& url, std::string& clientIdText)
{
    url.clear();
    clientIdText.clear();
    if (req == nullptr)
        return false;
    const char* uri = evhttp_request_get_uri(req);
    if (uri == nullptr)
    {
        SendReply(req, kInternalErrorReply);
        return false;
    }

    // Strict: a query that breaks the URI grammar, or holds a parameter without
    // "=", leaves the list empty, so the request is refused as a whole.
    evkeyvalq params;
    evhttp_parse_query(uri, &params);
    const char* urlValue = evhttp_find_header(&params, "url");
    const char* clientValue = evhttp_find_header(&params, "clientid");
    const bool usable = urlValue != nullptr && *urlValue != '\0' && clientValue != nullptr &&
                        *clientValue != '\0' && !QueryHasEscapedNul(uri);
    if (usable)
    {
        url = urlValue;
        clientIdText = clientValue;
    }
    evhttp_clear_headers(&params);
    if (!usable)
    {
        DebugLog("Local API request refused: no usable url and clientid parameters\n");
        SendReply(req, kWrongParametersReply);
    }
    return usable;
}

CUserInteractSvr::CUserInteractSvr(event_base* base, unsigned short port, CURLCache* cache)
    : CHTTPServer(base, kListenAddress, port), m_pCache(cache)
{
    if (!m_pHttp)
        return;
    evhttp_set_cb(m_pHttp.get(), "/RequestURL", OnRequestURL, this);
    evhttp_set_cb(m_pHttp.get(), "/DeleteURL", OnDeleteURL, this);
}

CURLCache* CUserInteractSvr::CacheForRequest(evhttp_request* req, void* arg, std::string& url,
                                             std::string& clientIdText)
{
    if (arg == nullptr)
        return nullptr;
    if (!GetURLParams(req, url, clientIdText))
        return nullptr;
    CURLCache* cache = static_cast<CUserInteractSvr*>(arg)->m_pCache;
    if (cache == nullptr)
    {
        DebugLog("Local API has no URL cache!\n");
        SendReply(req, kInternalErrorReply);
    }
    return cache;
}

void CUserInteractSvr::OnRequestURL(evhttp_request* req, void* arg)
{
    std::string url;
    std::string clientIdText;
    CURLCache* cache = CacheForRequest(req, arg, url, clientIdText);
    if (cache == nullptr)
        return;
    SendReply(req, kSuccessPrefix, cache->AddRequest(url, clientIdText));
}

void CUserInteractSvr::OnDeleteURL(evhttp_request* req, void* arg)
{
    std::string url;
    std::string clientIdText;
    CURLCache* cache = CacheForRequest(req, arg, url, clientIdText);
    if (cache == nullptr)
        return;
    cache->RemoveRequest(url, clientIdText);
    SendReply(req, kSuccessPrefix);
}
