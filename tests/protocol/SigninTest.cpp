// Sign-in, heartbeat and link state against a scripted cache server on
// loopback: the bytes on the wire, the timing in ticks, the log lines.
#include "common/ScriptedServerLink.h"
#include "protocol/UDPClientMsgHandler.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace scripted;
using CLink = CScriptedServerLink<CUDPClientMsgHandler>;

// Drives the sign-in state machine from the server's side: a test starts the handler, reads the
// datagrams it sends, answers them and advances its clock by hand. The path runs from a
// random-value request and its reply to a sign-in request one interval later, then to a reply with
// ids and an interval, and on to periodic heartbeats. A reject or an exhausted set of tries leads
// to a new attempt after one interval. The try count, heartbeat count and interval are globals.
// Heartbeat ticks and retransmission ticks come from separate calls, so a test can move one
// without the other.
TEST(SigninTest, SilentServerGetsFiveGetRandThenARetryOneIntervalLater)
{
    CLink link;
    link.H().Start();
    std::string d = link.Expect(MSG_GetRand);
    EXPECT_EQ(10u, d.size());
    EXPECT_FALSE(AskedAck(d));
    EXPECT_EQ(0u, ClientId(d));
    EXPECT_EQ(0u, ServerId(d));
    std::set<uint16_t> seqs{Seq(d)};

    for (int i = 2; i <= 5; ++i)
    {
        EXPECT_EQ(10u, link.TicksUntilSent(11)) << "GetRand " << i;
        seqs.insert(Seq(link.Expect(MSG_GetRand)));
    }
    EXPECT_EQ(5u, seqs.size()) << "each request has its own sequence number";
    EXPECT_EQ(5u, g_nGetRandTries) << "the attempt used its five tries";
    const std::vector<std::string> lines = link.LogMessages();
    // No tick has passed since the fifth request, yet the failure line is already there: sending
    // the last try ends the attempt, with no further ten-tick wait for an answer. The 60 ticks
    // below therefore count from that send.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("Now TxGetRand", lines[lines.size() - 2]);
    EXPECT_EQ("Failed to send message to server!!", lines[lines.size() - 1]);

    // One interval later the address is chosen again and a new attempt starts.
    EXPECT_EQ(60u, link.TicksUntilSent(61));
    link.Expect(MSG_GetRand);
    // One line comes from the start and one from the retry, which shows that the address is chosen
    // once per attempt and not once per request.
    EXPECT_EQ(2u, link.LogCount("Now set server address to: 127.0.0.1\n"));
    EXPECT_EQ(10u, link.TicksUntilSent(11));
    link.Expect(MSG_GetRand);
    EXPECT_FALSE(link.H().IsOnline());
}

