// The server's protocol core driven directly: datagrams in, datagrams out, and
// a clock that the test moves, so retransmission and expiry run without waiting.
#include "ServerCore.h"

#include "ResponseStore.h"
#include "ServerLog.h"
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
        m_pCore = std::make_unique<CServerCore>(config, &m_sink, [this]() { return m_nRandom++; });
    }

    void Deliver(const std::string& bytes, const CPeer& from)
    {
        m_pCore->OnDatagram(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), from, m_nNowMs);
    }

    void SetResponses(const std::map<std::string, std::string>& responses)
    {
        m_pCore->OnResponsesChanged(m_store.SetFileResponses(responses), m_nNowMs);
    }

    void Tick(int64_t toMs)
    {
        m_nNowMs = toMs;
        m_pCore->OnTick(m_nNowMs);
    }

    // GetRand -> GetRandReply; the random byte.
    uint8_t Challenge(const CPeer& peer)
    {
        Deliver(Header(0x02, 0, 0, m_wSeq++), peer);
        auto sent = m_sink.Take();
        EXPECT_EQ(1u, sent.size());
        return sent.empty() ? 0 : static_cast<uint8_t>(sent[0].m_strBytes[10]);
    }

    static uint8_t Answer(uint8_t random) { return static_cast<uint8_t>(random + kAddend); }

    static std::string SigninReq(uint8_t answer, uint16_t seq)
    {
        std::string body(1, static_cast<char>(answer));
        body += "0A0B0C0D";
        body.push_back('\0');
        return Header(0x06, 0, 0, seq) + Be32(static_cast<uint32_t>(body.size())) + body + '\0';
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
    SetResponses({{"u", "r"}});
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
    SetResponses({{"u", "r"}});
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
    SetResponses(responses);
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
    const CPeer late = Peer(40015);
    const uint8_t random = Challenge(peer);
    const uint8_t lateRandom = Challenge(late);
    EXPECT_EQ(random, Challenge(peer)) << "asked again: the same challenge, renewed";

    Deliver(SigninReq(Answer(random), m_wSeq++), Peer(40006));
    EXPECT_EQ(0x05, m_sink.Take().at(0).m_strBytes[1]) << "another port has no challenge";

    // A client answers one heartbeat interval (60 s by default) later and then retries.
    Tick(m_nNowMs + 180000);
    Deliver(SigninReq(Answer(random), m_wSeq++), peer);
    EXPECT_EQ(0x04, m_sink.Take().at(0).m_strBytes[1]);

    Tick(m_nNowMs + 1000);
    Deliver(SigninReq(Answer(lateRandom), m_wSeq++), late);
    EXPECT_EQ(0x05, m_sink.Take().at(0).m_strBytes[1]) << "expired";
}

TEST_F(ServerCoreTest, ChallengeIsAnsweredOnceAndALostReplyIsSentAgain)
{
    // Each case: the answers a client sends to one challenge, in order, with the
    // replies expected (4: sign-in reply, 5: reject, 0: none); "heartbeat"
    // between them.
    struct
    {
        const char* name;
        std::vector<int> answers; // offset from the right answer, or 99 for a heartbeat
        std::vector<int> replies;
    } cases[] = {
        {"a wrong answer uses the challenge up", {1, 0}, {5, 5}},
        {"a repeated right answer gets the same reply", {0, 0}, {4, 4}},
        // The session lives on: a reject would throw the client offline.
        {"once the client was heard, the challenge is gone and a repeat is dropped", {0, 99, 0}, {4, 0}},
    };
    uint16_t port = 41000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CPeer peer = Peer(port++);
        const uint8_t random = Challenge(peer);
        std::vector<int> replies;
        std::set<uint32_t> ids;
        for (int answer : c.answers)
        {
            if (answer == 99)
            {
                ASSERT_FALSE(ids.empty());
                Deliver(Header(0x00, *ids.begin(), kServerId, m_wSeq++), peer);
                continue;
            }
            Deliver(SigninReq(static_cast<uint8_t>(Answer(random) + answer), m_wSeq++), peer);
            const auto sent = m_sink.Take();
            ASSERT_LE(sent.size(), 1u);
            if (sent.empty())
            {
                replies.push_back(0);
                continue;
            }
            replies.push_back(sent[0].m_strBytes[1]);
            if (sent[0].m_strBytes[1] == 0x04)
                ids.insert(Read32(sent[0].m_strBytes, 2));
        }
        EXPECT_EQ(c.replies, replies);
        EXPECT_LE(ids.size(), 1u) << "a repeat keeps the client id";
    }
    EXPECT_EQ(0u, m_pCore->ChallengeCount());
}

