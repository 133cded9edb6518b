#include "http/KeptHTTPConnection.h"

#include "http/HTTPClient.h"
#include "http/HTTPUri.h"
#include "platform/PlatformStream.h"
#include "platform/PlatformThread.h"
#include "platform/PlatformThreadCancel.h"
#include "support/DebugLog.h"

#include <cstring>
#include <event2/http.h>
#include <memory>

namespace
{

// Closes the connection when an exchange does not end normally: a time-out,
// a broken or refused reply, an exception, or the thread's cancellation
// while it waits. A reply may then still be on its way, and it must never be
// read as the answer to the next request.
class CCloseUnlessKept
{
public:
    explicit CCloseUnlessKept(CKeptHTTPConnection* connection) : m_pConnection(connection) {}
    ~CCloseUnlessKept()
    {
        if (m_pConnection != nullptr)
            m_pConnection->Close();
    }
    void Keep() { m_pConnection = nullptr; }

private:
    CKeptHTTPConnection* m_pConnection; // not owned
};

} // namespace

CKeptHTTPConnection::CKeptHTTPConnection(const CHTTPClientSettings& settings)
    : m_settings(settings), m_hSocket(platform::kInvalidSocket), m_nPort(0), m_bTrailingBytes(false)
{
}

CKeptHTTPConnection::~CKeptHTTPConnection()
{
    Close();
}

void CKeptHTTPConnection::Close()
{
    if (m_hSocket != platform::kInvalidSocket)
    {
        platform::StreamClose(m_hSocket);
        m_hSocket = platform::kInvalidSocket;
    }
}

void CKeptHTTPConnection::Pause(unsigned ms)
{
    if (m_settings.pfnPause != nullptr)
        m_settings.pfnPause(ms);
    else
    {
        platform::CCancellationWindow cancellable;
        platform::SleepMs(ms);
    }
}

void CKeptHTTPConnection::Get(const std::string& url, std::string* pResult)
{
    if (pResult == nullptr)
        return;
    pResult->clear();
    if (url.empty())
        return;
    DebugLog("In CHTTPClient::RequestURL, sURL=\"%s\"\n", url.c_str());
    HTTPUriPtr uri(evhttp_uri_parse(url.c_str()));
    const char* host = nullptr;
    unsigned short port = 0;
    if (!HTTPHostAndPort(uri.get(), &host, &port))
        return;
    GetTarget(host, port, HTTPRequestTarget(uri.get()), pResult);
}

void CKeptHTTPConnection::GetTarget(const char* host, unsigned short port, const std::string& target,
                                    std::string* pResult)
{
    if (pResult == nullptr)
        return;
    pResult->clear();
    if (host == nullptr || host[0] == '\0')
        return;
    std::string nextHost; // where a 302 leads
    std::string nextTarget;
    const std::string* pTarget = &target;
    for (int redirects = 0;; ++redirects)
    {
        m_strRequest.assign("GET ");
        m_strRequest.append(*pTarget);
        m_strRequest.append(" HTTP/1.1\r\nHost: ");
        m_strRequest.append(host);
        m_strRequest.append("\r\n\r\n");
        switch (Exchange(host, port))
        {
        case kNoConnection:
            // As when every attempt of the one-shot client failed: no status.
            DebugLog("Got HTTP response from server\n");
            return;
        case kFailed:
            DebugLog("HTTP request failed!\n");
            return;
        case kReply:
            break;
        }
        switch (m_parser.Code())
        {
        case 200:
            pResult->assign(m_parser.Body());
            DebugLog("HTTP OK, Result:\n\"%s\"\n", pResult->c_str());
            break;
        case 301:
            DebugLog("%s\n", "The uri moved permanently");
            break;
        case 302:
        {
            if (!m_parser.HasLocation())
                return;
            if (redirects >= kMaxHTTPRedirects)
            {
                DebugLog("HTTP redirect chain longer than %d, giving up\n", kMaxHTTPRedirects);
                break;
            }
            DebugLog("In CHTTPClient::RequestURL, sURL=\"%s\"\n", m_parser.Location().c_str());
            HTTPUriPtr uri(evhttp_uri_parse(m_parser.Location().c_str()));
            const char* next = nullptr;
            if (!HTTPHostAndPort(uri.get(), &next, &port))
                return;
            nextHost = next;
            nextTarget = HTTPRequestTarget(uri.get());
            host = nextHost.c_str();
            pTarget = &nextTarget;
            continue;
        }
        default:
            break;
        }
        DebugLog("Got HTTP response from server\n");
        return;
    }
}

