// The local API on 127.0.0.1: "/RequestURL" and "/DeleteURL" answered from the URL cache store (not owned),
// and "/Status" from a status source (not owned) once one is given.
// Client thread only: construct, serve and destroy on the thread that runs the event base (checked
// in test builds, see support/ThreadChecker.h).
#pragma once

#include "http/HTTPServer.h"

#include <string>

class CStatusSource;
class CURLCache;

// Reads the "url" and "clientid" query parameters of the request, decoded. True with
// both non-empty; otherwise false after replying itself (02, or 05 without a URI).
bool GetURLParams(evhttp_request* req, std::string& url, std::string& clientIdText);

class CUserInteractSvr final : public CHTTPServer
{
public:
    // The cache must outlive the server. Port 0 searches from the default port.
    CUserInteractSvr(event_base* base, unsigned short port, CURLCache* cache);

    // Serves "/Status" from source from now on; it must outlive the server.
    // Before this (or with a null source) the path is un-implemented.
    void SetStatusSource(CStatusSource* source);

    // Path handlers; arg is the CUserInteractSvr. A null arg does nothing.
    static void OnRequestURL(evhttp_request* req, void* arg);
    static void OnDeleteURL(evhttp_request* req, void* arg);
    static void OnStatus(evhttp_request* req, void* arg);

private:
    // The common start of both paths: the cache, with the two parameters in
    // m_strURL and m_strClientId, or null once the refusal has been replied.
    static CURLCache* CacheForRequest(evhttp_request* req, void* arg);

    CURLCache* m_pCache;
    CStatusSource* m_pStatus = nullptr;
    // The parameters of the request being handled, kept between requests so that
    // their storage is reused.
    std::string m_strURL;
    std::string m_strClientId;
};
