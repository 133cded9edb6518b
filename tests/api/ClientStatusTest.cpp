// The client's status document over the local API's "/Status" path, read
// with raw HTTP while a scripted cache server drives the real handler and
// client socket. The handler's timer table and the socket's retransmission
// are ticked by hand, so every time in the document is exact.
#include "api/ClientStatus.h"

#include "common/EventBaseTest.h"
#include "common/LocalApiRawClient.h"
#include "common/ScriptedServerLink.h"
#include "common/ScriptedUdpPeer.h"
#include "common/TestDir.h"
#include "common/TestProcess.h"
#include "http/UserInteractSvr.h"
#include "protocol/KestrumClientMsgHandler.h"
#include "protocol/URLCache.h"

#include <cstdlib>
#include <event2/event.h>
#include <functional>
#include <gtest/gtest.h>
#include <json/json.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace scripted;
using localapi_test::CRawReply;

const char kPrefix[] = "APIResult;00;";

// The real handler and client socket wired to a scripted server, and a local
// API server on a private event base serving "/Status" from them, as the
// service assembly wires them. The test thread runs everything.
class CStatusRig
{
public:
    CStatusRig()
    {
        m_pBase.reset(event_base_new());
        const unsigned short port = localapi_test::FreeLoopbackPort();
        m_pServer.reset(new CUserInteractSvr(m_pBase.get(), port, H().GetURLCache()));
        m_pStatus.reset(new CClientStatus(&H(), &m_link.Socket(), port, [this] { return m_tNow; }));
        m_pServer->SetStatusSource(m_pStatus.get());
    }

    CKestrumClientMsgHandler& H() { return m_link.H(); }
    CURLCache& Cache() { return *H().GetURLCache(); }
    CScriptedServerLink<CKestrumClientMsgHandler>& Link() { return m_link; }
    CUserInteractSvr& Server() { return *m_pServer; }
    CClientStatus& StatusSource() { return *m_pStatus; }

    CRawReply Ask(const std::string& target, const std::string& method = "GET")
    {
        return localapi_test::SplitReply(
            localapi_test::Exchange(m_pBase.get(), m_pServer->GetPort(), localapi_test::Get(target, method)));
    }

    // The document behind "APIResult;00;", which must be one line of JSON.
    Json::Value Status()
    {
        m_strLastBody = Ask("/Status").strBody;
        Json::Value doc;
        EXPECT_EQ(0u, m_strLastBody.compare(0, sizeof(kPrefix) - 1, kPrefix)) << m_strLastBody;
        const std::string text = m_strLastBody.substr(std::min(m_strLastBody.size(), sizeof(kPrefix) - 1));
        EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n'));
        EXPECT_EQ('\n', text.empty() ? '\0' : text.back());
        Json::Reader reader;
        EXPECT_TRUE(reader.parse(text, doc)) << text;
        EXPECT_TRUE(doc.isObject()) << text;
        return doc;
    }
    const std::string& LastBody() const { return m_strLastBody; }

    // Lets the client socket read every datagram waiting for it.
    void Pump()
    {
        ASSERT_TRUE(scripted::WaitReadable(m_link.Socket().GetFd(), 1000));
        while (scripted::WaitReadable(m_link.Socket().GetFd(), 0))
            m_link.Socket().OnEvent(m_link.Socket().GetFd(), EV_READ);
    }

    // From a machine that has just sent MSG_GetRand to online.
    void CompleteSignin(uint32_t clientId, uint16_t serverId, uint32_t interval)
    {
        testing::internal::CaptureStdout(); // the interval line
        m_link.CompleteSignin(0x33, clientId, serverId, interval);
        testing::internal::GetCapturedStdout();
    }

    void StartAndGoOnline(uint32_t interval)
    {
        H().Start();
        m_link.Expect(MSG_GetRand);
        CompleteSignin(0x51, 0x0A, interval);
    }