bool CKeptHTTPConnection::Connect(const char* host, unsigned short port, bool withRetries)
{
    Close();
    const int attempts = withRetries ? 1 + (m_settings.nRetries > 0 ? m_settings.nRetries : 0) : 1;
    unsigned pause = m_settings.nFirstRetryPauseMs;
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        if (attempt > 0)
        {
            Pause(pause);
            pause *= 2;
        }
        platform::StreamStatus status;
        {
            platform::CCancellationWindow cancellable;
            m_hSocket = platform::StreamConnect(host, port, m_settings.nTimeoutMs, &status);
        }
        if (m_hSocket != platform::kInvalidSocket)
        {
            m_strHost.assign(host);
            m_nPort = port;
            return true;
        }
    }
    return false;
}

CKeptHTTPConnection::Outcome CKeptHTTPConnection::Exchange(const char* host, unsigned short port)
{
    // A kept socket serves only its own address, and only while nothing is
    // pending on it: a close by the server (its idle time-out, its end) or
    // bytes nobody asked for mean it is not to be used again.
    if (m_hSocket != platform::kInvalidSocket &&
        (m_nPort != port || m_strHost != host || !platform::StreamIsQuiet(m_hSocket)))
        Close();
    bool reused = m_hSocket != platform::kInvalidSocket;
    if (!reused && !Connect(host, port, true))
        return kNoConnection;
    CCloseUnlessKept guard(this);
    bool beforeReply = false;
    Outcome outcome = SendAndReceive(&beforeReply);
    if (outcome == kFailed && reused && beforeReply)
    {
        // The server closed the kept connection as the request went out (its
        // idle time-out can strike at any moment). The request has not been
        // answered: send it once more on a new connection. One attempt only:
        // if nothing listens now, the server has gone and the call fails as
        // a broken exchange does.
        if (!Connect(host, port, false))
            return kFailed;
        outcome = SendAndReceive(&beforeReply);
    }
    if (outcome == kReply && m_parser.KeepAlive() && !m_bTrailingBytes)
        guard.Keep();
    return outcome;
}

CKeptHTTPConnection::Outcome CKeptHTTPConnection::SendAndReceive(bool* beforeReply)
{
    *beforeReply = false;
    m_bTrailingBytes = false;
    m_parser.Reset();
    platform::StreamStatus status;
    {
        platform::CCancellationWindow cancellable;
        status = platform::StreamSendAll(m_hSocket, m_strRequest.data(), m_strRequest.size());
    }
    if (status != platform::kStreamOk)
    {
        *beforeReply = status == platform::kStreamClosed;
        return kFailed;
    }
    char buffer[16384];
    for (;;)
    {
        size_t received = 0;
        {
            // The wait for the reply: a cancelled host thread ends here, and
            // the guard of Exchange closes the connection on its way out.
            platform::CCancellationWindow cancellable;
            status = platform::StreamReceive(m_hSocket, buffer, sizeof(buffer), &received);
        }
        if (status == platform::kStreamClosed)
        {
            *beforeReply = !m_parser.Started();
            if (m_parser.FeedEnd() == CHTTPReplyParser::kComplete)
                return kReply;
            if (!*beforeReply)
                DebugLog("HTTP reply refused: %s\n", m_parser.Problem());
            return kFailed;
        }
        if (status != platform::kStreamOk)
            return kFailed;
        size_t consumed = 0;
        CHTTPReplyParser::Outcome parsed = m_parser.Feed(buffer, received, &consumed);
        if (parsed == CHTTPReplyParser::kBad)
        {
            DebugLog("HTTP reply refused: %s\n", m_parser.Problem());
            return kFailed;
        }
        if (parsed == CHTTPReplyParser::kComplete)
        {
            // Bytes after the reply were never asked for: the reply is used,
            // the connection is not (the guard closes it).
            m_bTrailingBytes = consumed < received;
            return kReply;
        }
    }
}