// A sender that asks again and again, a client's retries or a flood from one
// address, renews its one challenge: what is held for challenges stays one entry
// per challenge, and a renewed challenge lives one lifetime from its last renewal.
TEST_F(ServerCoreTest, RenewalsHoldNothingBeyondTheChallenge)
{
    const int64_t lifetimeMs = (2 * 60 + 60) * 1000; // the heartbeat of 2 s is below the 60 s floor
    const int64_t start = m_nNowMs;
    const CPeer idle = Peer(46000);
    const CPeer renewed = Peer(46001);
    Challenge(idle);
    const uint8_t random = Challenge(renewed);
    SetLogLevel(ELogLevel::Info); // no line per request
    for (int i = 0; i < 10000; ++i)
    {
        m_nNowMs += 10; // 100 s in all, well within one lifetime
        Deliver(Header(0x02, 0, 0, m_wSeq++), renewed);
    }
    SetLogLevel(ELogLevel::Debug);
    const auto replies = m_sink.Take();
    ASSERT_EQ(10000u, replies.size());
    EXPECT_EQ(random, static_cast<uint8_t>(replies.back().m_strBytes[10])) << "renewed, not replaced";
    EXPECT_EQ(2u, m_pCore->ChallengeCount());
    EXPECT_EQ(2u, m_pCore->ChallengeExpiryCount()) << "one entry per challenge held";

    const int64_t lastRenewal = m_nNowMs;
    Tick(start + lifetimeMs + 1);
    EXPECT_EQ(1u, m_pCore->ChallengeCount()) << "the idle one expired";
    EXPECT_EQ(1u, m_pCore->ChallengeExpiryCount());

    Tick(lastRenewal + lifetimeMs);
    Deliver(SigninReq(Answer(random), m_wSeq++), renewed);
    EXPECT_EQ(0x04, m_sink.Take().at(0).m_strBytes[1]) << "valid one lifetime after its last renewal";
    EXPECT_EQ(0u, m_pCore->ChallengeCount()) << "used up";
    EXPECT_EQ(0u, m_pCore->ChallengeExpiryCount());
}

TEST_F(ServerCoreTest, FloodOfForgedSigninsPushesOutNoRealSigninOrSession)
{
    const CPeer held = Peer(42000);
    const uint32_t heldId = SignIn(held);
    const CPeer early = Peer(42001);
    const uint8_t earlyRandom = Challenge(early);

    // Requests from 100,000 forged addresses, more than the table holds.
    auto forged = [](uint32_t i)
    {
        CPeer p;
        p.m_remote.sin_family = AF_INET;
        p.m_remote.sin_addr.s_addr = htonl(0x0A000000u + i);
        p.m_remote.sin_port = htons(static_cast<uint16_t>(1024 + i % 50000));
        return p;
    };
    const std::string getRand = Header(0x02, 0, 0, 7);
    SetLogLevel(ELogLevel::Info); // no line per forged request
    for (uint32_t i = 0; i < 100000; ++i)
        Deliver(getRand, forged(i));
    EXPECT_EQ(CServerConfig().m_nMaxChallenges, m_pCore->ChallengeCount()) << "the table stays bounded";
    m_sink.Take();
    // A client that asks in the middle of the flood.
    const CPeer during = Peer(42002);
    const uint8_t duringRandom = Challenge(during);
    for (uint32_t i = 0; i < 20000; ++i)
    {
        Deliver(getRand, forged(100000 + i));
        Deliver(SigninReq(static_cast<uint8_t>(i), 8), forged(200000 + i)); // guesses, no challenge asked
    }
    m_sink.Take();
    SetLogLevel(ELogLevel::Debug);

    // The clients answer one default interval (60 s) later; the held one heartbeats.
    for (int second = 0; second < 60; ++second)
    {
        Tick(m_nNowMs + 1000);
        Deliver(Header(0x00, heldId, kServerId, m_wSeq++), held);
        ASSERT_TRUE(m_sink.Take().empty()) << "the held client is still signed in";
    }
    for (const auto& c : {std::make_pair(early, earlyRandom), std::make_pair(during, duringRandom)})
    {
        Deliver(SigninReq(Answer(c.second), m_wSeq++), c.first);
        const auto sent = m_sink.Take();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(0x04, sent[0].m_strBytes[1]) << "port " << ntohs(c.first.m_remote.sin_port);
    }
}

