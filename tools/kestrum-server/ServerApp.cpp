#include "ServerApp.h"

#include "Fetcher.h"
#include "ResponseFile.h"
#include "ResponseStore.h"
#include "ServerCore.h"
#include "ServerLog.h"
#include "UdpEndpoint.h"
#include "Wire.h"

#include <csignal>
#include <ctime>
#include <random>
#include <sys/random.h>

CServerApp::CServerApp(const CServerOptions& options) : m_options(options) {}

CServerApp::~CServerApp()
{
    // Events and services go before the base that they live on.
    m_pSigTerm.reset();
    m_pSigInt.reset();
    m_pSecondTick.reset();
    m_pFastTick.reset();
    m_pFetcher.reset();
    m_pCore.reset();
    m_pEndpoint.reset();
    m_pFile.reset();
    m_pStore.reset();
    m_pBase.reset();
}

uint32_t CServerApp::SecureRandom()
{
    // Challenges and client ids come from the kernel's generator, so that they
    // cannot be predicted from earlier ones.
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value))
        return value;
    static std::mt19937 fallback(std::random_device{}());
    return static_cast<uint32_t>(fallback());
}

int64_t CServerApp::NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int CServerApp::Run()
{
    m_pBase.reset(event_base_new());
    if (!m_pBase)
    {
        ServerLog("cannot create an event base");
        return 1;
    }
    m_pStore = std::make_unique<CResponseStore>();
    if (!m_options.m_strResponsesFile.empty())
    {
        m_pFile = std::make_unique<CResponseFile>(m_options.m_strResponsesFile);
        std::map<std::string, std::string> entries;
        if (!m_pFile->Poll(&entries))
        {
            ServerLog("cannot start without the responses file %s", m_options.m_strResponsesFile.c_str());
            return 1;
        }
        m_pStore->SetFileResponses(entries);
    }

    CServerConfig config;
    config.m_byAddend = m_options.m_byAddend;
    config.m_wServerId = m_options.m_wServerId;
    config.m_nHeartbeatSec = m_options.m_nHeartbeatSec;
    m_pEndpoint = std::make_unique<CUdpEndpoint>(m_pBase.get(),
                                                 [this](const uint8_t* p, std::size_t n, const CPeer& from)
                                                 { m_pCore->OnDatagram(p, n, from, NowMs()); });
    m_pCore =
        std::make_unique<CServerCore>(config, m_pStore.get(), m_pEndpoint.get(), &CServerApp::SecureRandom);
    std::string error;
    if (!m_pEndpoint->Open(m_options.m_listen, &error))
    {
        ServerLog("cannot listen: %s", error.c_str());
        return 1;
    }
    if (m_options.m_bFetch)
    {
        m_pFetcher =
            std::make_unique<CFetcher>(m_pBase.get(), m_pStore.get(), m_options.m_nRefreshSec,
                                       wire::kMaxDatagram, [this]() { m_pCore->OnResponsesChanged(); });
        m_pCore->SetOnListsChanged([this]() { UpdateFetcher(); });
    }

    m_pFastTick.reset(event_new(m_pBase.get(), -1, EV_PERSIST, &CServerApp::OnFastTick, this));
    m_pSecondTick.reset(event_new(m_pBase.get(), -1, EV_PERSIST, &CServerApp::OnSecondTick, this));
    m_pSigInt.reset(evsignal_new(m_pBase.get(), SIGINT, &CServerApp::OnSignal, this));
    m_pSigTerm.reset(evsignal_new(m_pBase.get(), SIGTERM, &CServerApp::OnSignal, this));
    const timeval fast{0, 100000};
    const timeval second{1, 0};
    if (!m_pFastTick || !m_pSecondTick || !m_pSigInt || !m_pSigTerm ||
        event_add(m_pFastTick.get(), &fast) != 0 || event_add(m_pSecondTick.get(), &second) != 0 ||
        event_add(m_pSigInt.get(), nullptr) != 0 || event_add(m_pSigTerm.get(), nullptr) != 0)
    {
        ServerLog("cannot set up timers and signal handlers");
        return 1;
    }

    ServerLog("listening on %s, server id %u, heartbeat %u s, %zu responses%s",
              AddrText(m_options.m_listen).c_str(), m_options.m_wServerId, m_options.m_nHeartbeatSec,
              m_pStore->Size(), m_options.m_bFetch ? ", fetching from origins" : "");
    event_base_dispatch(m_pBase.get());
    ServerLog("stopped");
    return 0;
}

void CServerApp::OnFastTick(evutil_socket_t, short, void* arg)
{
    static_cast<CServerApp*>(arg)->m_pCore->OnTick(NowMs());
}

void CServerApp::OnSecondTick(evutil_socket_t, short, void* arg)
{
    auto self = static_cast<CServerApp*>(arg);
    self->PollResponses();
    if (self->m_pFetcher)
        self->UpdateFetcher();
}

void CServerApp::OnSignal(evutil_socket_t sig, short, void* arg)
{
    auto self = static_cast<CServerApp*>(arg);
    ServerLog("%s received; stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
    event_base_loopbreak(self->m_pBase.get());
}

void CServerApp::PollResponses()
{
    if (!m_pFile)
        return;
    std::map<std::string, std::string> entries;
    if (!m_pFile->Poll(&entries))
        return;
    const bool changed = m_pStore->SetFileResponses(entries);
    if (m_pFetcher)
        UpdateFetcher(); // URLs now answered by the file leave the fetcher
    if (changed)
        m_pCore->OnResponsesChanged();
}

void CServerApp::UpdateFetcher()
{
    m_pFetcher->Update(m_pCore->ListedUrls(), NowMs());
}
