/*
 * Serves short HTTP exchanges over libevent, driven by callbacks on one event loop. An accepted
 * socket becomes a CConnection in a map; its input goes to the connection's request reader, whose
 * decision becomes a reply in the output buffer. Once the reply is written, the sending side is
 * shut and the connection waits for the client to close or for CloseOverdue to end it.
 * UpdateAccepting turns the listener off and on as connections come and go and when an accept
 * fails.
 */
#include "MetricsListener.h"

#include "ServerLog.h"

#include <cerrno>
#include <cstring>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <sys/socket.h>
#include <vector>

// State of one client. It goes from reading the head to m_bReplied when the reply is queued, then
// to m_bWritten; m_bPeerClosed remembers an end of input that came between the two.
struct CMetricsListener::CConnection
{
    CMetricsListener* m_pOwner = nullptr;
    bufferevent* m_pBev = nullptr; // owned, with the socket
    std::string m_strPeer;
    int64_t m_nOpenedMs = 0;
    CMetricsRequestReader m_reader;
    bool m_bReplied = false; // from then on the input is read and dropped
    bool m_bWritten = false; // the reply is out and the sending side shut
    bool m_bPeerClosed = false;
};

CMetricsListener::CMetricsListener(event_base* pBase, std::function<std::string()> fnPage,
                                   std::function<int64_t()> fnNowMs)
    : m_pBase(pBase), m_fnPage(std::move(fnPage)), m_fnNowMs(std::move(fnNowMs))
{
}

// Frees the connections directly and not through Close, which would erase from the map during the
// loop. Freeing a bufferevent closes its socket.
CMetricsListener::~CMetricsListener()
{
    for (auto& entry : m_mapConnections)
        bufferevent_free(entry.second->m_pBev);
    m_mapConnections.clear();
    if (m_pListener != nullptr)
        evconnlistener_free(m_pListener);
}