TEST(SigninTest, SigninRequestOneIntervalAfterTheRandomValue)
{
    struct Case
    {
        const char* name;
        bool withAdapter;
        unsigned char random;
        std::string identity;
        // The answer is the random byte plus the test addend, cut to one byte: 0x7F + 0x11 gives
        // 0x90, and 0xEF + 0x11 gives 0x100, which is sent as 0x00. That last case shows that a
        // zero at the front of the body does not cut off the identity behind it.
        unsigned char answer;
    } cases[] = {
        {"with MAC", true, 0x7F, "001A2B3C4D5E0A0B0C0D", 0x90},
        {"serial only", false, 0x7F, "0A0B0C0D", 0x90},
        {"answer byte 0", true, 0xEF, "001A2B3C4D5E0A0B0C0D", 0x00},
    };
    for (const Case& c : cases)
    {
        CLink link;
        link.Identity().m_bWithAdapter = c.withAdapter;
        link.H().Start();
        link.Expect(MSG_GetRand);
        link.GetRandReply(c.random);
        EXPECT_EQ(60u, link.TicksUntilSent(61)) << c.name << ": nothing else, then the request";
        const std::string d = link.Expect(MSG_SigninReq);

        // The body holds the answer byte, the identity and one zero byte. With the 20-character
        // identity that makes 22, and the datagram is 14 + 22 + 1 = 37 bytes, because a further
        // zero follows that the length field does not count.
        const size_t bodyLen = 1 + c.identity.size() + 1;
        ASSERT_EQ(14 + bodyLen + 1, d.size()) << c.name;
        EXPECT_EQ(0x06u, U8(d, 1)) << c.name;
        EXPECT_EQ(0u, ClientId(d)) << c.name;
        EXPECT_EQ(0u, ServerId(d)) << c.name;
        EXPECT_EQ(bodyLen, U32(d, 10)) << c.name;
        EXPECT_EQ(c.answer, U8(d, 14)) << c.name;
        EXPECT_EQ(c.identity, d.substr(15, c.identity.size())) << c.name;
        EXPECT_EQ(std::string(2, '\0'), d.substr(15 + c.identity.size())) << c.name;

        char line[32];
        std::snprintf(line, sizeof(line), "Random got: %.2X\n", c.random);
        EXPECT_EQ(1u, link.LogCount(line)) << c.name;
        EXPECT_EQ(1u, link.LogCount("Received a MSG_GetRandReply\n")) << c.name;
        EXPECT_EQ(1u, link.LogCount("Now TxSigninReq\n")) << c.name;
        EXPECT_TRUE(link.Quiet());
    }
    // Ties the literal answers in the table to the addend the link is set up with, so a changed
    // addend shows here as well. The sum is an int and needs the cast to wrap as the byte on the
    // wire does.
    EXPECT_EQ(cases[0].answer, static_cast<unsigned char>(cases[0].random + kTestAddend));
}

TEST(SigninTest, ReplyIntervalDrivesHeartbeatsEveryThirdReliable)
{
    CLink link;
    link.H().Start();
    link.Expect(MSG_GetRand);
    // The capture has to start before the reply is delivered, since the interval line is printed
    // while the reply is handled.
    testing::internal::CaptureStdout();
    link.CompleteSignin(0x20, 0xC0FFEE01, 0x0102, 30);
    EXPECT_EQ("Heartbeat interval is: 30 seconds\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(30u, g_nHeartbeatInterval);
    EXPECT_EQ(0xC0FFEE01u, link.Socket().GetClientId());
    EXPECT_EQ(1u,
              link.LogCount("Received a MSG_SigninReply, client id allocated: C0FFEE01, serverid: 0102\n"));
    EXPECT_EQ(1u, link.LogCount("Transit to online\n"));

    for (int k = 1; k <= 4; ++k)
    {
        EXPECT_EQ(30u, link.TicksUntilSent(31)) << "heartbeat " << k;
        const std::string d = link.Expect(MSG_Heartbeat);
        EXPECT_EQ(10u, d.size());
        EXPECT_EQ(0xC0FFEE01u, ClientId(d));
        EXPECT_EQ(0x0102u, ServerId(d));
        EXPECT_EQ(k == 3, AskedAck(d)) << "heartbeat " << k;
        // The third heartbeat must be acknowledged, or it stays pending and would end the online
        // period once its retransmissions are used up.
        if (AskedAck(d))
            link.AckOf(d);
    }

    // A reply while online is nobody's answer: ids, interval and period stay.
    testing::internal::CaptureStdout();
    link.SigninReply(0x22, 0x0304, 5, link.NextServerSeq());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1u, link.LogCount("Refused a MSG_SigninReply: no sign-in request is waiting for one\n"));
    EXPECT_TRUE(link.H().IsOnline());
    EXPECT_EQ(30u, g_nHeartbeatInterval);
    // If the refused reply had been taken, its interval of 5 would show here as an earlier
    // heartbeat.
    EXPECT_EQ(30u, link.TicksUntilSent(31));
    const std::string d = link.Expect(MSG_Heartbeat);
    EXPECT_EQ(0xC0FFEE01u, ClientId(d));
    EXPECT_EQ(0x0102u, ServerId(d));
    EXPECT_EQ(1u, link.LogCount("Transit to online\n"));
}

