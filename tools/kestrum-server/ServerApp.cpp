/*
 * Runs the main loop that feeds responses to the worker threads and collects the URLs their
 * clients list. Changes to the store go through Publish() to each worker; in the other direction
 * workers post to the inbox, OnListedChanged() counts, and UpdateListed() tells Redis and the
 * fetcher which URLs are wanted. Run() fills the store before it opens sockets, preloads the
 * workers before their threads start, and then stays in the loop until a signal. The list counts
 * are touched on the main thread only, which is why they have no lock.
 */
#include "ServerApp.h"

#include "Fetcher.h"
#include "LoopInbox.h"
#include "Metrics.h"
#include "MetricsListener.h"
#include "RedisResponseSource.h"
#include "ResponseSource.h"
#include "ResponseStore.h"
#include "ServerLog.h"
#include "Wire.h"
#include "Worker.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

// Defined here so that ServerApp.h, which only names it, needs no metrics types. It keeps the sums
// behind the last minute line for use in the next one.
struct CServerApp::CMinuteTotals
{
    CCountsTotal m_totals;
};

CServerApp::CServerApp(const CServerOptions& options) : m_options(options) {}

// Stop() is called a second time here after a normal Run(), and also for workers that never
// started because Run() failed early.
CServerApp::~CServerApp()
{
    // The workers' threads end before anything they were given goes.
    for (auto& worker : m_vecWorkers)
        worker->Stop();
    m_vecWorkers.clear();
    m_pMetrics.reset();
    m_pSigTerm.reset();
    m_pSigInt.reset();
    m_pListedKick.reset();
    m_pMinuteTick.reset();
    m_pSecondTick.reset();
    m_pRedis.reset(); // before the fetcher, whose lease answers it holds
    m_pFetcher.reset();
    m_pFile.reset();
    m_pStore.reset();
    m_pInbox.reset();
    m_pBase.reset();
    ServerLogFlush();
}

// Opens the sockets of all workers without starting a thread. The fetcher has to exist by now if
// there is to be one, since its presence decides whether workers report their lists. After a
// failure the workers opened so far stay in m_vecWorkers until the destructor.
bool CServerApp::OpenWorkers(std::string* pError)
{
    unsigned count = m_options.m_nWorkers;
    // hardware_concurrency() may return 0 when the number is unknown. The maximum keeps at least
    // one worker, which Run() relies on when it reads m_vecWorkers[0].
    if (count == 0)
        count = std::max(1u, std::thread::hardware_concurrency());
    const bool share = count > 1;
    if (share)
    {
        // The sockets share the port (SO_REUSEPORT), which would also let another
        // server of the same user join them silently: a first bind without
        // sharing makes a port already in use fail as it does for one socket.
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool bound = probe >= 0 && bind(probe, reinterpret_cast<const sockaddr*>(&m_options.m_listen),
                                              sizeof m_options.m_listen) == 0;
        // Saved before close(), which may overwrite errno.
        const int err = errno;
        // The probe has to be gone before the workers bind: it does not share the port, so their
        // binds would fail beside it.
        if (probe >= 0)
            close(probe);
        if (!bound)
        {
            *pError = "bind " + AddrText(m_options.m_listen) + ": " + std::strerror(err);
            return false;
        }
    }
    CServerConfig config;
    config.m_byAddend = m_options.m_byAddend;
    config.m_wServerId = m_options.m_wServerId;
    config.m_nHeartbeatSec = m_options.m_nHeartbeatSec;
    for (unsigned i = 0; i < count; ++i)
    {
        auto worker = std::make_unique<CWorker>(i, config);
        if (!worker->Open(m_options.m_listen, share, m_options.m_nReceiveBuffer, pError))
            return false;
        // The callback only posts: the URL is copied into the task, and m_mapListed is changed on
        // the main loop alone. Without a fetcher UpdateListed() would do nothing, so the lists are
        // not reported at all.
        if (m_pFetcher)
            worker->SetOnListedChanged(
                [this](const std::string& url, bool listed)
                { m_pInbox->Post([this, url, listed]() { OnListedChanged(url, listed); }); });
        m_vecWorkers.push_back(std::move(worker));
    }
    return true;
}

