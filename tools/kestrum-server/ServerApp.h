// The kestrum-server program. The main thread owns the event base of the
// response sources (the response file, the fetcher, a fleet's Redis and its
// connections), the response store, the signal handlers, the minute's log line
// and the /metrics listener; each worker (Worker.h) owns a thread with the
// sockets' traffic and the sessions. Response changes go from the main thread
// to every worker's inbox; the URLs the workers' clients list come back through
// the main thread's inbox. Run() runs the main loop on the calling thread.
#pragma once

#include "ServerOptions.h"

#include <cstdint>
#include <event2/event.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CFetcher;
class CFileSource;
class CLoopInbox;
class CMetricsListener;
class CRedisResponseSource;
class CResponseStore;
class CWorker;
struct CResponseChange;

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

    bool OpenWorkers(std::string* pError);
    bool OpenMetrics();
    void Publish(const std::vector<CResponseChange>& changes);
    void OnListedChanged(const std::string& url, bool listed);
    std::set<std::string> Listed() const;
    // Hands the URLs listed now to the sources that want them.
    void UpdateListed(int64_t nowMs);
    void LogMinute();
    static void OnSecondTick(evutil_socket_t, short, void* arg);
    static void OnMinuteTick(evutil_socket_t, short, void* arg);
    static void OnListedKick(evutil_socket_t, short, void* arg);
    static void OnSignal(evutil_socket_t sig, short, void* arg);
    std::string MetricsPage() const;

    CServerOptions m_options;
    // Declared so that destruction runs in the reverse order of use: the
    // workers first, then events and services, the base last.
    std::unique_ptr<event_base, CBaseDeleter> m_pBase;
    std::unique_ptr<CLoopInbox> m_pInbox;
    std::unique_ptr<CResponseStore> m_pStore;
    std::unique_ptr<CFileSource> m_pFile;
    std::unique_ptr<CFetcher> m_pFetcher;
    std::unique_ptr<CRedisResponseSource> m_pRedis; // a fleet's responses, with --redis
    std::unique_ptr<CMetricsListener> m_pMetrics;
    EventPtr m_pSecondTick;
    EventPtr m_pMinuteTick;
    EventPtr m_pListedKick;
    EventPtr m_pSigInt;
    EventPtr m_pSigTerm;
    std::vector<std::unique_ptr<CWorker>> m_vecWorkers;
    std::map<std::string, unsigned> m_mapListed; // URL -> how many workers' clients list it
    struct CMinuteTotals;
    std::unique_ptr<CMinuteTotals> m_pLastMinute;
};