TEST(SigninTest, ReplyIsTakenOnlyWhileARequestWaitsForIt)
{
    // Before the random value, and between it and the sign-in request.
    CLink link;
    link.H().Start();
    link.Expect(MSG_GetRand);
    link.SigninReply(0x22, 0x0304, 5, link.NextServerSeq());
    link.GetRandReply(0x42, link.NextServerSeq());
    link.Tick(10);
    // Each reply carries a new server number. A reused one could be dropped as a repeat before the
    // state is looked at, and the count of two refusals would not be reached.
    link.SigninReply(0x23, 0x0305, 6, link.NextServerSeq());
    EXPECT_EQ(2u, link.LogCount("Refused a MSG_SigninReply: no sign-in request is waiting for one\n"));
    EXPECT_FALSE(link.H().IsOnline());
    EXPECT_EQ(60u, g_nHeartbeatInterval);
    EXPECT_EQ(0u, link.Socket().GetClientId());
    EXPECT_EQ(0u, link.H().GetServerId());
    // The sign-in request was due 60 ticks after the random value and 10 have passed. The refused
    // replies have neither moved it nor brought it forward.
    EXPECT_EQ(50u, link.TicksUntilSent(51)) << "the sign-in request goes out as planned";
    link.Expect(MSG_SigninReq);
    link.SigninReply(0x24, 0x0306, 7, link.NextServerSeq());
    EXPECT_TRUE(link.H().IsOnline());
    EXPECT_EQ(7u, g_nHeartbeatInterval);
    EXPECT_EQ(0x24u, link.Socket().GetClientId());
}

TEST(SigninTest, IntervalOutsideOneToAnHourIsRefused)
{
    struct Case
    {
        uint32_t interval;
        bool taken;
    };
    // Both ends of the range are tested with the value just outside. The largest 32-bit value
    // would be -1 if it were read as signed, and must be refused as too large.
    const Case cases[] = {{0, false}, {1, true}, {3600, true}, {3601, false}, {4294967295u, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.interval);
        // A new link per case also brings the interval back to 60: the case after 3600 waits 60
        // ticks for its sign-in request and expects 60 again after the refusal.
        CLink link;
        link.H().Start();
        link.Expect(MSG_GetRand);
        link.GetRandReply(0x42, link.NextServerSeq());
        link.Tick(60);
        link.Expect(MSG_SigninReq);
        testing::internal::CaptureStdout();
        link.SigninReply(0x22, 0x0304, c.interval, link.NextServerSeq());
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.taken, link.H().IsOnline());
        if (c.taken)
        {
            EXPECT_EQ(c.interval, g_nHeartbeatInterval);
            EXPECT_EQ(c.interval, link.TicksUntilSent(c.interval + 1)) << "the first heartbeat";
            continue;
        }
        char line[128];
        std::snprintf(
            line, sizeof(line),
            "Refused a MSG_SigninReply with a heartbeat interval of %u seconds: outside 1 to 3600\n",
            static_cast<unsigned>(c.interval));
        EXPECT_EQ(1u, link.LogCount(line));
        // Nothing on standard output means the refusal came before the interval was announced, and
        // the checks below show that no part of the reply was kept.
        EXPECT_EQ("", printed);
        EXPECT_EQ(60u, g_nHeartbeatInterval);
        EXPECT_EQ(0u, link.Socket().GetClientId());
        // Still waiting: the request is repeated, and a sound reply is taken.
        EXPECT_EQ(10u, link.TicksUntilSent(11));
        link.Expect(MSG_SigninReq);
        link.SigninReply(0x22, 0x0304, 2, link.NextServerSeq());
        EXPECT_TRUE(link.H().IsOnline());
        EXPECT_EQ(2u, g_nHeartbeatInterval);
    }
}