    // Takes everything the client sent off the server socket, acknowledging
    // what asks for it; the datagrams in order.
    std::vector<std::string> Drain()
    {
        std::vector<std::string> got;
        std::string d;
        while (m_link.Server().HasDatagram() && m_link.Server().Receive(d, 0))
        {
            got.push_back(d);
            if (AskedAck(d))
                m_link.AckOf(d);
        }
        return got;
    }

    int64_t m_tNow = 1700000000;

private:
    CScriptedServerLink<CKestrumClientMsgHandler> m_link;
    std::unique_ptr<event_base, CCheckedEventBaseFree> m_pBase;
    std::unique_ptr<CUserInteractSvr> m_pServer;
    std::unique_ptr<CClientStatus> m_pStatus;
    std::string m_strLastBody;
};

TEST(ClientStatusTest, LinkStateFollowsTheSigninWithIdsIntervalAndTimes)
{
    CStatusRig r;
    auto& link = r.Link();
    Json::Value s = r.Status();
    EXPECT_FALSE(s["Version"].asString().empty());
    EXPECT_EQ(static_cast<unsigned>(TestProcessId()), s["ProcessId"].asUInt());
    EXPECT_EQ(r.m_tNow, s["Started"].asInt64());
    EXPECT_EQ(r.m_tNow, s["Now"].asInt64());
    EXPECT_EQ(r.Server().GetPort(), s["LocalApiPort"].asUInt());
    EXPECT_EQ("Idle", s["LinkState"].asString());
    EXPECT_TRUE(s["NextStepSeconds"].isNull());
    EXPECT_EQ("127.0.0.1", s["ServerHost"].asString());
    EXPECT_EQ(link.Server().Port(), s["ServerPort"].asUInt());
    EXPECT_EQ("127.0.0.1", s["ServerAddress"].asString());
    EXPECT_EQ(Json::Value(Json::arrayValue), s["ResolvedAddresses"]) << "a dotted host is not resolved";
    EXPECT_EQ(0u, s["ClientId"].asUInt());
    EXPECT_EQ(60u, s["HeartbeatInterval"].asUInt());
    EXPECT_EQ(0u, s["SigninAttempts"].asUInt());
    EXPECT_TRUE(s["LastServerDatagramSeconds"].isNull());
    EXPECT_EQ("None", s["LastOfflineReason"].asString());

    r.H().Start();
    link.Expect(MSG_GetRand);
    s = r.Status();
    EXPECT_EQ("WaitRand", s["LinkState"].asString());
    EXPECT_EQ(10u, s["NextStepSeconds"].asUInt());
    EXPECT_EQ(1u, s["SigninAttempts"].asUInt());
    link.Tick(3);
    r.m_tNow += 3;
    s = r.Status();
    EXPECT_EQ(3u, s["LinkStateSeconds"].asUInt());
    EXPECT_EQ(7u, s["NextStepSeconds"].asUInt());
    EXPECT_EQ(r.m_tNow - 3, s["Started"].asInt64());

    link.GetRandReply(0x42, link.NextServerSeq());
    s = r.Status();
    EXPECT_EQ("GotRand", s["LinkState"].asString());
    EXPECT_EQ(0u, s["LinkStateSeconds"].asUInt());
    EXPECT_EQ(60u, s["NextStepSeconds"].asUInt()) << "the sign-in request waits one default interval";
    EXPECT_EQ(0u, s["LastServerDatagramSeconds"].asUInt());
    link.RetransTick(25);
    EXPECT_EQ(2u, r.Status()["LastServerDatagramSeconds"].asUInt());

    EXPECT_EQ(60u, link.TicksUntilSent(61));
    link.Expect(MSG_SigninReq);
    s = r.Status();
    EXPECT_EQ("WaitSignin", s["LinkState"].asString());
    EXPECT_EQ(10u, s["NextStepSeconds"].asUInt());

    testing::internal::CaptureStdout();
    link.SigninReply(0xC0FFEE01, 0x0102, 30, link.NextServerSeq());
    testing::internal::GetCapturedStdout();
    s = r.Status();
    EXPECT_EQ("Online", s["LinkState"].asString());
    EXPECT_EQ(0xC0FFEE01u, s["ClientId"].asUInt());
    EXPECT_EQ(0x0102u, s["ServerId"].asUInt());
    EXPECT_EQ(30u, s["HeartbeatInterval"].asUInt());
    EXPECT_EQ(1u, s["Signins"].asUInt());
    EXPECT_EQ(30u, s["NextStepSeconds"].asUInt()) << "the first heartbeat";
    link.Tick(12);
    s = r.Status();
    EXPECT_EQ(12u, s["LinkStateSeconds"].asUInt());
    EXPECT_EQ(18u, s["NextStepSeconds"].asUInt());

    // A refusal: offline, one interval (now 30 s) until the retry.
    link.Deliver(Datagram(0x05, 0, 0, link.NextServerSeq(), 0));
    r.Drain(); // the heartbeat sent on the way out
    s = r.Status();
    EXPECT_EQ("Failed", s["LinkState"].asString());
    EXPECT_EQ("SigninRejected", s["LastOfflineReason"].asString());
    EXPECT_EQ(30u, s["NextStepSeconds"].asUInt());
    EXPECT_EQ(0u, s["LinkStateSeconds"].asUInt());

    // The retry passes through idle (the server id is forgotten there) and asks again.
    EXPECT_EQ(30u, link.TicksUntilSent(31));
    link.Expect(MSG_GetRand);
    s = r.Status();
    EXPECT_EQ("WaitRand", s["LinkState"].asString());
    EXPECT_EQ(2u, s["SigninAttempts"].asUInt());
    EXPECT_EQ(1u, s["Signins"].asUInt());
    EXPECT_EQ(0u, s["ServerId"].asUInt());
    EXPECT_EQ("SigninRejected", s["LastOfflineReason"].asString()) << "kept until the next failure";
}