bool CServerApp::OpenMetrics()
{
    m_pMetrics = std::make_unique<CMetricsListener>(
        m_pBase.get(), [this]() { return MetricsPage(); }, &CWorker::NowMs);
    std::string error;
    if (!m_pMetrics->Open(m_options.m_metricsListen, &error))
    {
        ServerLog(ELogLevel::Error, "cannot serve metrics on %s: %s",
                  AddrText(m_options.m_metricsListen).c_str(), error.c_str());
        return false;
    }
    return true;
}

// The order of the steps matters. The sources load while there are no workers, so a Publish() at
// that point does nothing; the fetcher comes before OpenWorkers(), which looks for it; the kick
// event exists before the threads whose reports activate it. Each early return leaves the clean-up
// to the destructor.
int CServerApp::Run()
{
    SetLogLevel(m_options.m_logLevel);
    m_pBase.reset(event_base_new());
    m_pInbox = std::make_unique<CLoopInbox>();
    if (!m_pBase || !m_pInbox->Open(m_pBase.get()))
    {
        ServerLog(ELogLevel::Error, "cannot create an event base");
        return 1;
    }
    m_pStore = std::make_unique<CResponseStore>();
    if (!m_options.m_strRedis.empty())
    {
        // The fleet's responses; a responses file then goes to Redis
        // (RedisResponseSource.h). As with the file alone, what the writer's
        // file holds is in the store before any worker exists.
        CRedisResponseSource::CConfig redis;
        std::string unused; // checked with the options
        ParseRedisAddress(m_options.m_strRedis, &redis.m_address, &unused);
        redis.m_strPassword = m_options.m_strRedisPassword;
        redis.m_strResponsesFile = m_options.m_strResponsesFile;
        redis.m_bFetch = m_options.m_bFetch;
        redis.m_nRefreshSec = m_options.m_nRefreshSec;
        redis.m_nMaxValue = wire::kMaxDatagram;
        m_pRedis = std::make_unique<CRedisResponseSource>(m_pBase.get(), m_pStore.get(), redis,
                                                          [this](const CResponseChanges& c) { Publish(c); });
        if (!m_pRedis->Start(CWorker::NowMs()))
        {
            ServerLog(ELogLevel::Error, "cannot start without the responses file %s",
                      m_options.m_strResponsesFile.c_str());
            return 1;
        }
    }
    else if (!m_options.m_strResponsesFile.empty())
    {
        // The first read fills the store before any worker exists; later reads
        // are published to the workers.
        m_pFile = std::make_unique<CFileSource>(m_options.m_strResponsesFile, m_pStore.get(),
                                                [this](const CResponseChanges& c) { Publish(c); });
        if (!m_pFile->Load())
        {
            ServerLog(ELogLevel::Error, "cannot start without the responses file %s",
                      m_options.m_strResponsesFile.c_str());
            return 1;
        }
    }
    if (m_options.m_bFetch)
    {
        m_pFetcher =
            std::make_unique<CFetcher>(m_pBase.get(), m_pStore.get(), m_options.m_nRefreshSec,
                                       wire::kMaxDatagram, [this](const CResponseChanges& c) { Publish(c); });
        if (m_pRedis)
            m_pFetcher->SetLease(m_pRedis.get());
    }

    std::string error;
    if (!OpenWorkers(&error))
    {
        ServerLog(ELogLevel::Error, "cannot listen: %s", error.c_str());
        return 1;
    }
    if (m_options.m_bMetrics && !OpenMetrics())
        return 1;

    m_pSecondTick.reset(event_new(m_pBase.get(), -1, EV_PERSIST, &CServerApp::OnSecondTick, this));
    m_pMinuteTick.reset(event_new(m_pBase.get(), -1, EV_PERSIST, &CServerApp::OnMinuteTick, this));
    // Without EV_PERSIST and without event_add(): this event has neither a descriptor nor a
    // timeout and runs just when OnListedChanged() activates it.
    m_pListedKick.reset(event_new(m_pBase.get(), -1, 0, &CServerApp::OnListedKick, this));
    // libevent delivers these signals as ordinary callbacks of the loop, so OnSignal() is free to
    // log and to use the app's members.
    m_pSigInt.reset(evsignal_new(m_pBase.get(), SIGINT, &CServerApp::OnSignal, this));
    m_pSigTerm.reset(evsignal_new(m_pBase.get(), SIGTERM, &CServerApp::OnSignal, this));
    const timeval second{1, 0};
    const timeval minute{60, 0};
    if (!m_pSecondTick || !m_pMinuteTick || !m_pListedKick || !m_pSigInt || !m_pSigTerm ||
        event_add(m_pSecondTick.get(), &second) != 0 || event_add(m_pMinuteTick.get(), &minute) != 0 ||
        event_add(m_pSigInt.get(), nullptr) != 0 || event_add(m_pSigTerm.get(), nullptr) != 0)
    {
        ServerLog(ELogLevel::Error, "cannot set up timers and signal handlers");
        return 1;
    }

    // The snapshot holds what was loaded before the workers existed, which Publish() skipped.
    // Their threads are not running yet, so it can be handed over directly instead of through
    // their inboxes.
    const CResponseChanges all = m_pStore->All();
    for (auto& worker : m_vecWorkers)
        worker->Preload(all);
    // Worker 0 stands for all, as they open their sockets with the same options. With 1000000
    // bytes asked for and 425984 reported, the test is 425984 < 2000000 and the warning names
    // 212992.
    const uint64_t buffer = m_vecWorkers[0]->EndpointCounters().m_nReceiveBuffer.Get();
    // The kernel reports twice the size asked for (its own bookkeeping included).
    if (buffer < 2 * uint64_t(m_options.m_nReceiveBuffer))
        ServerLog(
            ELogLevel::Warning,
            "the receive buffer of each socket is %llu bytes, less than the %d asked for: the system allows "
            "no more (raise net.core.rmem_max, or run with CAP_NET_ADMIN)",
            static_cast<unsigned long long>(buffer / 2), m_options.m_nReceiveBuffer);
    // Has to exist before the loop runs, because LogMinute() uses it without a check.
    m_pLastMinute = std::make_unique<CMinuteTotals>();
    for (auto& worker : m_vecWorkers)
        worker->Start();

    ServerLog(ELogLevel::Info,
              "listening on %s, server id %u, heartbeat %u s, %zu responses%s, %zu workers, receive buffer "
              "%llu bytes per socket%s",
              AddrText(m_options.m_listen).c_str(), m_options.m_wServerId, m_options.m_nHeartbeatSec,
              m_pStore->Size(), m_options.m_bFetch ? ", fetching from origins" : "", m_vecWorkers.size(),
              static_cast<unsigned long long>(buffer / 2),
              m_vecWorkers[0]->BufferForced() ? " (set past the system limit)" : "");
    if (m_pMetrics)
        ServerLog(ELogLevel::Info, "metrics on http://%s/metrics",
                  AddrText(m_options.m_metricsListen).c_str());
    ServerLogFlush();
    // Returns once OnSignal() breaks the loop. The workers are stopped before the last line is
    // logged, so that line comes after their work has ended.
    event_base_dispatch(m_pBase.get());
    for (auto& worker : m_vecWorkers)
        worker->Stop();
    ServerLog(ELogLevel::Info, "stopped");
    ServerLogFlush();
    return 0;
}