// While an address and port hold a live session, a datagram from there that is
// not of that session (a forgery, or a stale retransmission of an earlier
// session) is dropped and counted, and the session goes on: a reject would make
// the client sign in again. Where no session is held, the reject stays.
TEST_F(ServerCoreTest, StrayAtASessionsPortIsDroppedAndTheSessionGoesOn)
{
    SetResponses({{"u", "r"}});
    const CPeer peer = Peer(48000);
    const uint32_t id = SignIn(peer);
    Deliver(Header(0x00, id, kServerId, m_wSeq++), peer);
    ASSERT_TRUE(m_sink.Take().empty());
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"heartbeat, another client id", Header(0x00, id + 1, kServerId, 0x7100)},
        {"reliable heartbeat, another client id", Header(0x10, id ^ 0x80000000u, kServerId, 0x7101)},
        {"heartbeat, another server id", Header(0x00, id, kServerId + 1, 0x7102)},
        {"list, another client id", JsonMsg(id + 1, 0x7103, ListOf({"u"}))},
        {"sign-out, another client id",
         Header(0x17, id + 1, kServerId, 0x7104) + Be32(0) + std::string(1, '\0')},
        {"sign-in request without a challenge", SigninReq(0, 0x7105)},
        {"sign-in request without its zero byte", Header(0x06, 0, 0, 0x7106) + Be32(3) + "abc"},
    };
    uint64_t strays = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Deliver(c.bytes, peer);
        EXPECT_TRUE(m_sink.Take().empty()) << "no reject, no ack";
        EXPECT_EQ(++strays, m_pCore->Counters().m_nStrayDropped.Get());
    }
    EXPECT_EQ(0u, m_pCore->Counters().m_nRejectsSent.Get());
    EXPECT_TRUE(m_pCore->ListedUrls().empty()) << "the stray list was not taken";
    auto sent = List(id, peer, {"u"});
    ASSERT_EQ(2u, sent.size()) << "the session goes on: its list is acknowledged and pushed";
    EXPECT_TRUE(IsPush(sent[1]));

    // No session on this port (the server restarted, or forgot the client): the
    // reject makes a client that believes it is signed in start over.
    const CPeer other = Peer(48001);
    for (const std::string& bytes : {Header(0x00, id, kServerId, 0x7107), SigninReq(0, 0x7108)})
    {
        Deliver(bytes, other);
        sent = m_sink.Take();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(0x05, sent[0].m_strBytes[1]);
    }
    EXPECT_EQ(strays, m_pCore->Counters().m_nStrayDropped.Get());
}

