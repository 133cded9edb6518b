// One worker of the server run in this process on its own thread, and a client
// played with a plain UDP socket and bytes written here. The worker's pace
// timer is its own libevent timer on the real clock, so these tests wait for
// real time: tens of milliseconds.
#include "Worker.h"

#include "ServerProcess.h"

#include <gtest/gtest.h>
#include <map>

using namespace servertest;

namespace
{

const uint8_t kAddend = 0x21;
const uint16_t kServerId = 9;

// A worker on a free loopback port with the given budget, holding responses.
class CRunningWorker
{
public:
    CRunningWorker(uint32_t rate, uint32_t burst, const std::map<std::string, std::string>& responses)
    {
        CServerConfig config;
        config.m_byAddend = kAddend;
        config.m_wServerId = kServerId;
        config.m_nHeartbeatSec = 60;
        config.m_nPushRate = rate;
        config.m_nPushBurst = burst;
        m_pWorker = std::make_unique<CWorker>(0, config);
        m_nPort = FreeUdpPort();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_nPort);
        std::string error;
        m_bOpen = m_pWorker->Open(addr, false, 1 << 20, &error);
        EXPECT_TRUE(m_bOpen) << error;
        m_pWorker->Preload(m_store.SetFileResponses(responses));
        if (m_bOpen)
            m_pWorker->Start();
    }
    ~CRunningWorker() { m_pWorker->Stop(); }

    uint16_t Port() const { return m_nPort; }
    bool IsOpen() const { return m_bOpen; }

private:
    CResponseStore m_store;
    std::unique_ptr<CWorker> m_pWorker;
    uint16_t m_nPort = 0;
    bool m_bOpen = false;
};

// GetRand, the answer and the sign-in reply: the client id, or 0.
uint32_t SignIn(CPeerSocket& peer)
{
    peer.Send(Header(0x02, 0, 0, 1));
    auto reply = peer.Receive();
    if (!reply || reply->size() != 14)
        return 0;
    std::string body(1, static_cast<char>(static_cast<uint8_t>((*reply)[10]) + kAddend));
    body += "0A0B0C0D";
    body.push_back('\0');
    peer.Send(Header(0x06, 0, 0, 2) + Be32(static_cast<uint32_t>(body.size())) + body + '\0');
    reply = peer.Receive();
    if (!reply || reply->size() != 14 || (*reply)[1] != 0x04)
        return 0;
    return Read32(*reply, 2);
}

// Pushes held back by the budget go out as their tokens return, in the
// worker's slices of a few milliseconds, not one per 100 ms housekeeping tick:
// with a burst of one and a token a millisecond, eight datagrams of one list
// leave within milliseconds of each other, where about one per tick would take
// most of a second.
TEST(WorkerTest, PushesHeldBackByTheBudgetGoOutAsTokensReturnNotAtTheTick)
{
    std::map<std::string, std::string> responses;
    std::string list = R"({"Cmd":"URLSubReq","URLList":[)";
    for (int i = 0; i < 8; ++i)
    {
        const std::string url = "w" + std::to_string(i);
        responses[url] = std::string(30000, static_cast<char>('a' + i)); // a datagram each
        list += (i ? "," : "") + std::string(R"({"URL":")") + url + "\"}";
    }
    list += "]}\n";
    list.push_back('\0');
    CRunningWorker worker(1000, 1, responses);
    ASSERT_TRUE(worker.IsOpen());
    CPeerSocket peer(worker.Port());
    const uint32_t id = SignIn(peer);
    ASSERT_NE(0u, id);

    peer.Send(Header(0x18, id, kServerId, 3) + Be32(static_cast<uint32_t>(list.size())) + list);
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    while (arrivals.size() < 8)
    {
        auto d = peer.Receive(2000);
        ASSERT_TRUE(d.has_value()) << arrivals.size() << " pushes came";
        if (d->size() <= 14 || (*d)[1] != 0x18)
            continue; // the list's acknowledgement
        arrivals.push_back(std::chrono::steady_clock::now());
        peer.Send(Header(0x01, 0, 0, Read16(*d, 8)));
    }
    const auto spread =
        std::chrono::duration_cast<std::chrono::milliseconds>(arrivals.back() - arrivals.front()).count();
    EXPECT_LT(spread, 150) << "ms from the first push to the last";
}

} // namespace