// Hands one list of changes to each worker. During the first load there are no workers and the
// list is dropped, which loses nothing, as Preload() later passes on the whole store.
void CServerApp::Publish(const CResponseChanges& changes)
{
    if (changes.empty() || m_vecWorkers.empty())
        return;
    // One constant copy serves all the threads. It lives until the last holder lets go of it, and
    // no worker may write to it.
    auto shared = std::make_shared<const CResponseChanges>(changes);
    for (auto& worker : m_vecWorkers)
        worker->PostResponses(shared);
}

// Counts the workers that list a URL, so that the sources are updated only on the first arrival
// and the last departure. Two workers listing a URL take the count to 1 and then 2, and only the 1
// is a change; as they leave it goes to 1 and then 0, where the entry is erased. A worker has to
// report a URL alternately as listed and not listed, or the count drifts.
void CServerApp::OnListedChanged(const std::string& url, bool listed)
{
    bool changed = false;
    if (listed)
    {
        changed = ++m_mapListed[url] == 1;
    }
    else
    {
        // A departure for an unknown URL is ignored, which also keeps the unsigned count from
        // wrapping below 0.
        auto it = m_mapListed.find(url);
        if (it != m_mapListed.end() && --it->second == 0)
        {
            m_mapListed.erase(it);
            changed = true;
        }
    }
    // Many changes in a row make one update of the sources.
    if (changed)
        event_active(m_pListedKick.get(), EV_TIMEOUT, 0);
}