// A server host that names nothing: no address has been chosen yet, so the
// socket's address is 0.0.0.0 port 0, which the document must not show as an
// address. The host text is not UTF-8 (a Latin-1 "é"); the document still is,
// so a strict reader takes it: Python's json, after a strict UTF-8 decoding.
TEST(ClientStatusTest, BeforeAnyAddressAndWithAHostThatIsNotUtf8)
{
    const std::string host = "caf\xE9.example";
    CClientReliableUDPSocket socket(
        nullptr, nullptr, host, CClientReliableUDPSocket::kServerPort,
        [](const std::string&, std::vector<std::string>& addresses, bool clearFirst)
        {
            if (clearFirst)
                addresses.clear();
            return 0;
        });
    ASSERT_EQ(0, socket.GetServerAddr().wPort);
    CClientStatus status(nullptr, &socket, 28324, [] { return int64_t(1700000000); });
    std::string text;
    status.WriteStatus(text);

    Json::Value doc;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(text, doc)) << text;
    EXPECT_EQ("", doc["ServerAddress"].asString());
    EXPECT_TRUE(doc["ServerAddress"].isString());
    EXPECT_EQ(Json::Value(Json::arrayValue), doc["ResolvedAddresses"]);
    EXPECT_EQ("caf\xC3\xA9.example", doc["ServerHost"].asString()) << "the byte as its Latin-1 character";

    const std::string python = TestFindProgram("python3");
    if (python.empty())
        GTEST_SKIP()
            << "the strict reader, python3, is not installed (a Linux program beside a Windows test)";
    CTestDir dir;
    CTestDir::Write(dir.File("status.json"), text);
    CTestChild reader3;
    ASSERT_TRUE(reader3.StartProgram(
        python, {"-c",
                 "import json, sys; d = json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\")); "
                 "print(d[\"ServerHost\"].encode(\"unicode_escape\").decode(), repr(d[\"ServerAddress\"]))",
                 dir.File("status.json")}));
    ASSERT_TRUE(reader3.Wait(20000));
    EXPECT_EQ(0, reader3.ExitCode()) << reader3.Output();
    EXPECT_EQ("caf\\xe9.example ''\n", reader3.Output());
}

