/*
 * Serves one plain-text page at /metrics over a small subset of HTTP/1.x on libevent, one request
 * per connection. An accepted socket becomes a CConnection in m_mapConnections; its input goes
 * through OnRead to ReadHead, which parses the head line by line and ends in a single Reply,
 * directly or through Refuse. OnWritten then shuts the sending side, and OnEvent frees the
 * connection once the client closes. Nothing is served before Open succeeds, and CloseOverdue has
 * to be called regularly, since it ends slow connections and resumes accepting after a failure.
 */
#include "MetricsListener.h"

#include "ServerLog.h"

#include <cerrno>
#include <cstring>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

// State of one client, kept between callbacks because a request head can arrive in pieces.
// m_mapConnections holds it under its own address, and that raw pointer is the argument of the
// bufferevent callbacks, so the entry must outlive m_pBev: Close frees the bufferevent first and
// erases the entry after.
struct CMetricsListener::CConnection
{
    CMetricsListener* m_pOwner = nullptr;
    bufferevent* m_pBev = nullptr; // owned, with the socket
    std::string m_strPeer;
    int64_t m_nOpenedMs = 0;
    // Includes line ends and skipped blank lines, so it bounds the head as a whole and not a
    // single line.
    std::size_t m_nHeadBytes = 0; // of the request head taken from the input so far
    bool m_bHaveRequestLine = false;
    std::string m_strMethod;
    std::string m_strTarget;
    // The default stands until a request line is accepted, so the refusal of an unreadable one
    // still has a version to answer with.
    std::string m_strVersion = "HTTP/1.1"; // of the reply
    bool m_bBody = false;                  // the request announced a body
    bool m_bReplied = false;               // from then on the input is read and dropped
    bool m_bWritten = false;               // the reply is out and the sending side shut
    bool m_bPeerClosed = false;
};

namespace
{

// Strips blanks and tabs at both ends. In a tab, a blank, "5" and a blank, both searches stop at
// index 2, so substr(2, 1) gives "5". Text of nothing but blanks has to leave early, as npos is no
// valid start.
std::string Trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

CMetricsListener::CMetricsListener(event_base* pBase, std::function<std::string()> fnPage,
                                   std::function<int64_t()> fnNowMs)
    : m_pBase(pBase), m_fnPage(std::move(fnPage)), m_fnNowMs(std::move(fnNowMs))
{
}

CMetricsListener::~CMetricsListener()
{
    // CConnection has no destructor that frees its bufferevent, so it is done by hand;
    // BEV_OPT_CLOSE_ON_FREE closes the socket with it.
    for (auto& entry : m_mapConnections)
        bufferevent_free(entry.second->m_pBev);
    m_mapConnections.clear();
    if (m_pListener != nullptr)
        evconnlistener_free(m_pListener);
}

// On failure returns false with the errno text in pError. The port is read back from the socket,
// so an address with port 0 yields the one the kernel picked; if getsockname fails, m_wPort keeps
// its earlier value and Open still succeeds.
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
        // Without a bufferevent nothing owns fd yet, so it would leak if it were not closed here.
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
    // Taken before the move below empties pConn; the object stays at this address, so the pointer
    // serves as key and callback argument.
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
    if (!self->m_bAcceptErrorLogged)
        ServerLog(ELogLevel::Warning, "metrics: cannot accept a connection (%s); trying again each second",
                  std::strerror(errno));
    self->m_bAcceptErrorLogged = true;
    self->m_bAcceptPaused = true;
    self->UpdateAccepting();
}

// Derives the listener's state from the pause flag and the number of connections, so it has to run
// after either changes. At kMaxConnections further clients wait in the kernel's queue until Close
// makes room.
void CMetricsListener::UpdateAccepting()
{
    if (m_pListener == nullptr)
        return;
    if (m_bAcceptPaused || m_mapConnections.size() >= kMaxConnections)
        evconnlistener_disable(m_pListener);
    else
        evconnlistener_enable(m_pListener);
}

// The age counts from the accept and is not extended by traffic, so a client that sends a byte now
// and then still loses its slot at kDeadlineMs. The overdue ones are collected first because Close
// erases from the map being walked. Clearing m_bAcceptPaused is what ends the pause set by
// OnAcceptError.
void CMetricsListener::CloseOverdue()
{
    const int64_t now = m_fnNowMs();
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

// pConn dangles after this call, so callers must not touch it again.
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
    if (pConn->m_bPeerClosed)
        pConn->m_pOwner->Close(pConn);
}

// Closing is put off in one case: an end of stream between Reply and OnWritten, where freeing the
// bufferevent would cut off the reply. An end of stream before the request is whole or after the
// reply is out, and an error at any time, free the connection at once.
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