// Sessions never heard from after their sign-in (what a forger's lucky guess
// leaves) are bounded, the oldest forgotten first; a session once heard from is
// never pushed out, however many sign-ins follow.
TEST_F(ServerCoreTest, SessionsNeverHeardFromAreBoundedOldestFirst)
{
    CServerConfig config;
    config.m_byAddend = kAddend;
    config.m_wServerId = kServerId;
    config.m_nHeartbeatSec = kHeartbeatSec;
    config.m_nMaxUnheardSessions = 4;
    m_pCore = std::make_unique<CServerCore>(config, &m_sink, [this]() { return m_nRandom++; });
    const CCoreCounters& counters = m_pCore->Counters();
    EXPECT_EQ(4u, counters.m_nUnheardLimit.Get());
    SetResponses({{"u", "r"}});
    auto heartbeat = [&](const CPeer& peer, uint32_t id)
    {
        Deliver(Header(0x00, id, kServerId, m_wSeq++), peer);
        const auto sent = m_sink.Take();
        return sent.empty() ? 0 : static_cast<int>(sent[0].m_strBytes[1]); // 0: taken, 5: rejected
    };

    const CPeer heard = Peer(49000);
    const uint32_t heardId = SignIn(heard);
    EXPECT_EQ(1u, counters.m_nUnheard.Get());
    EXPECT_EQ(0, heartbeat(heard, heardId));
    EXPECT_EQ(0u, counters.m_nUnheard.Get()) << "heard from";
    const CPeer listed = Peer(49001);
    const uint32_t listedId = SignIn(listed);
    ASSERT_EQ(2u, List(listedId, listed, {"u"}).size()) << "heard from by its list";

    // A client that signed in and was not heard from yet, then ten sign-ins
    // from addresses never heard from again.
    const CPeer quiet = Peer(49002);
    const uint32_t quietId = SignIn(quiet);
    std::vector<std::pair<CPeer, uint32_t>> forged;
    for (uint16_t i = 0; i < 10; ++i)
    {
        forged.emplace_back(Peer(static_cast<uint16_t>(49100 + i)), 0);
        forged.back().second = SignIn(forged.back().first);
    }
    EXPECT_EQ(2u + 4u, m_pCore->SessionCount()) << "the two heard from and the last four";
    EXPECT_EQ(4u, counters.m_nUnheard.Get());
    EXPECT_EQ(7u, counters.m_nUnheardDropped.Get()) << "the quiet one and the first six, oldest first";

    EXPECT_EQ(0, heartbeat(heard, heardId)) << "the client heard from stays";
    EXPECT_EQ(0, heartbeat(listed, listedId));
    EXPECT_EQ(5, heartbeat(quiet, quietId)) << "pushed out: told to sign in again";
    for (std::size_t i = 0; i < forged.size(); ++i)
        EXPECT_EQ(i < 6 ? 5 : 0, heartbeat(forged[i].first, forged[i].second)) << "forged " << i;
    EXPECT_EQ(0u, counters.m_nUnheard.Get()) << "the last four were heard from by now";

    // A session not heard from also goes when it is forgotten or replaced.
    SignIn(quiet);
    SignIn(quiet);
    EXPECT_EQ(1u, counters.m_nUnheard.Get()) << "replaced by its own new sign-in";
    Tick(m_nNowMs + 3 * kHeartbeatSec * 1000 + 1);
    EXPECT_EQ(0u, counters.m_nUnheard.Get()) << "forgotten";
    EXPECT_EQ(0u, m_pCore->SessionCount());

    // A flood of them holds no more than the limit, and leaves no more behind:
    // the silence deadlines of the sessions pushed out go with them.
    SetLogLevel(ELogLevel::Info); // no line per sign-in
    for (uint16_t i = 0; i < 2000; ++i)
        SignIn(Peer(static_cast<uint16_t>(50000 + i)));
    SetLogLevel(ELogLevel::Debug);
    EXPECT_EQ(4u, m_pCore->SessionCount());
    EXPECT_LE(m_pCore->DeadlineCount(), 2 * m_pCore->SessionCount() + 64);
}

TEST_F(ServerCoreTest, ClientIdsStayUniqueAmongTheSessions)
{
    // The generator repeats itself: each value comes four times in a row, so a
    // sign-in is offered the id of the one before it.
    m_nRandom = 0;
    CServerConfig config;
    config.m_byAddend = kAddend;
    config.m_wServerId = kServerId;
    config.m_nHeartbeatSec = kHeartbeatSec;
    uint32_t draws = 0;
    m_pCore = std::make_unique<CServerCore>(config, &m_sink, [&draws]() { return 5000 + draws++ / 4; });
    std::set<uint32_t> ids;
    for (uint16_t i = 0; i < 200; ++i)
        ids.insert(SignIn(Peer(static_cast<uint16_t>(43000 + i))));
    EXPECT_EQ(200u, ids.size());
    EXPECT_EQ(0u, ids.count(0));
}

