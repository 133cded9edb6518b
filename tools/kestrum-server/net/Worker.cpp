/*
 * Runs one event loop on a thread of its own and ties a socket, a protocol core, an inbox and two
 * timers to it. Datagrams, posted response changes and both timers call into the core and then
 * reach AfterWork, which arms the pace timer if pushes are held back and flushes the socket. Open
 * must succeed before anything else is called. The core has no lock here, so SetOnListedChanged
 * and Preload, which call it directly, belong between Open and Start.
 */
#include "Worker.h"

#include "ServerLog.h"

#include <ctime>
#include <random>
#include <sys/random.h>

namespace
{

// Pushes go out in slices this far apart while the budget holds them back.
const timeval kPaceSlice{0, 2000};
const timeval kTick{0, 100000};

} // namespace

uint32_t CRandomPool::Next()
{
    if (m_nNext >= sizeof m_arrValues / sizeof m_arrValues[0])
    {
        // Challenges and client ids come from the kernel's generator, so that
        // they cannot be predicted from earlier ones.
        if (getrandom(m_arrValues, sizeof m_arrValues, 0) != static_cast<ssize_t>(sizeof m_arrValues))
        {
            static thread_local std::mt19937 fallback(std::random_device{}());
            for (uint32_t& v : m_arrValues)
                v = static_cast<uint32_t>(fallback());
        }
        m_nNext = 0;
    }
    return m_arrValues[m_nNext++];
}

int64_t CWorker::NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345,678,901 ns give 12345. The monotonic clock keeps intervals right when the wall
    // clock is changed.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

CWorker::CWorker(unsigned nIndex, const CServerConfig& config) : m_nIndex(nIndex), m_config(config) {}

CWorker::~CWorker()
{
    // The thread must have ended before the objects that it uses are destroyed.
    Stop();
    // Events and services go before the base that they live on.
    m_pPace.reset();
    m_pTick.reset();
    m_pInbox.reset();
    m_pCore.reset();
    m_pEndpoint.reset();
    m_pBase.reset();
}

bool CWorker::Open(const sockaddr_in& addr, bool bReusePort, int nReceiveBuffer, std::string* pError)
{
    m_pBase.reset(event_base_new());
    if (!m_pBase)
    {
        *pError = "cannot create an event base";
        return false;
    }
    // The lambda given to the core shares ownership, which keeps the pool alive after Open
    // returns.
    auto pool = std::make_shared<CRandomPool>();
    m_pEndpoint = std::make_unique<CUdpEndpoint>(
        m_pBase.get(),
        [this](const uint8_t* p, std::size_t n, const CPeer& from)
        { m_pCore->OnDatagram(p, n, from, NowMs()); },
        [this]() { AfterWork(); });
    m_pCore = std::make_unique<CServerCore>(m_config, m_pEndpoint.get(), [pool]() { return pool->Next(); });
    m_pInbox = std::make_unique<CLoopInbox>();
    if (!m_pInbox->Open(m_pBase.get()))
    {
        *pError = "cannot create the worker's inbox";
        return false;
    }
    m_pTick.reset(event_new(m_pBase.get(), -1, EV_PERSIST, &CWorker::OnTick, this));
    // One-shot and not yet added: AfterWork arms it when there is work to pace.
    m_pPace.reset(event_new(m_pBase.get(), -1, 0, &CWorker::OnPace, this));
    if (!m_pTick || !m_pPace || event_add(m_pTick.get(), &kTick) != 0)
    {
        *pError = "cannot set up the worker's timers";
        return false;
    }
    // Last, because the socket's callbacks use the core and the pace timer made above.
    return m_pEndpoint->Open(addr, bReusePort, nReceiveBuffer, pError);
}

void CWorker::SetOnListedChanged(std::function<void(const std::string& url, bool listed)> fn)
{
    m_pCore->SetOnListedChanged(std::move(fn));
}

void CWorker::Preload(const CResponseChanges& all)
{
    m_pCore->OnResponsesChanged(all, NowMs());
}

void CWorker::Start()
{
    m_thread = std::thread([this]() { event_base_dispatch(m_pBase.get()); });
}

void CWorker::Stop()
{
    if (!m_thread.joinable())
        return;
    event_base* pBase = m_pBase.get();
    // Posted rather than called here, so the break happens inside the running loop, after the work
    // posted earlier. A break requested before the dispatch began would be forgotten when it
    // starts.
    m_pInbox->Post([pBase]() { event_base_loopbreak(pBase); });
    m_thread.join();
    // With the thread joined, this thread alone uses the endpoint and can send what is still
    // queued.
    m_pEndpoint->Flush();
}

void CWorker::PostResponses(std::shared_ptr<const CResponseChanges> pChanges)
{
    // The captured pointer keeps the changes alive until the loop has run this.
    m_pInbox->Post(
        [this, pChanges]()
        {
            m_pCore->OnResponsesChanged(*pChanges, NowMs());
            AfterWork();
        });
}

void CWorker::OnTick(evutil_socket_t, short, void* arg)
{
    auto self = static_cast<CWorker*>(arg);
    self->m_pCore->OnTick(NowMs());
    self->AfterWork();
}

void CWorker::OnPace(evutil_socket_t, short, void* arg)
{
    auto self = static_cast<CWorker*>(arg);
    // The one-shot timer has fired and is no longer pending, so AfterWork must be free to arm it
    // again.
    self->m_bPaceArmed = false;
    self->m_pCore->Pace(NowMs());
    self->AfterWork();
}

void CWorker::AfterWork()
{
    // Adding a pending timer again would restart its 2 ms, and steady traffic could then put
    // pacing off endlessly. If the add fails, the flag stays false and the next call retries.
    if (!m_bPaceArmed && m_pCore->HasPaceWork(NowMs()))
        m_bPaceArmed = event_add(m_pPace.get(), &kPaceSlice) == 0;
    m_pEndpoint->Flush();
}