TEST(ClientStatusTest, EachWayOfFailingIsNamed)
{
    struct Case
    {
        const char* reason;
        std::function<void(CStatusRig&)> drive;
    } cases[] = {
        {"NoRandomValue", [](CStatusRig& r) { r.Link().Tick(40); }},
        {"NoSigninReply",
         [](CStatusRig& r)
         {
             r.Link().GetRandReply(0x01, r.Link().NextServerSeq());
             r.Link().Tick(60 + 40);
         }},
        {"MessageGivenUp",
         [](CStatusRig& r)
         {
             r.CompleteSignin(5, 6, 20);
             r.Link().Tick(60); // the third heartbeat asks for an acknowledgement that never comes
             r.Link().RetransTick(81);
         }},
        {"SigninRejected",
         [](CStatusRig& r)
         {
             r.Link().GetRandReply(0x01, r.Link().NextServerSeq());
             r.Link().Tick(60);
             r.Link().Deliver(Datagram(0x05, 0, 0, r.Link().NextServerSeq(), 0));
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        CStatusRig r;
        r.H().Start();
        r.Link().Expect(MSG_GetRand);
        c.drive(r);
        const Json::Value s = r.Status();
        EXPECT_EQ("Failed", s["LinkState"].asString());
        EXPECT_EQ(c.reason, s["LastOfflineReason"].asString());
    }
}

TEST(ClientStatusTest, CountersFollowDuplicatesStrangersBadHeadersAndPushes)
{
    CStatusRig r;
    auto& link = r.Link();
    r.StartAndGoOnline(30);
    r.Cache().AddRequest("http://secret.test/1", "7");
    r.Cache().AddRequest("http://secret.test/2", "7");
    r.Cache().AddRequest("http://secret.test/3", "8");
    Json::Value s = r.Status();
    EXPECT_EQ(3u, s["URLs"].asUInt());
    EXPECT_EQ(0u, s["URLsAnswered"].asUInt());
    EXPECT_EQ(2u, s["Callers"].asUInt());
    const Json::Value before = s;

    // A push of two responses, then the very same datagram again.
    const std::string push =
        JsonDatagram("{\"Cmd\":\"URLSubResp\",\"URLList\":["
                     "{\"URL\":{\"Address\":\"http://secret.test/1\",\"Response\":\"resp-1\"}},"
                     "{\"URL\":{\"Address\":\"http://secret.test/2\",\"Response\":\"resp-2\"}}]}",
                     link.NextServerSeq());
    link.Deliver(push);
    link.Deliver(push);
    EXPECT_EQ(2u, r.Drain().size()) << "both copies acknowledged";

    // A stranger's well-formed datagram, sent to the client's own port.
    CScriptedUdpPeer stranger;
    ASSERT_TRUE(stranger.SendTo(LocalPortOf(link.Socket().GetFd()), KwDatagram(0x03, 0, 0, 77, 0x99000000)));
    r.Pump();

    // From the server: bad magic, a type code above 8, a short type longer than its buffer.
    std::string badMagic = Datagram(0x03, 0, 0, link.NextServerSeq(), 0);
    badMagic[0] = 0x00;
    link.Deliver(badMagic);
    link.Deliver(Datagram(0x09, 0, 0, link.NextServerSeq(), 0));
    link.Deliver(Datagram(0x03, 0, 0, link.NextServerSeq(), 0, std::string(86, 'x')));

    // A push for a URL the store does not hold stores nothing.
    link.Deliver(JsonDatagram("{\"Cmd\":\"URLSubResp\",\"URLList\":["
                              "{\"URL\":{\"Address\":\"http://other.test/\",\"Response\":\"resp-3\"}}]}",
                              link.NextServerSeq()));
    r.Drain();

    s = r.Status();
    EXPECT_EQ(1u, s["RefusedDuplicates"].asUInt());
    EXPECT_EQ(1u, s["RefusedStrangers"].asUInt());
    EXPECT_EQ(3u, s["RefusedBadHeaders"].asUInt());
    EXPECT_EQ(2u, s["PushesReceived"].asUInt());
    EXPECT_EQ(2u, s["ResponsesStored"].asUInt());
    EXPECT_EQ(3u, s["URLs"].asUInt());
    EXPECT_EQ(2u, s["URLsAnswered"].asUInt());
    EXPECT_EQ(2u, s["Callers"].asUInt());
    EXPECT_EQ("Online", s["LinkState"].asString()) << "none of it disturbed the link";
    EXPECT_EQ(0u, before["RefusedStrangers"].asUInt() + before["RefusedBadHeaders"].asUInt() +
                      before["RefusedDuplicates"].asUInt() + before["PushesReceived"].asUInt());

    // No URL or response text reaches the document.
    for (const char* secret : {"secret.test", "other.test", "resp-"})
        EXPECT_EQ(std::string::npos, r.LastBody().find(secret)) << secret;
}

TEST(ClientStatusTest, LastListCountsWhatAnOversizeListLeftOut)
{
    CStatusRig r;
    auto& link = r.Link();
    r.StartAndGoOnline(30);
    EXPECT_TRUE(r.Status()["LastListSeconds"].isNull());
    const unsigned total = 3000;
    for (unsigned i = 0; i < total; ++i)
    {
        char url[64];
        std::snprintf(url, sizeof(url), "http://example.com/resource/%06u/abcdefgh", i);
        r.Cache().AddRequest(url, "1");
    }
    link.Tick(30);
    std::string list;
    ASSERT_TRUE(link.Server().Receive(list, 1000));
    ASSERT_EQ(unsigned(MSG_Json), Type(list));
    Json::Value sent;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(JsonText(list), sent));
    const unsigned listed = sent["URLList"].size();
    ASSERT_GT(listed, 0u);
    ASSERT_LT(listed, total);

    Json::Value s = r.Status();
    EXPECT_EQ(0u, s["LastListSeconds"].asUInt());
    EXPECT_EQ(listed, s["LastListURLs"].asUInt());
    EXPECT_EQ(total - listed, s["LastListLeftOut"].asUInt());
    EXPECT_EQ(1u, s["ReliablePending"].asUInt()) << "the list waits for its acknowledgement";
    EXPECT_EQ(total, s["URLs"].asUInt());

    link.AckOf(list);
    link.Tick(5);
    s = r.Status();
    EXPECT_EQ(0u, s["ReliablePending"].asUInt());
    EXPECT_EQ(5u, s["LastListSeconds"].asUInt());
}

TEST(ClientStatusTest, PathAnswersHeadAndQueriesAndNothingWithoutASource)
{
    CStatusRig r;
    const CRawReply head = r.Ask("/Status", "HEAD");
    EXPECT_EQ("HTTP/1.1 200 Client", head.strStatusLine);
    EXPECT_EQ("", head.strBody);
    EXPECT_EQ(0u, r.Ask("/Status?verbose=1").strBody.find(kPrefix));
    EXPECT_EQ("APIResult;01;Un-implemented methods!", r.Ask("/status").strBody);

    r.Server().SetStatusSource(nullptr);
    EXPECT_EQ("APIResult;01;Un-implemented methods!", r.Ask("/Status").strBody);
    EXPECT_EQ("APIResult;00;", r.Ask("/RequestURL?url=u&clientid=7").strBody) << "the other paths stay";
    r.Server().SetStatusSource(&r.StatusSource());
    EXPECT_EQ(0u, r.Ask("/Status").strBody.find(kPrefix));
}

} // namespace