TEST(SigninTest, HeartbeatCountWrapsAndRunsOnAcrossOnlinePeriods)
{
    CLink link;
    // Set after the link is built and before the start, so the first heartbeat has count 253.
    g_byHeartbeatCount = 252;
    link.H().Start();
    link.Expect(MSG_GetRand);
    link.CompleteSignin(0x01, 7, 9, 30);

    // Counts 253, 254, 255, 0 (the 256th), 1.
    const bool reliable[] = {false, false, true, true, false};
    for (bool expected : reliable)
    {
        EXPECT_EQ(30u, link.TicksUntilSent(31));
        const std::string d = link.Expect(MSG_Heartbeat);
        EXPECT_EQ(expected, AskedAck(d)) << "count " << unsigned(g_byHeartbeatCount);
        if (AskedAck(d))
            link.AckOf(d);
    }

    // A reject while online: one more heartbeat (count 2) at once, offline,
    // the failure line, then nothing until the retry after one interval.
    link.Deliver(Datagram(0x05, 0, 0, link.NextServerSeq(), 0));
    EXPECT_FALSE(AskedAck(link.Expect(MSG_Heartbeat)));
    EXPECT_FALSE(link.H().IsOnline());
    EXPECT_EQ(30u, link.TicksUntilSent(31));
    link.Expect(MSG_GetRand);

    // The next online period goes on from count 3: its first heartbeat is reliable.
    link.CompleteSignin(0x02, 7, 9, 30);
    EXPECT_EQ(30u, link.TicksUntilSent(31));
    EXPECT_TRUE(AskedAck(link.Expect(MSG_Heartbeat)));
    // Signing in does not reset the count. Otherwise this heartbeat would have had count 1 and
    // asked for no acknowledgement.
    EXPECT_EQ(3u, g_byHeartbeatCount);
}

TEST(SigninTest, GivenUpHeartbeatSendsOneMoreGoesOfflineAndWaits)
{
    CLink link;
    link.H().Start();
    link.Expect(MSG_GetRand);
    link.CompleteSignin(0x01, 0xAB, 0x0C, 30);
    for (int k = 1; k <= 2; ++k)
    {
        EXPECT_EQ(30u, link.TicksUntilSent(31));
        link.Expect(MSG_Heartbeat);
    }
    EXPECT_EQ(30u, link.TicksUntilSent(31));
    const std::string third = link.Expect(MSG_Heartbeat);
    ASSERT_TRUE(AskedAck(third));

    // Never acknowledged: nine retransmissions, 9 ticks of 100 ms apart.
    link.RetransTick(80);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Seq(third), Seq(link.Expect(MSG_Heartbeat)));
    EXPECT_TRUE(link.Quiet());
    EXPECT_TRUE(link.H().IsOnline());
    link.RetransTick(1);
    // The whole datagram is compared, not just its number: a retransmission repeats the same
    // bytes.
    EXPECT_EQ(third, link.Expect(MSG_Heartbeat)) << "the tenth transmission";

    // Giving up happens in the same tick as the last transmission, so the farewell heartbeat is
    // already waiting behind it. It is a new message with its own number and count 4, hence not
    // reliable.
    const std::string last = link.Expect(MSG_Heartbeat);
    EXPECT_NE(Seq(third), Seq(last));
    EXPECT_FALSE(AskedAck(last)) << "the fourth heartbeat";
    EXPECT_FALSE(link.H().IsOnline());
    const std::vector<std::string> lines = link.LogMessages();
    ASSERT_GE(lines.size(), 3u);
    // The order matters: leaving the online state is logged before the failure is, as the exit
    // comes before entering the failed state.
    EXPECT_EQ("Transit to offline", lines[lines.size() - 2]);
    EXPECT_EQ("Failed to send message to server!!", lines[lines.size() - 1]);

    EXPECT_EQ(30u, link.TicksUntilSent(31)) << "no heartbeat before the next attempt";
    link.Expect(MSG_GetRand);
}