// Takes whole lines while the input has them and returns when the next is incomplete. Progress is
// kept in pConn, so the next OnRead goes on from there.
void CMetricsListener::ReadHead(CConnection* pConn)
{
    evbuffer* pIn = bufferevent_get_input(pConn->m_pBev);
    for (;;)
    {
        std::size_t eolLen = 0;
        // A bare LF ends a line as well as CR LF, so eolLen is 1 or 2. With no line end in the
        // input eol.pos is -1, and all of the input counts as the line so far.
        const evbuffer_ptr eol = evbuffer_search_eol(pIn, nullptr, &eolLen, EVBUFFER_EOL_CRLF);
        const std::size_t lineLen =
            eol.pos >= 0 ? static_cast<std::size_t>(eol.pos) : evbuffer_get_length(pIn);
        // Tested before waiting for more, so a line that never ends is refused too. With 8000
        // bytes taken, a line of 190 plus CR LF makes 8192 and passes; one of 191 makes 8193 and
        // gets 431.
        if (pConn->m_nHeadBytes + lineLen + eolLen > kMaxHeadBytes)
        {
            static_assert(kMaxHeadBytes == 8192, "the text below names the limit");
            Refuse(pConn, 431, "Request Header Fields Too Large", "the request head is over 8192 bytes");
            return;
        }
        if (eol.pos < 0)
            return; // the rest of the line is still to come
        std::string line(lineLen, '\0');
        if (lineLen != 0)
            evbuffer_remove(pIn, &line[0], lineLen);
        evbuffer_drain(pIn, eolLen);
        pConn->m_nHeadBytes += lineLen + eolLen;

        if (!pConn->m_bHaveRequestLine)
        {
            if (line.empty())
                continue; // a blank line before the request line is allowed
            const std::size_t sp1 = line.find(' ');
            const std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
            // In "GET /metrics HTTP/1.1" sp1 is 3 and sp2 is 12, which gives the method, the eight
            // characters from 4 as target and the version from 13. Refused are an empty method, a
            // missing second blank, an empty target and a third blank.
            if (sp1 == 0 || sp2 == std::string::npos || sp2 == sp1 + 1 ||
                line.find(' ', sp2 + 1) != std::string::npos)
            {
                Refuse(pConn, 400, "Bad Request", "not an HTTP request line");
                return;
            }
            const std::string version = line.substr(sp2 + 1);
            if (version != "HTTP/1.0" && version != "HTTP/1.1")
            {
                Refuse(pConn, 400, "Bad Request", "only HTTP/1.0 and HTTP/1.1 are served");
                return;
            }
            pConn->m_strMethod = line.substr(0, sp1);
            pConn->m_strTarget = line.substr(sp1 + 1, sp2 - sp1 - 1);
            pConn->m_strVersion = version;
            pConn->m_bHaveRequestLine = true;
            continue;
        }
        if (!line.empty())
        {
            const std::size_t colon = line.find(':');
            // A leading blank or tab would make the line a continuation of the header before it;
            // such folding is not supported.
            if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
            {
                Refuse(pConn, 400, "Bad Request", "a header line without a name");
                return;
            }
            const std::string name = line.substr(0, colon);
            const std::string value = Trim(line.substr(colon + 1));
            // Only the exact text "0" counts as no body. The flag is judged after the method, so a
            // POST with a body gets 405 and not 413.
            if ((strcasecmp(name.c_str(), "Content-Length") == 0 && value != "0") ||
                strcasecmp(name.c_str(), "Transfer-Encoding") == 0)
                pConn->m_bBody = true;
            continue;
        }

        // The head is whole.
        if (pConn->m_strMethod != "GET" && pConn->m_strMethod != "HEAD")
        {
            Refuse(pConn, 405, "Method Not Allowed", "only GET and HEAD are served", "Allow: GET, HEAD\r\n");
            return;
        }
        if (pConn->m_bBody)
        {
            Refuse(pConn, 413, "Content Too Large", "a request body is not taken");
            return;
        }
        // Drops a query, so "/metrics?x=1" is served as well; without a '?' find gives npos and
        // the whole target is kept.
        const std::string path = pConn->m_strTarget.substr(0, pConn->m_strTarget.find('?'));
        if (path != "/metrics")
        {
            Reply(pConn, 404, "Not Found", "only /metrics is served here\n", "text/plain; charset=utf-8");
            return;
        }
        Reply(pConn, 200, "OK", m_fnPage(), "text/plain; version=0.0.4; charset=utf-8");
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
// szExtraHeader is added as it stands, so it has to end in CR LF.
void CMetricsListener::Reply(CConnection* pConn, int nStatus, const char* szReason, const std::string& body,
                             const char* szContentType, const char* szExtraHeader)
{
    std::string head = pConn->m_strVersion + " " + std::to_string(nStatus) + " " + szReason +
                       "\r\nContent-Type: " + szContentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (szExtraHeader != nullptr)
        head += szExtraHeader;
    head += "\r\n";
    evbuffer* pOut = bufferevent_get_output(pConn->m_pBev);
    evbuffer_add(pOut, head.data(), head.size());
    if (pConn->m_strMethod != "HEAD")
        evbuffer_add(pOut, body.data(), body.size());
    pConn->m_bReplied = true;
    evbuffer* pIn = bufferevent_get_input(pConn->m_pBev);
    evbuffer_drain(pIn, evbuffer_get_length(pIn));
}
