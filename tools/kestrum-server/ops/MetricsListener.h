// The /metrics HTTP listener of the server's main thread: answers GET and HEAD
// of /metrics with the page that fnPage builds, 404 for other paths, and one
// request per connection ("Connection: close"), with limits against clients
// that misbehave: the request head, no request body, the time a connection may
// stay, and the number of connections open at once. A scraper that follows
// them is served; the others cost the server a bounded amount of memory and
// time and do not keep the page from the next scraper.
//
// It is built on libevent's listener and bufferevents rather than evhttp, whose
// 2.1 server can neither cap its connections nor end a request that takes too
// long, and says nothing of a connection until a whole request head has come.
//
// Owns its listening socket and its open connections. Event-loop thread only.
#pragma once

#include "MetricsRequestReader.h"

#include <cstddef>
#include <cstdint>
#include <event2/event.h>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>

struct bufferevent;
struct evconnlistener;

class CMetricsListener
{
public:
    // The request line and headers together.
    static constexpr std::size_t kMaxHeadBytes = CMetricsRequestReader::kMaxHeadBytes;
    // How long a connection may stay open, from its accept to its close:
    // checked by CloseOverdue.
    static constexpr int64_t kDeadlineMs = 10000;
    // Connections open at once; further ones wait in the listen queue.
    static constexpr std::size_t kMaxConnections = 16;

    // fnPage builds the page's text at each request; fnNowMs is the clock of
    // the deadline (milliseconds, any epoch).
    CMetricsListener(event_base* pBase, std::function<std::string()> fnPage,
                     std::function<int64_t()> fnNowMs);
    ~CMetricsListener();
    CMetricsListener(const CMetricsListener&) = delete;
    CMetricsListener& operator=(const CMetricsListener&) = delete;

    // Listens on addr (a port of 0 takes a free one). False with the reason.
    bool Open(const sockaddr_in& addr, std::string* pError);
    // The port listened on; 0 before Open.
    uint16_t Port() const { return m_wPort; }

    // Closes the connections open for kDeadlineMs or longer, and takes up
    // accepting again after a pause. The server calls it once a second.
    void CloseOverdue();

    // Connections open now.
    std::size_t Connections() const { return m_mapConnections.size(); }

private:
    struct CConnection;

    static void OnAccept(evconnlistener* pListener, evutil_socket_t fd, sockaddr* pAddr, int nLen, void* arg);
    static void OnAcceptError(evconnlistener* pListener, void* arg);
    static void OnRead(bufferevent* pBev, void* arg);
    static void OnWritten(bufferevent* pBev, void* arg);
    static void OnEvent(bufferevent* pBev, short what, void* arg);

    // Gives what has come of the request head to the connection's reader and
    // answers once it is whole or refused.
    void ReadHead(CConnection* pConn);
    // Queues the reply and ends the request: after it is written the
    // connection only waits for the client to close.
    void Reply(CConnection* pConn, int nStatus, const char* szReason, const std::string& body,
               const char* szContentType, const char* szExtraHeader = nullptr);
    void Refuse(CConnection* pConn, int nStatus, const char* szReason, const char* szWhy,
                const char* szExtraHeader = nullptr);
    void Close(CConnection* pConn);
    void UpdateAccepting();

    event_base* m_pBase;
    std::function<std::string()> m_fnPage;
    std::function<int64_t()> m_fnNowMs;
    evconnlistener* m_pListener = nullptr; // owned
    uint16_t m_wPort = 0;
    bool m_bAcceptPaused = false;      // after accept failed (descriptors used up), until CloseOverdue
    bool m_bAcceptErrorLogged = false; // until a connection is accepted again
    std::map<CConnection*, std::unique_ptr<CConnection>> m_mapConnections;
};
