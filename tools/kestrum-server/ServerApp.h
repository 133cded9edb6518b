// The kestrum-server program: owns the event base, the UDP endpoint, the
// protocol core, the response store, the response file, the fetcher, the timers
// and the signal handlers. Run() runs the loop on the calling thread.
#pragma once

#include "ServerOptions.h"

#include <event2/event.h>
#include <memory>

class CFetcher;
class CResponseFile;
class CResponseStore;
class CServerCore;
class CUdpEndpoint;

class CServerApp
{
public:
    explicit CServerApp(const CServerOptions& options);
    ~CServerApp();
    CServerApp(const CServerApp&) = delete;
    CServerApp& operator=(const CServerApp&) = delete;

    // Runs until SIGINT or SIGTERM. Returns the process exit code: 0 after a
    // signal, 1 when the server could not start.
    int Run();

private:
    struct CEventDeleter
    {
        void operator()(event* p) const { event_free(p); }
    };
    struct CBaseDeleter
    {
        void operator()(event_base* p) const { event_base_free(p); }
    };
    using EventPtr = std::unique_ptr<event, CEventDeleter>;

    static int64_t NowMs();
    static uint32_t SecureRandom();
    static void OnFastTick(evutil_socket_t, short, void* arg);
    static void OnSecondTick(evutil_socket_t, short, void* arg);
    static void OnSignal(evutil_socket_t sig, short, void* arg);
    void PollResponses();
    void UpdateFetcher();

    CServerOptions m_options;
    // Declared so that destruction runs in the reverse order of use: events and
    // services first, the base last.
    std::unique_ptr<event_base, CBaseDeleter> m_pBase;
    std::unique_ptr<CResponseStore> m_pStore;
    std::unique_ptr<CResponseFile> m_pFile;
    std::unique_ptr<CUdpEndpoint> m_pEndpoint;
    std::unique_ptr<CServerCore> m_pCore;
    std::unique_ptr<CFetcher> m_pFetcher;
    EventPtr m_pFastTick;
    EventPtr m_pSecondTick;
    EventPtr m_pSigInt;
    EventPtr m_pSigTerm;
};
