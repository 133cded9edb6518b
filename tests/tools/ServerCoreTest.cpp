// The server's protocol core driven directly: datagrams in, datagrams out, and
// a clock that the test moves, so retransmission and expiry run without waiting.
#include "ServerCore.h"

#include "ResponseStore.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>
#include <json/json.h>

using namespace servertest;

namespace
{

const uint8_t kAddend = 0x21;
const uint16_t kServerId = 3;
const uint32_t kHeartbeatSec = 2;

struct CSent
{
    CPeer m_peer;
    std::string m_strBytes;
};

class CRecordingSink : public IDatagramSink
{
public:
    void SendDatagram(const CPeer& peer, const std::string& bytes) override
    {
        m_vecSent.push_back({peer, bytes});
    }
    std::vector<CSent> Take()
    {
        std::vector<CSent> out;
        out.swap(m_vecSent);
        return out;
    }
    std::vector<CSent> m_vecSent;
};

CPeer Peer(uint16_t port)
{
    CPeer peer;
    peer.m_remote.sin_family = AF_INET;
    peer.m_remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.m_remote.sin_port = htons(port);
    return peer;
}

std::string JsonMsg(uint32_t clientId, uint16_t seq, const std::string& text)
{
    std::string body = text + "\n";
    body.push_back('\0');
    return Header(0x18, clientId, kServerId, seq) + Be32(static_cast<uint32_t>(body.size())) + body;
}

std::string ListOf(const std::vector<std::string>& urls)
{
    std::string text = R"({"Cmd":"URLSubReq","URLList":[)";
    for (std::size_t i = 0; i < urls.size(); ++i)
        text += (i ? "," : "") + std::string(R"({"URL":")") + urls[i] + "\"}";
    return text + "]}";
}

class ServerCoreTest : public ::testing::Test
{
protected:
    ServerCoreTest()
    {
        CServerConfig config;
        config.m_byAddend = kAddend;
        config.m_wServerId = kServerId;
        config.m_nHeartbeatSec = kHeartbeatSec;
        m_pCore = std::make_unique<CServerCore>(config, &m_store, &m_sink, [this]() { return m_nRandom++; });
    }

    void Deliver(const std::string& bytes, const CPeer& from)
    {
        m_pCore->OnDatagram(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), from, m_nNowMs);
    }

    void Tick(int64_t toMs)
    {
        m_nNowMs = toMs;
        m_pCore->OnTick(m_nNowMs);
    }

    uint32_t SignIn(const CPeer& peer)
    {
        Deliver(Header(0x02, 0, 0, m_wSeq++), peer);
        auto sent = m_sink.Take();
        EXPECT_EQ(1u, sent.size());
        const uint8_t answer =
            static_cast<uint8_t>(static_cast<uint8_t>(sent.at(0).m_strBytes[10]) + kAddend);
        std::string body(1, static_cast<char>(answer));
        body += "0A0B0C0D";
        body.push_back('\0');
        Deliver(Header(0x06, 0, 0, m_wSeq++) + Be32(static_cast<uint32_t>(body.size())) + body + '\0', peer);
        sent = m_sink.Take();
        EXPECT_EQ(1u, sent.size());
        EXPECT_EQ(0x04, sent.at(0).m_strBytes[1]);
        return Read32(sent.at(0).m_strBytes, 2);
    }

    // Lists urls for the client and returns what the server sent, the ack first.
    std::vector<CSent> List(uint32_t id, const CPeer& peer, const std::vector<std::string>& urls)
    {
        Deliver(JsonMsg(id, m_wSeq++, ListOf(urls)), peer);
        return m_sink.Take();
    }

    static bool IsPush(const CSent& s) { return s.m_strBytes.size() > 14 && s.m_strBytes[1] == 0x18; }

    CResponseStore m_store;
    CRecordingSink m_sink;
    std::unique_ptr<CServerCore> m_pCore;
    uint32_t m_nRandom = 1000;
    int64_t m_nNowMs = 1000000;
    uint16_t m_wSeq = 1;
};