TEST(SigninTest, RejectFailsWaitingStatesButNotGotRand)
{
    {
        CLink link;
        link.H().Start();
        link.Expect(MSG_GetRand);
        link.Deliver(Datagram(0x05, 0, 0, 1, 0));
        EXPECT_EQ(1u, link.LogCount("Failed to send message to server!!\n")) << "in ST_WaitRand";
        // A repeat timer left running would send after 10 ticks. Sixty shows that the reject
        // cancelled it and that just the retry is pending.
        EXPECT_EQ(60u, link.TicksUntilSent(61)) << "the GetRand repeat is gone";
        link.Expect(MSG_GetRand);
    }
    {
        CLink link;
        link.H().Start();
        link.Expect(MSG_GetRand);
        link.GetRandReply(0x42);
        link.Tick(10);
        link.Deliver(Datagram(0x05, 0, 0, 2, 0));
        // Between the random value and the sign-in request no message waits for an answer, so the
        // reject has nothing to fail. Ten of the 60 ticks are gone and 50 remain.
        EXPECT_EQ(50u, link.TicksUntilSent(51)) << "the sign-in request still follows";
        link.Expect(MSG_SigninReq);
        EXPECT_EQ(0u, link.LogCount("Failed to send message to server!!\n"));
    }
}

TEST(SigninTest, LateRandomValueChangesTheNextAnswer)
{
    CLink link;
    link.H().Start();
    link.Expect(MSG_GetRand);
    link.GetRandReply(0x30);
    link.Tick(60);
    EXPECT_EQ(0x41u, U8(link.Expect(MSG_SigninReq), 14));

    // The second random value arrives while the sign-in request waits for its reply. It replaces
    // the stored value but sends nothing: the repeat due after ten ticks carries 0x50 + 0x11 =
    // 0x61, where the first request had 0x30 + 0x11 = 0x41.
    link.GetRandReply(0x50, 101);
    EXPECT_TRUE(link.Quiet()) << "no request of its own";
    EXPECT_EQ(1u, link.LogCount("Random got: 50\n"));
    EXPECT_EQ(10u, link.TicksUntilSent(11));
    EXPECT_EQ(0x61u, U8(link.Expect(MSG_SigninReq), 14));
}

// Each attempt has its five tries of each request, however many the one
// before it used: a later attempt does not give up early.
TEST(SigninTest, EveryAttemptHasFiveTriesOfEachRequest)
{
    CLink link;
    link.H().Start();
    link.Expect(MSG_GetRand);
    // The first attempt uses up two tries of each request on purpose. With counters carried over,
    // the next attempt would fail after three sign-in requests instead of five.
    EXPECT_EQ(10u, link.TicksUntilSent(11));
    link.Expect(MSG_GetRand);
    link.GetRandReply(0x01, link.NextServerSeq());
    link.Tick(60);
    link.Expect(MSG_SigninReq);
    EXPECT_EQ(10u, link.TicksUntilSent(11));
    link.Expect(MSG_SigninReq);
    // An interval of 60 equals the starting value, so the waits below stay at 60 ticks.
    link.SigninReply(5, 6, 60, link.NextServerSeq());
    ASSERT_TRUE(link.H().IsOnline()) << "on the second request of each kind";

    // The link fails; the next attempt gets its random value at once, then
    // five sign-in requests go unanswered.
    link.Deliver(Datagram(0x05, 0, 0, link.NextServerSeq(), 0));
    link.Expect(MSG_Heartbeat);
    EXPECT_EQ(60u, link.TicksUntilSent(61));
    link.Expect(MSG_GetRand);
    link.GetRandReply(0x02, link.NextServerSeq());
    link.Tick(60);
    link.Expect(MSG_SigninReq);
    for (int i = 2; i <= 5; ++i)
    {
        // The single failure so far is the one from the reject. Checking before each repeat shows
        // that the attempt has not ended early.
        EXPECT_EQ(1u, link.LogCount("Failed to send message to server!!\n"))
            << "before sign-in request " << i;
        EXPECT_EQ(10u, link.TicksUntilSent(11));
        link.Expect(MSG_SigninReq);
    }
    EXPECT_EQ(2u, link.LogCount("Failed to send message to server!!\n")) << "after the fifth";
    // The log line is the same for both kinds of failure; the stored reason tells an unanswered
    // sign-in request from an unanswered random-value request.
    EXPECT_EQ(LINKFAIL_NoSigninReply, link.H().GetLastFailure());

    // And the attempt after it sends five MSG_GetRand.
    EXPECT_EQ(60u, link.TicksUntilSent(61));
    link.Expect(MSG_GetRand);
    for (int i = 2; i <= 5; ++i)
    {
        EXPECT_EQ(2u, link.LogCount("Failed to send message to server!!\n")) << "before GetRand " << i;
        EXPECT_EQ(10u, link.TicksUntilSent(11));
        link.Expect(MSG_GetRand);
    }
    EXPECT_EQ(3u, link.LogCount("Failed to send message to server!!\n")) << "after the fifth";
    EXPECT_EQ(LINKFAIL_NoRandom, link.H().GetLastFailure());
}

