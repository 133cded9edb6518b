// One kept HTTP/1.1 client connection and the blocking GET exchanges made on
// it. It owns its socket: opened on the first exchange, kept while the server
// keeps it, replaced when it was closed or leads to another address. Used by
// one thread at a time (a host thread inside RequestURL); Close may be called
// by another thread only while no exchange runs.
#pragma once

#include "http/HTTPReplyParser.h"
#include "platform/PlatformSocket.h"

#include <string>

// Time-out and retry settings of the exchanges.
struct CHTTPClientSettings
{
    // Longest wait for the connection to be made and for each part of the
    // request or the reply.
    unsigned nTimeoutMs = 30000;
    // Further connection attempts after a failed one, each after a pause that
    // starts at nFirstRetryPauseMs and doubles.
    int nRetries = 5;
    unsigned nFirstRetryPauseMs = 2000;
    // How a pause is taken; tests record the pauses instead.
    void (*pfnPause)(unsigned ms) = nullptr;
};

class CKeptHTTPConnection
{
public:
    explicit CKeptHTTPConnection(const CHTTPClientSettings& settings = CHTTPClientSettings());
    ~CKeptHTTPConnection();

    CKeptHTTPConnection(const CKeptHTTPConnection&) = delete;
    CKeptHTTPConnection& operator=(const CKeptHTTPConnection&) = delete;

    // Blocking GET of url ("http://host[:port][/path][?query]"). *pResult gets
    // the body of a 200 reply, or the empty text in every other case. A 302
    // with "Location" is followed (at most kMaxHTTPRedirects times), a 301 is
    // not.
    void Get(const std::string& url, std::string* pResult);

    // The same for a request target already split from its URL: host (dotted
    // or a name, sent as the "Host" header), port and target ("/path?query").
    void GetTarget(const char* host, unsigned short port, const std::string& target, std::string* pResult);

    // Closes the kept socket, if any.
    void Close();
    bool IsOpen() const { return m_hSocket != platform::kInvalidSocket; }
    // The kept socket (kInvalidSocket when none), for the owner's fork
    // handling: a child closes its copy without touching the parent's.
    platform::SocketHandle Socket() const { return m_hSocket; }
    // Forgets the socket without closing it (a copy that someone else closed).
    void Forget() { m_hSocket = platform::kInvalidSocket; }

private:
    enum Outcome
    {
        kReply,        // a whole reply is in m_parser
        kNoConnection, // every connection attempt failed
        kFailed,       // the exchange broke: time-out, close or a refused reply
    };

    // One request and its reply on the kept socket, opening it first when
    // needed and replaying the request once on a new socket when a reused one
    // turns out closed before any byte of the reply came.
    Outcome Exchange(const char* host, unsigned short port);
    // Opens the socket with the retries of the settings (or once).
    bool Connect(const char* host, unsigned short port, bool withRetries);
    // Sends the request and reads the reply; kFailed leaves the reason in
    // *beforeReply (true when the connection ended before any reply byte).
    Outcome SendAndReceive(bool* beforeReply);
    void Pause(unsigned ms);

    CHTTPClientSettings m_settings;
    platform::SocketHandle m_hSocket; // owned; the kept connection, or kInvalidSocket
    std::string m_strHost;            // where m_hSocket leads
    unsigned short m_nPort;
    bool m_bTrailingBytes;     // bytes came after the last reply
    std::string m_strRequest;  // the request being sent (capacity kept)
    CHTTPReplyParser m_parser; // the reply being read (capacity kept)
};