TEST_F(ServerCoreTest, RepeatIsDroppedWithinTheKeepTimeOnly)
{
    SetResponses({{"u", "r"}});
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

// Only a session's own reliable messages are remembered, under that session:
// nothing sent from its address outside it, and nothing of an earlier session
// from the same port, makes the client's next message with that number a repeat.
TEST_F(ServerCoreTest, RepeatsAreRememberedPerSessionOnly)
{
    SetResponses({{"u", "r"}});
    const uint16_t seq = 0x7000;
    auto noAck = [](const std::vector<CSent>& sent)
    {
        for (const CSent& s : sent)
            EXPECT_NE(0x01, s.m_strBytes[1]) << "a request outside a session is not acknowledged";
    };
    const struct
    {
        const char* name;
        std::function<void(const CPeer&, uint32_t*)> before; // may sign the client in again
    } cases[] = {
        {"a forged challenge request with the ack bit",
         [&](const CPeer& peer, uint32_t*)
         {
             Deliver(Header(0x12, 0, 0, seq), peer);
             const auto sent = m_sink.Take();
             ASSERT_EQ(1u, sent.size());
             EXPECT_EQ(14u, sent[0].m_strBytes.size()) << "the challenge alone: 14 bytes for 10";
             EXPECT_EQ(0x03, sent[0].m_strBytes[1]);
         }},
        {"a forged sign-in request with the ack bit",
         [&](const CPeer& peer, uint32_t*)
         {
             std::string forged = SigninReq(0, seq);
             forged[1] = 0x16;
             Deliver(forged, peer);
             noAck(m_sink.Take());
         }},
        {"a reliable heartbeat with another client id",
         [&](const CPeer& peer, uint32_t* pId)
         {
             Deliver(Header(0x10, *pId + 1, kServerId, seq), peer);
             noAck(m_sink.Take());
         }},
        {"the client restarts on the same port within the keep time",
         [&](const CPeer& peer, uint32_t* pId)
         {
             Deliver(JsonMsg(*pId, seq, ListOf({"u"})), peer);
             ASSERT_EQ(2u, m_sink.Take().size()) << "the ack and the push of the first session";
             *pId = SignIn(peer);
         }},
        {"the client signs out and in again",
         [&](const CPeer& peer, uint32_t* pId)
         {
             Deliver(Header(0x17, *pId, kServerId, seq) + Be32(0) + std::string(1, '\0'), peer);
             ASSERT_EQ(1u, m_sink.Take().size()) << "the sign-out's ack";
             *pId = SignIn(peer);
         }},
    };
    uint16_t port = 47000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CPeer peer = Peer(port++);
        uint32_t id = SignIn(peer);
        c.before(peer, &id);
        Deliver(JsonMsg(id, seq, ListOf({"u"})), peer);
        const auto sent = m_sink.Take();
        EXPECT_EQ(2u, sent.size()) << "the list is taken: its ack and a push";
        EXPECT_EQ(Header(0x01, 0, 0, seq), sent.at(0).m_strBytes);
        EXPECT_TRUE(sent.size() == 2 && IsPush(sent[1]));
    }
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
    // The core keeps one reader for all its messages: it reads on after a refusal that threw.
    Deliver(JsonMsg(id, m_wSeq++, R"({"Cmd":"URLSubReq","URLList":[{"URL":"f"}]})"), peer);
    EXPECT_EQ(std::set<std::string>{"f"}, m_pCore->ListedUrls());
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
    SetResponses(responses);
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

// After a client's full list, what it holds for each listed URL equals what the
// server holds: also for a URL whose response went away while it was signed out.
TEST_F(ServerCoreTest, ListAfterSigningInAgainEndsWithTheServersViewOfEveryURL)
{
    SetResponses({{"kept", "k1"}, {"gone", "g1"}});
    const CPeer peer = Peer(44000);
    uint32_t id = SignIn(peer);
    auto pushed = [&](const std::vector<CSent>& sent)
    {
        std::map<std::string, std::string> got;
        for (const CSent& s : sent)
        {
            if (!IsPush(s))
                continue;
            Deliver(Header(0x01, 0, 0, Read16(s.m_strBytes, 8)), peer);
            Json::Value root;
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            EXPECT_TRUE(reader->parse(s.m_strBytes.data() + 14, s.m_strBytes.data() + s.m_strBytes.size() - 2,
                                      &root, nullptr));
            for (const Json::Value& e : root["URLList"])
                got[e["URL"]["Address"].asString()] = e["URL"]["Response"].asString();
        }
        m_sink.Take();
        return got;
    };
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ((Map{{"kept", "k1"}, {"gone", "g1"}}), pushed(List(id, peer, {"kept", "gone"})));

    // The client goes away; "gone" leaves the server meanwhile. The client
    // comes back (a new session) and lists what it still holds.
    Tick(m_nNowMs + 3 * kHeartbeatSec * 1000 + 1);
    ASSERT_EQ(0u, m_pCore->SessionCount());
    SetResponses({{"kept", "k1"}});
    id = SignIn(peer);
    EXPECT_EQ((Map{{"kept", "k1"}}), pushed(List(id, peer, {"kept", "gone", "never"})))
        << "what the server has, at once";
    Deliver(Header(0x00, id, kServerId, m_wSeq++), peer);
    EXPECT_EQ((Map{{"gone", ""}, {"never", ""}}), pushed(m_sink.Take()))
        << "on the next heartbeat: an empty response for what it has not";

    // A client that never went away is not pushed again what did not change.
    EXPECT_TRUE(pushed(List(id, peer, {"kept", "gone", "never", "new"})).empty())
        << "kept, gone and never are not pushed again";
    Deliver(Header(0x00, id, kServerId, m_wSeq++), peer);
    EXPECT_EQ((Map{{"new", ""}}), pushed(m_sink.Take()));
    Deliver(Header(0x00, id, kServerId, m_wSeq++), peer);
    EXPECT_TRUE(pushed(m_sink.Take()).empty());
}

// A client that missed the first transmission of a push still ends with the
// server's view of every URL: a push sent again never carries a URL's older
// state after a later push carried a newer one (a newer text, a first response
// after the empty one, an empty one after the response went); what is still
// current in it goes again with the same number.
TEST_F(ServerCoreTest, RetransmissionNeverCarriesAnOlderStateThanALaterPush)
{
    using Map = std::map<std::string, std::string>;
    struct
    {
        const char* name;
        Map first;           // the responses when the client lists u and w
        bool heartbeatFirst; // the empty ones go out at the next heartbeat
        Map then;            // the responses once the first pushes are lost
    } cases[] = {
        {"a newer text", {{"u", "u1"}}, false, {{"u", "u2"}}},
        {"a first response after the empty one", {}, true, {{"u", "u1"}}},
        {"one of two texts, the other still current",
         {{"u", "u1"}, {"w", "w1"}},
         false,
         {{"u", "u2"}, {"w", "w1"}}},
        {"an empty one after the response went", {{"u", "u1"}, {"w", "w1"}}, false, {{"w", "w1"}}},
        {"an empty one, still current, goes again", {}, true, {}},
    };
    uint16_t port = 46000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_store = CResponseStore();
        CServerConfig config;
        config.m_byAddend = kAddend;
        config.m_wServerId = kServerId;
        config.m_nHeartbeatSec = kHeartbeatSec;
        m_pCore = std::make_unique<CServerCore>(config, &m_sink, [this]() { return m_nRandom++; });
        SetResponses(c.first);
        const CPeer peer = Peer(port++);
        const uint32_t id = SignIn(peer);
        // What the client holds: every push it receives, applied in order and acknowledged.
        Map held;
        std::size_t lostPushes = 0;
        auto receive = [&](const std::vector<CSent>& sent, bool lose)
        {
            for (const CSent& s : sent)
            {
                if (!IsPush(s))
                    continue;
                if (lose)
                {
                    ++lostPushes;
                    continue;
                }
                Json::Value root;
                Json::CharReaderBuilder builder;
                std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
                std::string errors;
                ASSERT_EQ(s.m_strBytes.size(), 14u + Read32(s.m_strBytes, 10));
                ASSERT_TRUE(reader->parse(s.m_strBytes.data() + 14,
                                          s.m_strBytes.data() + s.m_strBytes.size() - 2, &root, &errors))
                    << errors;
                for (const Json::Value& e : root["URLList"])
                    held[e["URL"]["Address"].asString()] = e["URL"]["Response"].asString();
                Deliver(Header(0x01, 0, 0, Read16(s.m_strBytes, 8)), peer);
            }
        };
        receive(List(id, peer, {"u", "w"}), true);
        if (c.heartbeatFirst)
        {
            Deliver(Header(0x00, id, kServerId, m_wSeq++), peer);
            receive(m_sink.Take(), true);
        }
        ASSERT_GE(lostPushes, 1u) << "the first pushes are lost";
        SetResponses(c.then);
        receive(m_sink.Take(), false);
        // Every retransmission, and the heartbeats that bring what has no response.
        const int64_t start = m_nNowMs;
        for (int64_t t = start + 100; t <= start + 12000; t += 100)
        {
            Tick(t);
            if ((t - start) % 2000 == 0)
                Deliver(Header(0x00, id, kServerId, m_wSeq++), peer);
            receive(m_sink.Take(), false);
        }
        Map want;
        for (const char* url : {"u", "w"})
            want[url] = c.then.count(url) != 0 ? c.then.at(url) : "";
        EXPECT_EQ(want, held);
        EXPECT_EQ(0u, m_pCore->PendingCount());
    }
}