TEST(SigninTest, ServerMessagesOfClientTypesOnlyLog)
{
    CLink link;
    link.H().Start();
    link.Expect(MSG_GetRand);
    const size_t before = link.LogMessages().size();
    // 0x06 is the type byte of the client's own sign-in request. Coming from the server, such
    // types add one log line each and must not move the state.
    link.Deliver(Datagram(0x02, 0, 0, 11, 0));
    link.Deliver(Datagram(0x06, 0, 0, 12, 0));
    link.Deliver(Datagram(0x07, 0, 0, 13, 0));
    const std::vector<std::string> lines = link.LogMessages();
    ASSERT_EQ(before + 3, lines.size());
    EXPECT_EQ("Received unknown message type: 2", lines[before]);
    EXPECT_EQ("Received unknown message type: 6", lines[before + 1]);
    EXPECT_EQ("Received unknown message type: 7", lines[before + 2]);
    EXPECT_TRUE(link.Quiet());
    EXPECT_EQ(10u, link.TicksUntilSent(11)) << "still waiting for the random value";
    link.Expect(MSG_GetRand);
}

TEST(SigninTest, WithoutASocketNothingMoves)
{
    // The count is global and may hold what an earlier test left, and no link is built here.
    g_nGetRandTries = 0;
    CUDPClientMsgHandler handler(nullptr);
    handler.Start();
    // A hundred ticks are more than the ten-tick repeat and the 60-tick interval, so a timer
    // started without a socket would have come due.
    for (int i = 0; i < 100; ++i)
        CEasyTimerHolder::OnTimerTick(static_cast<CEasyTimerHolder*>(&handler));
    EXPECT_EQ(0u, g_nGetRandTries);
    EXPECT_FALSE(handler.IsOnline());
    Json::Value doc;
    doc["Cmd"] = "x";
    EXPECT_EQ(nullptr, handler.MakeJsonMessage(doc));
}

TEST(SigninTest, JsonMessagesArePrintedByDefault)
{
    CLink link;
    link.H().Start();
    link.Expect(MSG_GetRand);
    testing::internal::CaptureStdout();
    link.Deliver(JsonDatagram(
        "{\"Cmd\":\"X\",\"ClientID\":\"c1\",\"URLList\":[{\"URL\":\"u1\"},{\"URL\":\"u2\"}]}", 21));
    link.Deliver(JsonDatagram("[{\"Cmd\":\"Y\"}]", 22));
    link.Deliver(JsonDatagram("{\"Cmd\":{\"k\":1},\"URLList\":[[1]]}", 23));
    // The first body gives the four filled lines. The array and the body with members of the wrong
    // type add just three empty lines between them, and neither throws.
    EXPECT_EQ("X\nc1\nu1\nu2\n\n\n\n", testing::internal::GetCapturedStdout());
    link.Expect(MSG_Ack);
    link.Expect(MSG_Ack);
    link.Expect(MSG_Ack);
}

} // namespace