TEST_F(ServerCoreTest, UnacknowledgedPushIsSentTenTimesThenGivenUpAndRepushedOnTheNextHeartbeat)
{
    m_store.SetFileResponses({{"u", "r"}});
    const CPeer peer = Peer(40000);
    const uint32_t id = SignIn(peer);
    const int64_t t0 = m_nNowMs;
    auto sent = List(id, peer, {"u"});
    ASSERT_EQ(2u, sent.size());
    ASSERT_TRUE(IsPush(sent[1]));
    const std::string push = sent[1].m_strBytes;

    std::vector<int64_t> sendTimes = {0};
    for (int64_t t = t0 + 100; t <= t0 + 9000; t += 100)
    {
        Tick(t);
        for (const CSent& s : m_sink.Take())
        {
            EXPECT_EQ(push, s.m_strBytes) << "a retransmission is the same datagram";
            sendTimes.push_back(t - t0);
        }
        if ((t - t0) % 2000 == 0)
            Deliver(Header(0x00, id, kServerId, m_wSeq++), peer); // keeps the client known
    }
    EXPECT_EQ((std::vector<int64_t>{0, 900, 1800, 2700, 3600, 4500, 5400, 6300, 7200, 8100}), sendTimes);
    EXPECT_EQ(0u, m_pCore->PendingCount()) << "given up after the tenth";

    Deliver(Header(0x00, id, kServerId, m_wSeq++), peer);
    sent = m_sink.Take();
    ASSERT_EQ(1u, sent.size());
    ASSERT_TRUE(IsPush(sent[0]));
    EXPECT_NE(Read16(push, 8), Read16(sent[0].m_strBytes, 8)) << "a new message with a new sequence number";
}

TEST_F(ServerCoreTest, AckCompletesAPushOnlyFromItsDestination)
{
    m_store.SetFileResponses({{"u", "r"}});
    const CPeer peer = Peer(40001);
    const uint32_t id = SignIn(peer);
    auto sent = List(id, peer, {"u"});
    ASSERT_EQ(2u, sent.size());
    const uint16_t seq = Read16(sent[1].m_strBytes, 8);

    Deliver(Header(0x01, 0, 0, seq), Peer(40002));
    EXPECT_EQ(1u, m_pCore->PendingCount()) << "an ack from another port completes nothing";
    Deliver(Header(0x01, 0, 0, static_cast<uint16_t>(seq + 1)), peer);
    EXPECT_EQ(1u, m_pCore->PendingCount());
    Deliver(Header(0x01, 0, 0, seq), peer);
    EXPECT_EQ(0u, m_pCore->PendingCount());
    Tick(m_nNowMs + 1000);
    EXPECT_TRUE(m_sink.Take().empty()) << "nothing is retransmitted after the ack";
}

TEST_F(ServerCoreTest, ClientSilentForThreeIntervalsIsForgotten)
{
    const CPeer peer = Peer(40003);
    const uint32_t id = SignIn(peer);
    const int64_t t0 = m_nNowMs;
    const int64_t limit = 3 * kHeartbeatSec * 1000;
    Tick(t0 + limit);
    EXPECT_EQ(1u, m_pCore->SessionCount());
    Deliver(Header(0x00, id, kServerId, m_wSeq++), peer); // heartbeat at t0 + limit
    Tick(t0 + 2 * limit);
    EXPECT_EQ(1u, m_pCore->SessionCount()) << "a heartbeat restarts the count";
    Tick(t0 + 2 * limit + 1);
    EXPECT_EQ(0u, m_pCore->SessionCount());

    Deliver(Header(0x10, id, kServerId, m_wSeq++), peer);
    auto sent = m_sink.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0x05, sent[0].m_strBytes[1]) << "the forgotten client is told to sign in again";
}

TEST_F(ServerCoreTest, AtMostSixtyFourPushesWaitForAcknowledgementPerClient)
{
    std::map<std::string, std::string> responses;
    std::vector<std::string> urls;
    for (int i = 0; i < 100; ++i)
    {
        urls.push_back("u" + std::to_string(100 + i));
        responses[urls.back()] = std::string(30000, 'x');
    }
    m_store.SetFileResponses(responses);
    const CPeer peer = Peer(40004);
    const uint32_t id = SignIn(peer);
    auto sent = List(id, peer, urls);
    ASSERT_EQ(1u + CServerCore::kMaxInFlight, sent.size());
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_LE(sent[i].m_strBytes.size(), wire::kMaxDatagram);
    Deliver(Header(0x01, 0, 0, Read16(sent[1].m_strBytes, 8)), peer);
    sent = m_sink.Take();
    ASSERT_EQ(1u, sent.size()) << "each ack lets one more go";
    EXPECT_TRUE(IsPush(sent[0]));
}

TEST_F(ServerCoreTest, ChallengeExpiresAndOnlyItsAddressMayAnswerIt)
{
    const CPeer peer = Peer(40005);
    Deliver(Header(0x02, 0, 0, m_wSeq++), peer);
    const uint8_t answer =
        static_cast<uint8_t>(static_cast<uint8_t>(m_sink.Take().at(0).m_strBytes[10]) + kAddend);
    std::string body(1, static_cast<char>(answer));
    body += "0A0B0C0D";
    body.push_back('\0');
    const auto signin = [&](uint16_t seq)
    { return Header(0x06, 0, 0, seq) + Be32(static_cast<uint32_t>(body.size())) + body; };

    Deliver(signin(m_wSeq++), Peer(40006));
    EXPECT_EQ(0x05, m_sink.Take().at(0).m_strBytes[1]) << "another port has no challenge";

    // A client answers one heartbeat interval (60 s by default) later and then retries.
    Tick(m_nNowMs + 180000);
    Deliver(signin(m_wSeq++), peer);
    EXPECT_EQ(0x04, m_sink.Take().at(0).m_strBytes[1]);

    Tick(m_nNowMs + 1000);
    Deliver(signin(m_wSeq++), peer);
    EXPECT_EQ(0x05, m_sink.Take().at(0).m_strBytes[1]) << "expired";
}