// Each client's pushes are numbered in a row of their own, however many the
// server sends others in between: a client can tell an older push from a newer
// one, and the numbers it keeps to drop repeats come round only after 65,536
// pushes to it, not whenever a busy server's counter does.
TEST_F(ServerCoreTest, EachClientsPushesAreNumberedInARowOfTheirOwn)
{
    SetLogLevel(ELogLevel::Info);
    std::vector<std::string> urls;
    for (int i = 0; i < 20; ++i)
        urls.push_back("b" + std::to_string(i));
    const CPeer quiet = Peer(47000), busy = Peer(47001);
    const uint32_t quietId = SignIn(quiet), busyId = SignIn(busy);
    List(quietId, quiet, {"q"});
    List(busyId, busy, urls);
    std::map<uint16_t, std::vector<uint16_t>> seqs; // port -> push numbers in order
    auto acknowledge = [&]()
    {
        for (const CSent& s : m_sink.Take())
        {
            if (!IsPush(s))
                continue;
            seqs[ntohs(s.m_peer.m_remote.sin_port)].push_back(Read16(s.m_strBytes, 8));
            Deliver(Header(0x01, 0, 0, Read16(s.m_strBytes, 8)), s.m_peer);
        }
    };
    for (int round = 0; round < 40; ++round)
    {
        std::map<std::string, std::string> responses{{"q", "q" + std::to_string(round)}};
        // The busy client's responses are too large to share a datagram.
        for (const std::string& url : urls)
            responses[url] = std::string(30000, static_cast<char>('a' + round % 26));
        SetResponses(responses);
        acknowledge();
        Tick(m_nNowMs + 1000);
        acknowledge();
        Deliver(Header(0x00, quietId, kServerId, m_wSeq++), quiet);
        Deliver(Header(0x00, busyId, kServerId, m_wSeq++), busy);
        acknowledge();
    }
    SetLogLevel(ELogLevel::Debug);
    ASSERT_EQ(40u, seqs[47000].size());
    ASSERT_EQ(800u, seqs[47001].size());
    for (const auto& client : seqs)
        for (std::size_t i = 1; i < client.second.size(); ++i)
            ASSERT_EQ(static_cast<uint16_t>(client.second[i - 1] + 1), client.second[i])
                << "port " << client.first << ", push " << i;
}