std::set<std::string> CServerApp::Listed() const
{
    // The map is sorted in the same order as the set, so the hint at the end makes each insertion
    // cheap.
    std::set<std::string> urls;
    for (const auto& entry : m_mapListed)
        urls.insert(urls.end(), entry.first);
    return urls;
}

// Gives both sources the same list and the same time. It runs soon after a change through the kick
// and again every second, so the sources have to accept a list that has not changed.
void CServerApp::UpdateListed(int64_t nowMs)
{
    if (!m_pFetcher)
        return;
    const std::set<std::string> listed = Listed();
    // The fleet's shared fetches first: a URL that another instance fetched
    // is read from Redis while this fetcher asks for its lease.
    if (m_pRedis)
        m_pRedis->SetListed(listed, nowMs);
    m_pFetcher->SetListed(listed, nowMs);
}

void CServerApp::OnListedKick(evutil_socket_t, short, void* arg)
{
    static_cast<CServerApp*>(arg)->UpdateListed(CWorker::NowMs());
    ServerLogFlush();
}

void CServerApp::OnSecondTick(evutil_socket_t, short, void* arg)
{
    auto self = static_cast<CServerApp*>(arg);
    // One reading of the clock serves both polls and the list update, so they agree on what is
    // due.
    const int64_t now = CWorker::NowMs();
    if (self->m_pFile)
        self->m_pFile->Poll(now);
    if (self->m_pRedis)
        self->m_pRedis->Poll(now);
    // Also after a new file: URLs it now answers leave the fetcher.
    self->UpdateListed(now);
    if (self->m_pMetrics)
        self->m_pMetrics->CloseOverdue();
    ServerLogFlush();
}

void CServerApp::OnMinuteTick(evutil_socket_t, short, void* arg)
{
    static_cast<CServerApp*>(arg)->LogMinute();
}

void CServerApp::LogMinute()
{
    // Holds pointers, not copies: the counters stay with the workers, whose threads go on counting
    // meanwhile.
    std::vector<CWorkerCounters> counters;
    for (auto& worker : m_vecWorkers)
        counters.push_back({&worker->CoreCounters(), &worker->EndpointCounters()});
    // Summed once and used both for the line and as the next starting point, so what is counted in
    // between falls into the next minute instead of getting lost.
    const CCountsTotal now = SumCounts(counters);
    std::string line = MinuteLine(now, m_pLastMinute->m_totals);
    if (m_pRedis)
        line += "; " + RedisMinuteText(m_pRedis->Counters());
    ServerLog(ELogLevel::Info, "%s", line.c_str());
    // Replaced only after the line is made, since MinuteLine() needs the old sums.
    m_pLastMinute->m_totals = now;
    ServerLogFlush();
}

// Breaks the loop instead of ending the process, so that Run() can stop the workers and return 0.
// Just the two signals registered in Run() arrive here, so one that is not SIGINT is SIGTERM.
void CServerApp::OnSignal(evutil_socket_t sig, short, void* arg)
{
    auto self = static_cast<CServerApp*>(arg);
    ServerLog(ELogLevel::Info, "%s received; stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
    event_base_loopbreak(self->m_pBase.get());
}

// Works from the running totals and stores nothing, so requests for the page do not disturb the
// comparison that LogMinute() makes.
std::string CServerApp::MetricsPage() const
{
    std::vector<CWorkerCounters> counters;
    for (auto& worker : m_vecWorkers)
        counters.push_back({&worker->CoreCounters(), &worker->EndpointCounters()});
    std::string text = MetricsText(counters);
    if (m_pRedis)
        text += RedisMetricsText(m_pRedis->Counters());
    return text;
}