TEST_F(ServerCoreTest, RepeatIsDroppedWithinTheKeepTimeOnly)
{
    m_store.SetFileResponses({{"u", "r"}});
    const CPeer peer = Peer(40007);
    const uint32_t id = SignIn(peer);
    const std::string list = JsonMsg(id, 0x4000, ListOf({"u"}));
    const std::string clear = JsonMsg(id, 0x4001, R"({"Cmd":"URLSubReq"})");
    Deliver(list, peer);
    Deliver(Header(0x01, 0, 0, Read16(m_sink.Take().at(1).m_strBytes, 8)), peer);
    Deliver(clear, peer);
    m_sink.Take();
    EXPECT_TRUE(m_pCore->ListedUrls().empty()) << "a missing URLList is an empty list";

    Deliver(list, peer);
    EXPECT_EQ(1u, m_sink.Take().size()) << "only the ack";
    EXPECT_TRUE(m_pCore->ListedUrls().empty());

    const int64_t until = m_nNowMs + CServerCore::kDuplicateKeepMs + 1;
    while (m_nNowMs < until)
    {
        Tick(std::min(until, m_nNowMs + 1000));
        Deliver(Header(0x00, id, kServerId, m_wSeq++), peer);
    }
    Deliver(list, peer);
    EXPECT_EQ(std::set<std::string>{"u"}, m_pCore->ListedUrls()) << "the sender's counter came round";
}

TEST_F(ServerCoreTest, ListShapes)
{
    const CPeer peer = Peer(40008);
    const uint32_t id = SignIn(peer);
    struct
    {
        const char* text;
        std::set<std::string> listed;
    } cases[] = {
        {R"({"Cmd":"URLSubReq","URLList":[{"URL":"a"},{"URL":"b"}]})", {"a", "b"}},
        {R"({"Cmd":"URLSubReq","URLList":"a"})", {"a", "b"}}, // refused: the list stays
        {R"({"Cmd":"Other","URLList":[{"URL":"c"}]})", {"a", "b"}},
        {R"(["URLSubReq"])", {"a", "b"}},
        {R"({"Cmd":"URLSubReq","URLList":[{"URL":"c"},{"URL":5},"d",{"URL":""},{}]})", {"c"}},
        {R"({"Cmd":"URLSubReq","URLList":null})", {}},
        {"not json", {}},
        {R"({"Cmd":"URLSubReq","URLList":[{"URL":"e"}]})", {"e"}},
    };
    const std::string deep = std::string(R"({"Cmd":"URLSubReq","URLList":)") + std::string(5000, '[') +
                             std::string(5000, ']') + "}";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Deliver(JsonMsg(id, m_wSeq++, c.text), peer);
        m_sink.Take();
        EXPECT_EQ(c.listed, m_pCore->ListedUrls());
    }
    Deliver(JsonMsg(id, m_wSeq++, deep), peer);
    EXPECT_EQ(std::set<std::string>{"e"}, m_pCore->ListedUrls()) << "too deeply nested: refused, list kept";
}

TEST_F(ServerCoreTest, ResponsesAreSplitOverDatagramsAndEachDatagramIsValidJson)
{
    std::map<std::string, std::string> responses;
    std::vector<std::string> urls;
    for (int i = 0; i < 40; ++i)
    {
        urls.push_back("k" + std::to_string(10 + i));
        responses[urls.back()] = std::string(5000 + i, static_cast<char>('a' + i % 26)) + "\"\\\n";
    }
    m_store.SetFileResponses(responses);
    const CPeer peer = Peer(40009);
    const uint32_t id = SignIn(peer);
    auto sent = List(id, peer, urls);
    std::map<std::string, std::string> got;
    std::size_t pushes = 0;
    for (const CSent& s : sent)
    {
        if (!IsPush(s))
            continue;
        ++pushes;
        const std::string& d = s.m_strBytes;
        ASSERT_LE(d.size(), wire::kMaxDatagram);
        ASSERT_EQ(d.size(), 14u + Read32(d, 10));
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        ASSERT_TRUE(reader->parse(d.data() + 14, d.data() + d.size() - 2, &root, &errors)) << errors;
        for (const Json::Value& e : root["URLList"])
            got[e["URL"]["Address"].asString()] = e["URL"]["Response"].asString();
    }
    EXPECT_EQ(responses, got);
    EXPECT_GE(pushes, 5u);
    EXPECT_LE(pushes, 7u) << "datagrams are filled, not one per response";
}

} // namespace