// Pushes that a URL list or an acknowledgement starts take their datagrams from
// the budget too; what the budget holds back is left for the pace slices, which
// the worker runs within milliseconds, not for the 100 ms tick.
TEST_F(ServerCoreTest, PushesOfAListOrAnAcknowledgementWaitForTheBudget)
{
    struct
    {
        const char* name;
        uint32_t burst;
        int urls;           // each response fills a datagram of its own
        bool ackFirst;      // the first push's acknowledgement starts the next one
        std::size_t atOnce; // pushes at once, when the list (or the acknowledgement) arrives
    } cases[] = {
        {"a list needing three datagrams, a burst of one", 1, 3, false, 1},
        {"an acknowledgement with the budget spent", CServerCore::kMaxInFlight, 66, true, 0},
    };
    uint16_t port = 48000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CServerConfig config;
        config.m_byAddend = kAddend;
        config.m_wServerId = kServerId;
        config.m_nHeartbeatSec = kHeartbeatSec;
        config.m_nPushRate = 1000; // one datagram a millisecond
        config.m_nPushBurst = c.burst;
        m_pCore = std::make_unique<CServerCore>(config, &m_sink, [this]() { return m_nRandom++; });
        m_store = CResponseStore();
        std::map<std::string, std::string> responses;
        std::vector<std::string> urls;
        for (int i = 0; i < c.urls; ++i)
        {
            urls.push_back("p" + std::to_string(100 + i));
            responses[urls.back()] = std::string(30000, 'x');
        }
        SetResponses(responses);
        const CPeer peer = Peer(port++);
        const uint32_t id = SignIn(peer);
        m_nNowMs += 1000; // the budget full again after the sign-in
        Tick(m_nNowMs);
        auto pushes = [this](const std::vector<CSent>& sent)
        {
            std::vector<uint16_t> seqs;
            for (const CSent& s : sent)
                if (IsPush(s))
                    seqs.push_back(Read16(s.m_strBytes, 8));
            return seqs;
        };
        std::vector<uint16_t> sent = pushes(List(id, peer, urls));
        if (c.ackFirst)
        {
            ASSERT_EQ(std::size_t(c.burst), sent.size()) << "the list takes the whole budget";
            Deliver(Header(0x01, 0, 0, sent[0]), peer);
            sent = pushes(m_sink.Take());
        }
        EXPECT_EQ(c.atOnce, sent.size()) << "no more than the budget holds";
        // As the worker drives the core: a slice whenever the core has pace
        // work, every millisecond here; the 100 ms tick does not come.
        std::size_t later = 0;
        const std::size_t left = c.ackFirst ? 1 : std::size_t(c.urls) - c.atOnce;
        const int64_t start = m_nNowMs;
        while (later < left && m_nNowMs - start < 50)
        {
            ASSERT_TRUE(m_pCore->HasPaceWork(m_nNowMs)) << "held back pushes ask for a slice";
            m_nNowMs += 1;
            m_pCore->Pace(m_nNowMs);
            const std::size_t n = pushes(m_sink.Take()).size();
            EXPECT_LE(n, 1u) << "one token a millisecond";
            later += n;
        }
        EXPECT_EQ(left, later);
        EXPECT_LE(m_nNowMs - start, int64_t(left) + 1) << "each as soon as its token returns";
    }
}

