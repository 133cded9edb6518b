// The local HTTP client. CHTTPClient starts GET requests on an event base it
// does not own; CHTTPRequest owns the connection of one request and receives
// its outcome; COneshotHTTPReq ends its base's loop when the outcome is known.
// Each of these is used by the one thread that runs their base; HTTPGetOnce
// makes its own base and may run on any number of threads at once.
#pragma once

#include <string>

struct event_base;
struct evhttp_connection;
struct evhttp_request;
class CHTTPClient;

class CHTTPRequest
{
public:
    CHTTPRequest();
    // Not virtual: requests are destroyed through their concrete class.
    ~CHTTPRequest();

    CHTTPRequest(const CHTTPRequest&) = delete;
    CHTTPRequest& operator=(const CHTTPRequest&) = delete;

    // Called once the request has ended (reply received or failure reported).
    virtual void OnDone() {}

    // Frees the connection (and with it any request still queued on it).
    void Reset();

    const std::string& GetResult() const { return m_strResult; }
    int GetState() const { return m_nState; }
    // Whether a request is under way (sent and not yet completed by libevent).
    bool IsPending() const { return m_pRequest != nullptr; }

private:
    friend class CHTTPClient;
    friend void OnHTTPResponse(evhttp_request* req, void* arg);

    evhttp_connection* m_pConnection; // owned; the connection of the current request, or null
    evhttp_request* m_pRequest;       // the current request, or null; freed by libevent after completion
    std::string m_strResult;          // the body of a 200 reply; empty otherwise
    CHTTPClient* m_pClient;           // not owned; the client that made the request, to follow a redirect
    int m_nState;                     // 0 idle or failed, 1 request sent, 2 reply received
    int m_nRedirects;                 // 302 replies followed for this exchange
};

// A request whose completion ends the loop of its private event base.
class COneshotHTTPReq : public CHTTPRequest
{
public:
    explicit COneshotHTTPReq(event_base* base) : m_pBase(base) {}

    void OnDone() override;

private:
    event_base* m_pBase; // not owned; the base whose loop runs this one exchange
};

class CHTTPClient
{
public:
    explicit CHTTPClient(event_base* base);

    // Starts a GET for sURL; the outcome arrives during the loop through pReq.
    void RequestURL(std::string sURL, CHTTPRequest* pReq);

    // For the connections of later requests: libevent's time-out of each
    // connect, read and write (default 30 s) and how often a failed
    // connection is tried again (default 5).
    void SetTimeout(long milliseconds, int retries);

private:
    event_base* m_pBase; // not owned
    long m_nTimeoutMs;
    int m_nRetries;
};

// The completion callback of every request that CHTTPClient makes; arg is the
// CHTTPRequest.
void OnHTTPResponse(evhttp_request* req, void* arg);

// Blocking: one GET on a private event base. *pResult gets the body of a 200
// reply, or the empty text in every other case. Within a deferral of thread
// cancellation (platform/PlatformThreadCancel.h) the wait accepts it.
void HTTPGetOnce(const std::string& url, std::string* pResult);

// Blocking, as HTTPGetOnce, but one attempt (no retries) with at most
// timeoutMs for the whole exchange, redirects included. False when that time
// ran out (*pResult is then empty); true when the exchange ended in time,
// whatever its outcome.
bool HTTPGetOnceWithin(const std::string& url, long timeoutMs, std::string* pResult);

// The most 302 replies one exchange follows; a longer chain ends it empty.
const int kMaxHTTPRedirects = 20;
