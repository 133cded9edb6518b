// A loopback HTTP server on the client thread's event loop: owns the evhttp object, its listener and
// connections. Client thread only: construct, serve and destroy on the thread that runs the event base
// (checked in test builds, see support/ThreadChecker.h).
#pragma once

#include "support/ThreadChecker.h"

#include <event2/util.h>
#include <memory>
#include <string>

struct event;
struct event_base;
struct evconnlistener;
struct evhttp;
struct evhttp_request;

// Answers the request with status 200 "Client" and the text as body (no body for HEAD).
// Does nothing for a null request; sends nothing when the body buffer cannot be filled.
void SendReply(evhttp_request* req, const std::string& text);
// The same with the body made of a prefix and a text, without joining them first.
void SendReply(evhttp_request* req, const char* prefix, const std::string& text);

class CHTTPServer
{
public:
    // Port used when the caller gives 0; up to kPortRetries following ports are tried after it.
    static constexpr unsigned short kDefaultPort = 28324;
    static constexpr int kPortRetries = 10;

    // Limits that keep a hostile local client from holding the loop's memory or connections.
    static constexpr long kMaxHeadersSize = 32768;
    static constexpr long kMaxBodySize = 4096;
    static constexpr int kConnectionTimeoutSeconds = 10;
    // When accepting fails for want of descriptors (hostile clients holding many idle
    // connections), the listener pauses this long instead of failing again at once.
    static constexpr long kAcceptPauseMicroseconds = 100000;

    // Listens on the dotted IPv4 address. Port 0 means the default port with a short
    // search for a free one; a given port is tried once. Inert without a base or on failure.
    // className names the class in the message of a call from another thread.
    CHTTPServer(event_base* base, const char* address, unsigned short port,
                const char* className = "CHTTPServer");
    // Not virtual: owners destroy the concrete class. Closes the listener and every connection.
    ~CHTTPServer();

    CHTTPServer(const CHTTPServer&) = delete;
    CHTTPServer& operator=(const CHTTPServer&) = delete;

    // The bound port, the last port tried after a failed bind, 0 without a base.
    unsigned short GetPort() const { return m_nPort; }
    // Whether a listener is bound.
    bool IsListening() const { return m_pHttp != nullptr; }

    // Every request whose path has no handler of its own.
    virtual void OnRequest(evhttp_request* req);

    // The general callback of the evhttp object; arg is the CHTTPServer.
    static void GenericRequestCallback(evhttp_request* req, void* arg);

protected:
    struct CEvhttpFree
    {
        void operator()(evhttp* http) const;
    };

    struct CEventFree
    {
        void operator()(event* ev) const;
    };

    // The listener's error callback (arg is the evhttp object): pauses accepting.
    static void OnAcceptError(evconnlistener* listener, void* arg);
    // The end of a pause: accepting again. arg is the CHTTPServer.
    static void OnAcceptPauseOver(evutil_socket_t fd, short what, void* arg);

    CThreadChecker m_threadChecker;
    std::unique_ptr<evhttp, CEvhttpFree> m_pHttp;
    unsigned short m_nPort = 0;
    evconnlistener* m_pListener = nullptr; // owned by m_pHttp
    std::unique_ptr<event, CEventFree> m_pAcceptPause;
    unsigned long m_nAcceptPauses = 0;
    // The process's list of listening servers, for OnAcceptError (under its lock).
    CHTTPServer* m_pNextServer = nullptr;
    bool m_bListed = false;
};