// A change for many clients goes out within the budget, spread over time, and so
// do its retransmissions; every client gets it once.
TEST_F(ServerCoreTest, FanOutIsPacedByTheBudget)
{
    CServerConfig config;
    config.m_byAddend = kAddend;
    config.m_wServerId = kServerId;
    config.m_nHeartbeatSec = 60;
    config.m_nPushRate = 10000; // 20 per 2 ms slice
    config.m_nPushBurst = 50;
    m_pCore = std::make_unique<CServerCore>(config, &m_sink, [this]() { return m_nRandom++; });
    SetLogLevel(ELogLevel::Info);
    const int kClients = 1000;
    std::map<uint16_t, uint32_t> ids; // port -> id
    for (int i = 0; i < kClients; ++i)
    {
        const uint16_t port = static_cast<uint16_t>(45000 + i);
        ids[port] = SignIn(Peer(port));
        List(ids[port], Peer(port), {"u"});
    }
    Tick(m_nNowMs + 1000); // the budget fills up again

    SetResponses({{"u", "new"}});
    std::map<uint16_t, int> pushesTo;
    std::vector<std::size_t> perSlice;
    auto count = [&](bool ackHalf)
    {
        std::size_t n = 0;
        for (const CSent& s : m_sink.Take())
        {
            if (!IsPush(s))
                continue;
            ++n;
            const uint16_t port = ntohs(s.m_peer.m_remote.sin_port);
            ++pushesTo[port];
            if (!ackHalf || port % 2 == 0)
                Deliver(Header(0x01, 0, 0, Read16(s.m_strBytes, 8)), s.m_peer);
        }
        return n;
    };
    // Clients on even ports acknowledge; the others' pushes are sent again.
    perSlice.push_back(count(true));
    EXPECT_EQ(50u, perSlice[0]) << "one burst at once, not a thousand";
    const int64_t start = m_nNowMs;
    int64_t allSentAt = 0;
    // Driven as a worker drives it: the housekeeping tick every 100 ms, and a
    // slice 2 ms after any call that left work for one.
    bool armed = m_pCore->HasPaceWork(m_nNowMs);
    while (m_nNowMs - start < 1200)
    {
        m_nNowMs += 2;
        if ((m_nNowMs - start) % 100 == 0)
            m_pCore->OnTick(m_nNowMs);
        else if (armed)
            m_pCore->Pace(m_nNowMs);
        else
            continue;
        armed = m_pCore->HasPaceWork(m_nNowMs);
        perSlice.push_back(count(true));
        // After a quiet spell the budget holds one burst again, never more.
        ASSERT_LE(perSlice.back(), pushesTo.size() < std::size_t(kClients) ? 21u : 50u)
            << "at " << m_nNowMs - start << " ms";
        if (allSentAt == 0 && pushesTo.size() == std::size_t(kClients))
            allSentAt = m_nNowMs - start;
    }
    EXPECT_GE(allSentAt, 90) << "1000 pushes at 10,000 a second take about 95 ms";
    EXPECT_LE(allSentAt, 100);
    for (const auto& entry : pushesTo)
        EXPECT_EQ(entry.first % 2 == 0 ? 1 : 2, entry.second) << "port " << entry.first;
    SetLogLevel(ELogLevel::Debug);
}

} // namespace