bool CMetricsListener::Open(const sockaddr_in& addr, std::string* pError)
{
    m_pListener = evconnlistener_new_bind(m_pBase, &CMetricsListener::OnAccept, this,
                                          LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
                                          -1, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (m_pListener == nullptr)
    {
        *pError = std::strerror(errno);
        return false;
    }
    evconnlistener_set_error_cb(m_pListener, &CMetricsListener::OnAcceptError);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(evconnlistener_get_fd(m_pListener), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        m_wPort = ntohs(bound.sin_port);
    return true;
}

void CMetricsListener::OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr* pAddr, int nLen, void* arg)
{
    auto self = static_cast<CMetricsListener*>(arg);
    bufferevent* pBev = bufferevent_socket_new(self->m_pBase, fd, BEV_OPT_CLOSE_ON_FREE);
    if (pBev == nullptr)
    {
        // No bufferevent took the socket over, so it must be closed by hand here.
        evutil_closesocket(fd);
        return;
    }
    auto pConn = std::make_unique<CConnection>();
    pConn->m_pOwner = self;
    pConn->m_pBev = pBev;
    pConn->m_nOpenedMs = self->m_fnNowMs();
    if (pAddr != nullptr && pAddr->sa_family == AF_INET && nLen >= static_cast<int>(sizeof(sockaddr_in)))
        pConn->m_strPeer = AddrText(*reinterpret_cast<const sockaddr_in*>(pAddr));
    self->m_bAcceptErrorLogged = false; // logged again after the next failure
    // Kept before the move, which empties pConn. The same pointer is the map key and the
    // callbacks' argument, so Close can find the entry from it.
    CConnection* pRaw = pConn.get();
    self->m_mapConnections.emplace(pRaw, std::move(pConn));
    bufferevent_setcb(pBev, &CMetricsListener::OnRead, &CMetricsListener::OnWritten,
                      &CMetricsListener::OnEvent, pRaw);
    bufferevent_enable(pBev, EV_READ | EV_WRITE);
    self->UpdateAccepting();
}

void CMetricsListener::OnAcceptError(evconnlistener*, void* arg)
{
    // Descriptors used up: the pending connection stays queued, and accepting
    // waits for the next check instead of failing again at once.
    auto self = static_cast<CMetricsListener*>(arg);
    // Gives one warning for a run of failures, not one a second; the flag falls when a connection
    // is accepted.
    if (!self->m_bAcceptErrorLogged)
        ServerLog(ELogLevel::Warning, "metrics: cannot accept a connection (%s); trying again each second",
                  std::strerror(errno));
    self->m_bAcceptErrorLogged = true;
    self->m_bAcceptPaused = true;
    self->UpdateAccepting();
}

// Decides from the current state alone, so it can be called after any change. With 15 connections
// and no pause it accepts; with 16, or during a pause, it does not.
void CMetricsListener::UpdateAccepting()
{
    if (m_pListener == nullptr)
        return;
    if (m_bAcceptPaused || m_mapConnections.size() >= kMaxConnections)
        evconnlistener_disable(m_pListener);
    else
        evconnlistener_enable(m_pListener);
}

// A connection opened at 5000 ms is closed by the first call at 15000 ms or later, whatever it has
// sent meanwhile.
void CMetricsListener::CloseOverdue()
{
    const int64_t now = m_fnNowMs();
    // Collected first, since Close erases from the map and would invalidate the loop's iterator.
    std::vector<CConnection*> overdue;
    for (const auto& entry : m_mapConnections)
        if (now - entry.second->m_nOpenedMs >= kDeadlineMs)
            overdue.push_back(entry.first);
    for (CConnection* pConn : overdue)
    {
        SERVER_DEBUG("metrics: closed the connection of %s after %lld s", pConn->m_strPeer.c_str(),
                     static_cast<long long>(kDeadlineMs / 1000));
        Close(pConn);
    }
    m_bAcceptPaused = false;
    UpdateAccepting();
}

// Frees the bufferevent first, because erasing the entry destroys pConn. Callers must not touch
// the connection afterwards.
void CMetricsListener::Close(CConnection* pConn)
{
    bufferevent_free(pConn->m_pBev);
    m_mapConnections.erase(pConn);
    UpdateAccepting();
}

void CMetricsListener::OnRead(bufferevent*, void* arg)
{
    auto pConn = static_cast<CConnection*>(arg);
    if (pConn->m_bReplied)
    {
        // What a client sends after its request is read and dropped until it
        // closes, so that its close does not reset the reply in flight.
        evbuffer* pIn = bufferevent_get_input(pConn->m_pBev);
        evbuffer_drain(pIn, evbuffer_get_length(pIn));
        return;
    }
    pConn->m_pOwner->ReadHead(pConn);
}

void CMetricsListener::OnWritten(bufferevent*, void* arg)
{
    auto pConn = static_cast<CConnection*>(arg);
    if (!pConn->m_bReplied || pConn->m_bWritten)
        return;
    // The whole reply is with the kernel: tell the client that nothing more
    // comes, and close once it has closed too (or at the deadline).
    pConn->m_bWritten = true;
    shutdown(bufferevent_getfd(pConn->m_pBev), SHUT_WR);
    // The client's end of input was seen earlier and is not reported again, so without this the
    // connection would stay until the deadline.
    if (pConn->m_bPeerClosed)
        pConn->m_pOwner->Close(pConn);
}

// An end of input before a reply is queued means the request will never be whole; one after the
// reply was written is the normal end. Both close the connection, as errors do.
void CMetricsListener::OnEvent(bufferevent*, short what, void* arg)
{
    auto pConn = static_cast<CConnection*>(arg);
    if ((what & BEV_EVENT_EOF) != 0 && pConn->m_bReplied && !pConn->m_bWritten)
    {
        // The client stopped sending after its request; its reply still goes out.
        pConn->m_bPeerClosed = true;
        return;
    }
    pConn->m_pOwner->Close(pConn);
}

void CMetricsListener::ReadHead(CConnection* pConn)
{
    // The reader takes the input a contiguous piece at a time, without a copy,
    // and keeps of it only the line it waits to complete.
    evbuffer* pIn = bufferevent_get_input(pConn->m_pBev);
    for (;;)
    {
        const std::size_t size = evbuffer_get_contiguous_space(pIn);
        if (size == 0)
            return;
        const char* data = reinterpret_cast<const char*>(evbuffer_pullup(pIn, static_cast<ev_ssize_t>(size)));
        std::size_t taken = 0;
        const CMetricsRequestReader::CDecision& decision = pConn->m_reader.Feed(data, size, &taken);
        // The data pointer must not be used after this. While more is needed, the reader has taken
        // all of size, so the loop moves on to the next piece.
        evbuffer_drain(pIn, taken);
        if (decision.m_eOutcome == CMetricsRequestReader::kNeedMore)
            continue;
        // Status 200 is tested first because its m_szText is null and must not become a string.
        // The page is built only here, so other answers do not cost one.
        if (decision.m_nStatus == 200)
            Reply(pConn, 200, decision.m_szReason, m_fnPage(), "text/plain; version=0.0.4; charset=utf-8");
        else if (decision.m_bRefused)
            Refuse(pConn, decision.m_nStatus, decision.m_szReason, decision.m_szText,
                   decision.m_szExtraHeader);
        else
            Reply(pConn, decision.m_nStatus, decision.m_szReason, std::string(decision.m_szText) + "\n",
                  "text/plain; charset=utf-8", decision.m_szExtraHeader);
        return;
    }
}

void CMetricsListener::Refuse(CConnection* pConn, int nStatus, const char* szReason, const char* szWhy,
                              const char* szExtraHeader)
{
    SERVER_DEBUG("metrics: refused a request from %s: %s (%d)", pConn->m_strPeer.c_str(), szWhy, nStatus);
    Reply(pConn, nStatus, szReason, std::string(szWhy) + "\n", "text/plain; charset=utf-8", szExtraHeader);
}

// Content-Length is the size of the body even for HEAD, where the body itself is left out.
// szExtraHeader must bring its own line end, like "Allow: GET, HEAD\r\n".
void CMetricsListener::Reply(CConnection* pConn, int nStatus, const char* szReason, const std::string& body,
                             const char* szContentType, const char* szExtraHeader)
{
    std::string head = pConn->m_reader.ReplyVersion() + " " + std::to_string(nStatus) + " " + szReason +
                       "\r\nContent-Type: " + szContentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (szExtraHeader != nullptr)
        head += szExtraHeader;
    head += "\r\n";
    evbuffer* pOut = bufferevent_get_output(pConn->m_pBev);
    evbuffer_add(pOut, head.data(), head.size());
    if (pConn->m_reader.Method() != "HEAD")
        evbuffer_add(pOut, body.data(), body.size());
    pConn->m_bReplied = true;
    // Drops what the reader did not take, such as a second request; OnRead drops later input
    // because m_bReplied is set.
    evbuffer* pIn = bufferevent_get_input(pConn->m_pBev);
    evbuffer_drain(pIn, evbuffer_get_length(pIn));
}
