// The fetcher under a fleet's lease: it fetches a URL only when the lease says
// so, asks again only after one refresh interval, never asks twice while an
// answer is pending, and hands what it fetched to the lease for the others.
// The clock is the test's (the nowMs given to Update); the origin is an evhttp
// server on the same event loop, which runs until a fetch is done.
#include "Fetcher.h"
#include "ResponseStore.h"
#include "common/EventBaseTest.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <gtest/gtest.h>

namespace
{

class CFakeLease : public IFetchLease
{
public:
    void Take(const std::string& url, std::function<void(bool)> fnAnswer) override
    {
        m_vecAsked.push_back(url);
        if (m_bAnswerAtOnce)
            fnAnswer(m_bGrant);
        else
            m_vecWaiting.push_back(std::move(fnAnswer));
    }
    void Fetched(const std::string& url, const std::string& text) override { m_mapShared[url] = text; }

    bool m_bAnswerAtOnce = true;
    bool m_bGrant = true;
    std::vector<std::string> m_vecAsked;
    std::vector<std::function<void(bool)>> m_vecWaiting;
    std::map<std::string, std::string> m_mapShared;
};

class FetcherLeaseTest : public CEventBaseTest
{
protected:
    void SetUp() override
    {
        CEventBaseTest::SetUp();
        m_pHttp = evhttp_new(m_pBase);
        evhttp_bound_socket* pSocket = evhttp_bind_socket_with_handle(m_pHttp, "127.0.0.1", 0);
        ASSERT_NE(nullptr, pSocket);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(evhttp_bound_socket_get_fd(pSocket), reinterpret_cast<sockaddr*>(&addr), &len);
        m_strUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/page";
        evhttp_set_gencb(m_pHttp, &FetcherLeaseTest::OnRequest, this);
        m_pFetcher =
            std::make_unique<CFetcher>(m_pBase, &m_store, kRefreshSec, 48000,
                                       [this](const CResponseChanges& c) { m_nChanges += c.size(); });
        m_pFetcher->SetLease(&m_lease);
    }
    void TearDown() override
    {
        m_pFetcher.reset();
        evhttp_free(m_pHttp);
        CEventBaseTest::TearDown();
    }

    static void OnRequest(evhttp_request* pReq, void* arg)
    {
        auto self = static_cast<FetcherLeaseTest*>(arg);
        ++self->m_nRequests;
        evbuffer* pBody = evbuffer_new();
        evbuffer_add_printf(pBody, "body %d", self->m_nRequests);
        evhttp_send_reply(pReq, 200, "OK", pBody);
        evbuffer_free(pBody);
    }

    // Runs the loop until the store holds want for the URL (or 5 s pass).
    void RunUntilStored(const std::string& want)
    {
        for (int i = 0; i < 500; ++i)
        {
            const CStoredResponse* pFound = m_store.Find(m_strUrl);
            if (pFound != nullptr && pFound->m_strText == want)
                return;
            const timeval tick{0, 10000};
            event_base_loopexit(m_pBase, &tick);
            event_base_dispatch(m_pBase);
        }
        FAIL() << "no '" << want << "' stored";
    }
    // Runs the loop a little, so that a fetch started by mistake would arrive.
    void RunBriefly()
    {
        const timeval tick{0, 200000};
        event_base_loopexit(m_pBase, &tick);
        event_base_dispatch(m_pBase);
    }

    static constexpr uint32_t kRefreshSec = 10;
    evhttp* m_pHttp = nullptr;
    std::string m_strUrl;
    CResponseStore m_store;
    CFakeLease m_lease;
    std::unique_ptr<CFetcher> m_pFetcher;
    int m_nRequests = 0;
    std::size_t m_nChanges = 0; // URLs whose change was published
};

} // namespace

TEST_F(FetcherLeaseTest, FetchesOnlyUnderTheLeaseAndSharesWhatItFetched)
{
    m_pFetcher->Update({m_strUrl}, 1000);
    RunUntilStored("body 1");
    EXPECT_EQ(std::vector<std::string>{m_strUrl}, m_lease.m_vecAsked);
    EXPECT_EQ(1, m_nRequests);
    EXPECT_EQ("body 1", m_lease.m_mapShared[m_strUrl]);

    // Another instance holds the lease at the next refresh: no request, and
    // the next question only one more interval later.
    m_lease.m_bGrant = false;
    m_pFetcher->Update({m_strUrl}, 1000 + kRefreshSec * 1000 - 1);
    EXPECT_EQ(1u, m_lease.m_vecAsked.size());
    m_pFetcher->Update({m_strUrl}, 1000 + kRefreshSec * 1000);
    EXPECT_EQ(2u, m_lease.m_vecAsked.size());
    RunBriefly();
    EXPECT_EQ(1, m_nRequests);
    m_pFetcher->Update({m_strUrl}, 1000 + 2 * kRefreshSec * 1000 - 1);
    EXPECT_EQ(2u, m_lease.m_vecAsked.size());

    m_lease.m_bGrant = true;
    m_pFetcher->Update({m_strUrl}, 1000 + 2 * kRefreshSec * 1000);
    RunUntilStored("body 2");
    EXPECT_EQ(2, m_nRequests);
    EXPECT_EQ("body 2", m_lease.m_mapShared[m_strUrl]);
    EXPECT_EQ(2u, m_nChanges);
}

TEST_F(FetcherLeaseTest, PendingAnswerIsAwaitedOnceAndALateGrantForAnUnlistedURLFetchesNothing)
{
    m_lease.m_bAnswerAtOnce = false;
    m_pFetcher->Update({m_strUrl}, 1000);
    m_pFetcher->Update({m_strUrl}, 1000 + 5 * kRefreshSec * 1000);
    ASSERT_EQ(1u, m_lease.m_vecAsked.size()) << "asked again while the first answer was pending";
    m_lease.m_vecWaiting[0](true);
    RunUntilStored("body 1");

    m_pFetcher->Update({m_strUrl}, 1000 + 6 * kRefreshSec * 1000);
    ASSERT_EQ(2u, m_lease.m_vecAsked.size());
    m_pFetcher->Update({}, 1000 + 6 * kRefreshSec * 1000);
    EXPECT_EQ(nullptr, m_store.Find(m_strUrl));
    m_lease.m_vecWaiting[1](true);
    RunBriefly();
    EXPECT_EQ(1, m_nRequests);
}
