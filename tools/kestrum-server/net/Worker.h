// One worker of the server: a thread with its own event base, its own socket on
// the shared listen address (SO_REUSEPORT) and its own protocol core with the
// sessions of the clients that the kernel steers to that socket. Other threads
// reach it only through Post (its inbox) and its counters. Owned by the server
// application, which builds it, starts its thread and stops it.
#pragma once

#include "LoopInbox.h"
#include "ServerCore.h"
#include "UdpEndpoint.h"

#include <event2/event.h>
#include <memory>
#include <string>
#include <thread>

class CWorker
{
public:
    CWorker(unsigned nIndex, const CServerConfig& config);
    ~CWorker();
    CWorker(const CWorker&) = delete;
    CWorker& operator=(const CWorker&) = delete;

    // Builds the loop and binds the socket; on the calling thread, before Start.
    bool Open(const sockaddr_in& addr, bool bReusePort, int nReceiveBuffer, std::string* pError);

    // fn runs on this worker's thread when a URL becomes listed or unlisted by
    // its clients. Set before Start.
    void SetOnListedChanged(std::function<void(const std::string& url, bool listed)> fn);

    // Hands the core its first responses; before Start.
    void Preload(const CResponseChanges& all);

    void Start();
    // Ends the loop and joins the thread.
    void Stop();

    // Any thread: the worker applies the changes on its own thread.
    void PostResponses(std::shared_ptr<const CResponseChanges> pChanges);

    unsigned Index() const { return m_nIndex; }
    const CCoreCounters& CoreCounters() const { return m_pCore->Counters(); }
    const CEndpointCounters& EndpointCounters() const { return m_pEndpoint->Counters(); }
    bool BufferForced() const { return m_pEndpoint->BufferForced(); }

    static int64_t NowMs();

private:
    struct CEventDeleter
    {
        void operator()(event* p) const { event_free(p); }
    };
    struct CBaseDeleter
    {
        void operator()(event_base* p) const { event_base_free(p); }
    };

    static void OnTick(evutil_socket_t, short, void* arg);
    static void OnPace(evutil_socket_t, short, void* arg);
    // After any work: sends what it produced and arms the pace timer if the core
    // has more to send.
    void AfterWork();

    unsigned m_nIndex;
    CServerConfig m_config;
    std::unique_ptr<event_base, CBaseDeleter> m_pBase;
    std::unique_ptr<CUdpEndpoint> m_pEndpoint;
    std::unique_ptr<CServerCore> m_pCore;
    std::unique_ptr<CLoopInbox> m_pInbox;
    std::unique_ptr<event, CEventDeleter> m_pTick;
    std::unique_ptr<event, CEventDeleter> m_pPace;
    bool m_bPaceArmed = false;
    std::thread m_thread;
};

// Random numbers from the kernel's generator, drawn in blocks so that a
// challenge or a client id costs no system call. One per worker; not shared.
class CRandomPool
{
public:
    uint32_t Next();

private:
    uint32_t m_arrValues[1024] = {};
    std::size_t m_nNext = 1024;
};
