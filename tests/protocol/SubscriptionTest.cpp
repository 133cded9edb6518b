// The URL subscription against a scripted cache server on loopback: when the
// list goes out and what it holds, how pushed responses reach the store, what
// is refused; and the JSON text that keeps URL bytes exact.
#include "common/EventBaseTest.h"
#include "common/ScriptedServerLink.h"
#include "common/TestDir.h"
#include "common/TestProcess.h"
#include "platform/PlatformThread.h"
#include "protocol/JsonText.h"
#include "protocol/KestrumClientMsgHandler.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace
{

using namespace scripted;

// Tests how the client keeps a cache server informed of the URLs its callers want and how pushed
// responses get back into the cache. Callers add or remove requests in the cache; on its interval
// tick the handler sends the full list if it changed, and the server answers with pushes that the
// handler checks and stores. The cache reads a clock that the tests set, apart from the ticks that
// drive the handler. Sign-in has to be completed before a list goes out. Later tests cover lost or
// late messages, new sessions, the datagram size limit and the JSON text itself.
class SubscriptionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Cache().SetClock([this] { return m_tNow; });
    }

    CURLCache& Cache() { return *m_link.H().GetURLCache(); }

    void GoOnline(uint32_t interval)
    {
        m_link.H().Start();
        m_link.Expect(MSG_GetRand);
        m_link.CompleteSignin(0x33, 0x51, 0x0A, interval);
    }

    // n ticks; heartbeats are answered as a server would, and the JSON texts
    // the client sent are returned in order (each acknowledged).
    std::vector<std::string> TickCollect(unsigned n)
    {
        std::vector<std::string> json;
        for (unsigned i = 0; i < n; ++i)
        {
            m_link.Tick();
            std::string d;
            // The socket is emptied after every tick, so a reliable message is answered before the
            // next tick.
            while (m_link.Server().HasDatagram() && m_link.Server().Receive(d, 0))
            {
                if (Type(d) == MSG_Json)
                {
                    EXPECT_TRUE(AskedAck(d));
                    EXPECT_EQ(0x51u, ClientId(d));
                    EXPECT_EQ(0x0Au, ServerId(d));
                    json.push_back(JsonText(d));
                    // The datagrams pile up over a whole test and are not cleared between calls,
                    // so index 0 is the first list the test saw.
                    m_vecLastJsonDatagrams.push_back(d);
                }
                else
                    EXPECT_EQ(unsigned(MSG_Heartbeat), Type(d));
                // Without this the reliable messages would stay pending in the socket.
                if (AskedAck(d))
                    m_link.AckOf(d);
            }
        }
        return json;
    }

    // Every push takes the next server number, so it is not dropped as a repeat of an earlier one.
    void Push(const std::string& text) { m_link.Deliver(JsonDatagram(text, m_link.NextServerSeq())); }

    // Declared before the link, so it outlives the cache, whose clock reads it through the
    // fixture.
    int64_t m_tNow = 1000;
    CScriptedServerLink<CKestrumClientMsgHandler> m_link;
    std::vector<std::string> m_vecLastJsonDatagrams;
};

TEST_F(SubscriptionTest, NoURLNoRequest)
{
    GoOnline(30);
    // Ten intervals of 30 ticks pass with heartbeats alone: an empty cache that never held a URL
    // is no reason for a list.
    EXPECT_TRUE(TickCollect(300).empty());
    EXPECT_TRUE(m_link.H().IsOnline());
    EXPECT_EQ(1u, m_link.LogCount("CKestrumClientMsgHandler: Transit to online\n"));
}

TEST_F(SubscriptionTest, FirstURLListedWithinOneIntervalAndOnlyOnce)
{
    GoOnline(30);
    m_link.Tick(5);
    Cache().AddRequest("a", "1");
    // The clock moves on before the list goes out, so the change lies in an earlier second than
    // the listing. The harder case, both in one second, has its own test.
    m_tNow = 1001;
    // 5 + 25 ticks make up one interval. The list goes out on the interval tick, not at the moment
    // the URL is added.
    const std::vector<std::string> sent = TickCollect(25);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("{\"Cmd\":\"URLSubReq\",\"URLList\":[{\"URL\":\"a\"}]}", sent[0]);
    // The 14 bytes are the message header.
    EXPECT_EQ(14u + sent[0].size() + 2, m_vecLastJsonDatagrams[0].size()) << "text, line feed, zero byte";

    Cache().AddRequest("a", "2");
    m_tNow = 1002;
    EXPECT_TRUE(TickCollect(90).empty()) << "a second caller of a known URL changes nothing";
}

TEST_F(SubscriptionTest, OneMessageInByteOrderThenNullWhenTheLastGoes)
{
    GoOnline(30);
    Cache().AddRequest("b", "1");
    Cache().AddRequest("a", "1");
    m_tNow = 1001;
    std::vector<std::string> sent = TickCollect(30);
    ASSERT_EQ(1u, sent.size());
    // "b" was added first, yet "a" comes first: the order is that of the bytes and not of the
    // requests.
    EXPECT_EQ("{\"Cmd\":\"URLSubReq\",\"URLList\":[{\"URL\":\"a\"},{\"URL\":\"b\"}]}", sent[0]);

    m_tNow = 1002;
    Cache().RemoveRequest("a", "1");
    Cache().RemoveRequest("b", "1");
    sent = TickCollect(30);
    ASSERT_EQ(1u, sent.size());
    // The last withdrawal still has to be told to the server. The empty list is written as null
    // and not as an empty array.
    EXPECT_EQ("{\"Cmd\":\"URLSubReq\",\"URLList\":null}", sent[0]);
}

TEST_F(SubscriptionTest, ExpiredURLLeavesTheNextList)
{
    GoOnline(30);
    Cache().AddRequest("a", "1");
    Cache().AddRequest("b", "2");
    m_tNow = 1001;
    ASSERT_EQ(1u, TickCollect(30).size());

    // Caller 2 keeps asking for "b"; nobody asks for "a" again.
    m_tNow = 1500;
    Cache().AddRequest("b", "2");
    // "a" was last asked for at 1000 and is now 601 s old, while "b" was renewed at 1500. The
    // sweep drops the first and keeps the second.
    m_tNow = 1601;
    Cache().Sweep();
    EXPECT_EQ(1u, Cache().GetURLCount()) << "only \"b\", asked for 101 s ago, is left";
    const std::vector<std::string> sent = TickCollect(30);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("{\"Cmd\":\"URLSubReq\",\"URLList\":[{\"URL\":\"b\"}]}", sent[0]);
}

TEST_F(SubscriptionTest, SameSecondChangeGoesOutNextAndReconnectSendsTheFullList)
{
    GoOnline(30);
    Cache().AddRequest("a", "1");
    ASSERT_EQ(1u, TickCollect(30).size());
    // The clock stays at 1000 for the whole test, so comparing the second of a change with the
    // second of the last list could not tell that this change is new.
    Cache().AddRequest("b", "1"); // in the very second of the listing
    std::vector<std::string> sent = TickCollect(30);
    ASSERT_EQ(1u, sent.size()) << "a change in the listing's second is not lost";
    EXPECT_EQ("{\"Cmd\":\"URLSubReq\",\"URLList\":[{\"URL\":\"a\"},{\"URL\":\"b\"}]}", sent[0]);
    EXPECT_TRUE(TickCollect(60).empty()) << "and it is sent once";

    // The link fails and comes back: the whole list goes out again.
    m_link.Deliver(Datagram(0x05, 0, 0, m_link.NextServerSeq(), 0));
    EXPECT_FALSE(m_link.H().IsOnline());
    EXPECT_EQ(1u, m_link.LogCount("CKestrumClientMsgHandler: Transit to offline\n"));
    // One tick short of the retry. The 30th tick sends a random-value request, which TickCollect
    // would report as an unexpected type, so that tick is made by hand.
    EXPECT_TRUE(TickCollect(29).empty()) << "nothing while offline";
    m_link.Tick();
    m_link.Expect(MSG_GetRand);
    // The ids are the same as before because TickCollect checks each list against them.
    m_link.CompleteSignin(0x34, 0x51, 0x0A, 30);
    sent = TickCollect(30);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("{\"Cmd\":\"URLSubReq\",\"URLList\":[{\"URL\":\"a\"},{\"URL\":\"b\"}]}", sent[0]);
}

TEST_F(SubscriptionTest, NewerListEndsTheRetransmissionOfAnOlderOne)
{
    // The JSON texts the client sent since the last call; heartbeats are
    // acknowledged, lists only when ackLists.
    auto collect = [this](bool ackLists)
    {
        std::vector<std::string> json;
        std::string d;
        while (m_link.Server().HasDatagram() && m_link.Server().Receive(d, 0))
        {
            const bool isJson = Type(d) == MSG_Json;
            if (isJson)
                json.push_back(JsonText(d));
            // Heartbeats are acknowledged even when lists are not, so that an unanswered list is
            // the one thing left to retransmit.
            if (AskedAck(d) && (!isJson || ackLists))
                m_link.AckOf(d);
        }
        return json;
    };
    const std::string older = "{\"Cmd\":\"URLSubReq\",\"URLList\":[{\"URL\":\"a\"}]}";
    const std::string newer = "{\"Cmd\":\"URLSubReq\",\"URLList\":[{\"URL\":\"a\"},{\"URL\":\"b\"}]}";

    GoOnline(2); // shorter than the 8.1 s a list is retransmitted for
    Cache().AddRequest("a", "1");
    m_tNow = 1001;
    m_link.Tick(2);
    ASSERT_EQ(std::vector<std::string>{older}, collect(false)) << "its acknowledgement is lost";
    // Nine ticks of 100 ms are one retransmission period, so exactly one copy of the older list
    // follows.
    m_link.RetransTick(9);
    ASSERT_EQ(std::vector<std::string>{older}, collect(false)) << "and it is retransmitted";

    Cache().AddRequest("b", "1");
    m_tNow = 1002;
    m_link.Tick(2);
    EXPECT_EQ(std::vector<std::string>{newer}, collect(true));
    // Sending the newer list cancels the older one. A copy of the older list arriving afterwards
    // would take "b" off the server's list again.
    EXPECT_EQ(1u, m_link.LogCount("URLSubReq: retransmission of 1 older list(s) ended\n"));

    // Long past every retransmission of the older list.
    for (int i = 0; i < 10; ++i)
    {
        m_link.RetransTick(10);
        EXPECT_TRUE(collect(true).empty()) << "no list may follow the newer one";
    }
    EXPECT_EQ(0u, m_link.Socket().GetPendingCount());
    // A reliable message that is given up takes the link offline. Cancelling must not count as
    // that.
    EXPECT_TRUE(m_link.H().IsOnline()) << "an ended list is not a given-up one";
}

TEST_F(SubscriptionTest, NewSessionsNumbersAreNotTakenForTheOldSessionsRepeats)
{
    GoOnline(2);
    Cache().AddRequest("a", "1");
    auto push = [this](const std::string& response, uint16_t seq)
    {
        m_link.Deliver(
            JsonDatagram("{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":\"" +
                             response + "\"}}]}",
                         seq));
    };
    // The server numbers are set by hand here, since the test depends on the same number being
    // used in two sessions.
    push("old", 4000);
    push("repeat", 4000);
    EXPECT_EQ("old", Cache().GetResponse("a")) << "a repeat within a session is dropped";

    // The server restarts with a fresh counter; the client signs in anew.
    m_link.Deliver(Datagram(0x05, 0, 0, 4001, 0));
    ASSERT_FALSE(m_link.H().IsOnline());
    m_link.Tick(2);
    std::string d;
    // Skips the acknowledgements and the last heartbeat still queued from the old session. The
    // loop leaves the request in d for the check below.
    while (m_link.Server().Receive(d, 0) && Type(d) != MSG_GetRand)
    {
    }
    ASSERT_EQ(unsigned(MSG_GetRand), Type(d));
    m_link.CompleteSignin(0x34, 0x52, 0x0B, 2);
    push("new", 4000);
    EXPECT_EQ("new", Cache().GetResponse("a")) << "the new session's first push with an old number";
    push("repeat", 4000);
    EXPECT_EQ("new", Cache().GetResponse("a")) << "and its own repeats are still dropped";
}

// The server restarts while the URL list and a reliable heartbeat of the old
// session wait for their acknowledgements. The new sign-in ends them: the
// restarted server, which rejects every message of a client id it does not
// know, never sees them, and one restart costs one sign-in.
TEST_F(SubscriptionTest, NewSigninEndsEveryReliableMessageOfTheOldSession)
{
    const uint32_t oldId = 0x51;
    GoOnline(2);
    Cache().AddRequest("a", "1");
    m_tNow = 1001;
    m_link.Tick(6); // the list at 2 s, heartbeats at 2, 4 and 6 s (the third reliable)
    unsigned lists = 0;
    std::string d;
    // The datagrams are read but not acknowledged, which leaves the list and the third heartbeat
    // pending.
    while (m_link.Server().Receive(d, 0))
        lists += Type(d) == MSG_Json ? 1 : 0;
    ASSERT_EQ(1u, lists);
    ASSERT_EQ(2u, m_link.Socket().GetPendingCount()) << "the list and the third heartbeat, unacknowledged";

    // The restarted server rejects the old session's next message.
    m_link.RetransTick(9);
    ASSERT_TRUE(m_link.Server().Receive(d, 0));
    EXPECT_EQ(oldId, ClientId(d));
    m_link.Deliver(Datagram(0x05, 0, 0, m_link.NextServerSeq(), 0));
    ASSERT_FALSE(m_link.H().IsOnline());
    while (m_link.Server().Receive(d, 0))
    {
    }
    m_link.Tick(2);
    m_link.Expect(MSG_GetRand);
    // The pending messages are gone as soon as the new attempt has sent its first request, before
    // the sign-in is complete.
    EXPECT_EQ(0u, m_link.Socket().GetPendingCount());
    EXPECT_EQ(1u, m_link.LogCount("Signing in anew: retransmission of 2 message(s) of the previous session "
                                  "ended\n"));
    m_link.CompleteSignin(0x34, 0x61, 0x0B, 2);

    // As the restarted server: acknowledge the new session's messages, reject
    // any of the old one's. Long past every retransmission of the old ones.
    unsigned oldSeen = 0, newLists = 0;
    for (int i = 0; i < 120; ++i)
    {
        // One handler tick for ten retransmission ticks keeps both clocks in step at one second.
        // The 120 rounds make 12 s, beyond the 8.1 s of a retransmitted message.
        if (i % 10 == 0)
            m_link.Tick();
        m_link.RetransTick();
        while (m_link.Server().Receive(d, 0))
        {
            if (ClientId(d) == oldId)
            {
                ++oldSeen;
                // A reject of a leftover message would take down the new session and force another
                // sign-in, which the count of sign-ins below would show.
                m_link.Deliver(Datagram(0x05, 0, 0, m_link.NextServerSeq(), 0));
                continue;
            }
            newLists += Type(d) == MSG_Json ? 1 : 0;
            if (AskedAck(d))
                m_link.AckOf(d);
        }
    }
    EXPECT_EQ(0u, oldSeen) << "messages of the old session reached the restarted server";
    EXPECT_TRUE(m_link.H().IsOnline());
    EXPECT_EQ(2u, m_link.H().GetSignins()) << "one restart, one sign-in";
    EXPECT_EQ(1u, newLists) << "the full list again, in the new session";
    // The single failure is the one from the first reject.
    EXPECT_EQ(1u, m_link.LogCount("Failed to send message to server!!\n"));
}

// The server keeps a URL listed until a list without it arrives, and pushes
// only what changes. A URL withdrawn and asked for again before then must get
// back what the server believes it holds, also what was pushed meanwhile;
// once a list without it has been taken, it starts pending again.
TEST(SubscriptionWithdrawalTest, URLAskedForAgainBeforeItsWithdrawalIsListedKeepsItsResponse)
{
    // The steps a case is made of. What matters is whether the server can still believe that the
    // client holds the response when the URL is asked for again.
    enum EStep
    {
        Withdraw,   // its one caller withdraws it
        Expire,     // its one caller goes quiet and the sweep drops it
        AskAgain,   // a caller asks for it again
        PushNewer,  // the server, which still lists it, pushes a change
        ListLost,   // the next list goes out; its acknowledgement is lost
        ListTaken,  // the next list goes out and is acknowledged
        SignInAnew, // the link fails and signs in again
    };
    struct
    {
        const char* name;
        std::vector<EStep> steps;
        // An empty string means that the URL is pending again and its old response is gone.
        const char* want; // what the local API then answers for it
    } cases[] = {
        {"withdrawn and asked again within one tick", {Withdraw, AskAgain}, "r1"},
        {"expired and asked again within one tick", {Expire, AskAgain}, "r1"},
        {"a push while it was withdrawn", {Withdraw, PushNewer, AskAgain}, "r2"},
        {"the list without it lost", {Withdraw, ListLost, AskAgain}, "r1"},
        {"the list without it taken", {Withdraw, ListTaken, AskAgain}, ""},
        {"a new session in between", {Withdraw, SignInAnew, AskAgain}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CScriptedServerLink<CKestrumClientMsgHandler> link;
        CURLCache& cache = *link.H().GetURLCache();
        int64_t now = 1000;
        cache.SetClock([&now] { return now; });
        link.H().Start();
        link.Expect(MSG_GetRand);
        link.CompleteSignin(0x33, 0x51, 0x0A, 30);
        cache.AddRequest("u", "1");
        cache.AddRequest("other", "2");
        // The list of the next tick with a change; acknowledged unless ack is false.
        auto list = [&](bool ack)
        {
            std::vector<std::string> json;
            // Waits up to one interval and stops at the first tick that brings a list. The cache's
            // clock moves one second with each tick, so a change made before the call is older
            // than the list.
            for (int i = 0; i < 30 && json.empty(); ++i)
            {
                now += 1;
                link.Tick();
                std::string sent;
                while (link.Server().Receive(sent, 0))
                {
                    if (Type(sent) == MSG_Json)
                        json.push_back(JsonText(sent));
                    // Heartbeats are acknowledged in either case; the flag decides just for the
                    // list.
                    if (AskedAck(sent) && (Type(sent) != MSG_Json || ack))
                        link.AckOf(sent);
                }
            }
            return json;
        };
        auto push = [&](const std::string& response)
        {
            link.Deliver(JsonDatagram(R"({"Cmd":"URLSubResp","URLList":[{"URL":{"Address":"u","Response":")" +
                                          response + R"("}}]})",
                                      link.NextServerSeq()));
        };
        ASSERT_EQ(1u, list(true).size());
        push("r1");
        ASSERT_EQ("r1", cache.GetResponse("u"));
        for (EStep step : c.steps)
        {
            switch (step)
            {
            case Withdraw:
                cache.RemoveRequest("u", "1");
                break;
            case Expire:
                now += CURLCache::kClientIdleLimit + 1;
                // Renewed after the clock has jumped, so the sweep finds "u" idle for too long but
                // not this URL.
                cache.AddRequest("other", "2");
                cache.Sweep();
                ASSERT_EQ(nullptr, cache.FindEntry("u"));
                break;
            case AskAgain:
                cache.AddRequest("u", "1");
                break;
            case PushNewer:
                push("r2");
                break;
            case ListLost:
                // Without an acknowledgement the client cannot know that the server dropped the
                // URL, so the response must be kept for a caller who comes back.
                ASSERT_EQ(1u, list(false).size());
                break;
            case ListTaken:
                // The acknowledged list tells the client that the server no longer lists the URL.
                // Asked for again, it is new to the server, which will push its response afresh,
                // so the old one is not given out.
                ASSERT_EQ(1u, list(true).size());
                break;
            case SignInAnew:
            {
                link.Deliver(Datagram(0x05, 0, 0, link.NextServerSeq(), 0));
                // One interval of 30 ticks leads from the failure to the next attempt.
                link.Tick(30);
                std::string sent;
                while (link.Server().Receive(sent, 0) && Type(sent) != MSG_GetRand)
                {
                }
                ASSERT_EQ(unsigned(MSG_GetRand), Type(sent));
                // The new session starts from a full list, so a response kept from the old one no
                // longer matches what the server believes the client holds.
                link.CompleteSignin(0x34, 0x52, 0x0A, 30);
                break;
            }
            }
        }
        EXPECT_EQ(c.want, cache.GetResponse("u"));
        // The next list names it again; a server that never saw it go pushes nothing.
        const std::vector<std::string> next = list(true);
        ASSERT_EQ(1u, next.size());
        EXPECT_NE(std::string::npos, next[0].find(R"({"URL":"u"})"));
        // Listing the URL again must not change the answer in either direction.
        EXPECT_EQ(c.want, cache.GetResponse("u"));
        cache.RemoveRequest("u", "1");
        cache.RemoveRequest("other", "2");
        ASSERT_EQ(1u, list(true).size());
        // Withdrawn entries are kept just until the server has confirmed a list without them, so
        // they do not pile up.
        EXPECT_EQ(0u, cache.GetWithdrawnCount()) << "forgotten once a list without them is taken";
    }
}

// Pushes that arrive out of order: a copy of an older push arriving after a
// newer one set a URL does not take the URL back; a push far behind, long
// after, or of a new session is taken as it comes.
TEST(SubscriptionPushOrderTest, LateCopyOfAnOlderPushDoesNotTakeAURLBack)
{
    struct CPushStep
    {
        uint16_t seq;
        std::map<std::string, std::string> responses;
        unsigned secondsBefore = 0; // ticks of the handler's clock before it arrives
        bool newSessionBefore = false;
    };
    struct
    {
        const char* name;
        // Distances are taken modulo 65536. 44 is 256 behind 300 and still late; 65535 is 1 behind
        // 0 and late too. Order is kept per URL: in the fifth case 65535 is 12 behind 11, but it
        // sets "w", which no newer push has touched, and 3 is then 4 ahead of it.
        std::vector<CPushStep> pushes;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"a late copy of the push before", {{11, {{"u", "new"}}}, {10, {{"u", "old"}}}}, {{"u", "new"}}},
        {"late by the whole span", {{300, {{"u", "new"}}}, {44, {{"u", "old"}}}}, {{"u", "new"}}},
        {"numbers that wrapped", {{0, {{"u", "new"}}}, {65535, {{"u", "old"}}}}, {{"u", "new"}}},
        {"the other URLs of a late push still count",
         {{11, {{"u", "new"}}}, {10, {{"u", "old"}, {"w", "w1"}}}},
         {{"u", "new"}, {"w", "w1"}}},
        {"newer pushes in order",
         {{10, {{"u", "a"}}}, {11, {{"u", "b"}}}, {65535, {{"w", "c"}}}, {3, {{"w", "d"}}}},
         {{"u", "b"}, {"w", "d"}}},
        {"behind by more than the span: the counter came round",
         {{1000, {{"u", "a"}}}, {1000 - CPushOrder::kSpan - 1, {{"u", "b"}}}},
         {{"u", "b"}}},
        {"long after: the counter may have come round",
         {{11, {{"u", "a"}}}, {10, {{"u", "b"}}, CPushOrder::kWindowSeconds + 1}},
         {{"u", "b"}}},
        {"a new session numbers afresh", {{500, {{"u", "a"}}}, {400, {{"u", "b"}}, 0, true}}, {{"u", "b"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CScriptedServerLink<CKestrumClientMsgHandler> link;
        CURLCache& cache = *link.H().GetURLCache();
        // The cache's clock stands still, so the waiting time in a step can reach the handler
        // through its ticks alone.
        cache.SetClock([] { return int64_t(1000); });
        cache.AddRequest("u", "1");
        cache.AddRequest("w", "1");
        link.H().Start();
        link.Expect(MSG_GetRand);
        link.CompleteSignin(0x33, 0x51, 0x0A, 30);
        std::string d;
        // Clears what the sign-in left in the socket, so the acknowledgement looked for below
        // belongs to the push.
        while (link.Server().Receive(d, 0))
        {
        }
        for (const CPushStep& push : c.pushes)
        {
            if (push.newSessionBefore)
            {
                link.Deliver(Datagram(0x05, 0, 0, link.NextServerSeq(), 0));
                link.Tick(30);
                while (link.Server().Receive(d, 0) && Type(d) != MSG_GetRand)
                {
                }
                ASSERT_EQ(unsigned(MSG_GetRand), Type(d));
                link.CompleteSignin(0x34, 0x52, 0x0A, 30);
            }
            link.Tick(push.secondsBefore);
            Json::Value doc;
            doc["Cmd"] = "URLSubResp";
            for (const auto& r : push.responses)
            {
                Json::Value element;
                element["URL"]["Address"] = r.first;
                element["URL"]["Response"] = r.second;
                doc["URLList"].append(element);
            }
            std::string text = Json::FastWriter().write(doc);
            text.pop_back(); // the line feed, which the datagram adds
            link.Deliver(JsonDatagram(text, push.seq));
            bool acked = false;
            // Reads everything that arrived and looks for the acknowledgement with the push's own
            // number. A late push that went unacknowledged would be sent again by a server that
            // waits for it.
            while (link.Server().Receive(d, 0))
                acked = acked || (Type(d) == MSG_Ack && Seq(d) == push.seq);
            EXPECT_TRUE(acked) << "every push is acknowledged, a late one too";
        }
        for (const auto& w : c.want)
            EXPECT_EQ(w.second, cache.GetResponse(w.first)) << w.first;
    }
}

TEST_F(SubscriptionTest, IntervalOfOneSecondTicksEverySecond)
{
    GoOnline(1);
    Cache().AddRequest("a", "1");
    // With an interval of one second the first tick already brings the list, and the change made
    // after it goes out with the second tick.
    EXPECT_EQ(1u, TickCollect(1).size());
    m_tNow = 1001;
    Cache().AddRequest("b", "1");
    const std::vector<std::string> sent = TickCollect(1);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("{\"Cmd\":\"URLSubReq\",\"URLList\":[{\"URL\":\"a\"},{\"URL\":\"b\"}]}", sent[0]);
}

TEST_F(SubscriptionTest, PushedResponsesAreStoredUpdatedAndEmptied)
{
    Cache().AddRequest("a", "1");
    // The handler is started but not signed in: a push is stored in this state as well.
    m_link.H().Start();
    m_link.Expect(MSG_GetRand); // the server learns the client's address

    Push("{\"Cmd\":\"URLSubResp\",\"ClientID\":\"x\",\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":"
         "\"abc\"}}]}");
    EXPECT_EQ(unsigned(MSG_Ack), Type(m_link.Expect(MSG_Ack))) << "the push asked for an acknowledgement";
    EXPECT_EQ("abc", Cache().GetResponse("a"));
    EXPECT_EQ(1u, m_link.LogCount("Set \"a\" to \"abc\"\n"));

    // None of these may change the entry or create one: an address nobody asked for, another
    // command, missing members, and elements without a URL or an address.
    const char* unchanged[] = {
        "{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"zz\",\"Response\":\"r\"}}]}",
        "{\"Cmd\":\"Other\",\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":\"r\"}}]}",
        "{\"ClientID\":\"x\"}",
        "{\"Cmd\":\"URLSubResp\"}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"Other\":1},{\"URL\":{\"Response\":\"r\"}}]}",
    };
    for (const char* text : unchanged)
    {
        Push(text);
        m_link.Expect(MSG_Ack);
        EXPECT_EQ("abc", Cache().GetResponse("a")) << text;
        EXPECT_EQ(1u, Cache().GetURLCount()) << text;
    }

    Push("{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":\"\"}}]}");
    m_link.Expect(MSG_Ack);
    EXPECT_EQ("", Cache().GetResponse("a"));
    // A text is stored first, because the push without a Response would otherwise replace one
    // empty string with another and prove nothing.
    Push("{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":\"again\"}}]}");
    m_link.Expect(MSG_Ack);
    Push("{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"a\"}}]}");
    m_link.Expect(MSG_Ack);
    EXPECT_EQ("", Cache().GetResponse("a")) << "no Response stores an empty one";
    EXPECT_TRUE(m_link.Quiet()) << "nothing is sent back but the acknowledgements";
}

TEST_F(SubscriptionTest, WrongShapedDocumentsAndElementsAreIgnored)
{
    Cache().AddRequest("a", "1");
    // Set directly in the cache, so a push that got through would show as a changed value and as a
    // log line.
    Cache().SetResponse("a", "keep");
    m_link.H().Start();
    m_link.Expect(MSG_GetRand);

    // Each body is wrong in one place, from the top level down to the response. JsonCpp would turn
    // a number into text, so a Response of 7 has to be refused by its type, and converting an
    // array or object to a string throws. A missing Response stores an empty one; one of the wrong
    // type leaves the old value.
    const char* bodies[] = {
        "[{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":\"r\"}}]}]",
        "{\"Cmd\":5,\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":\"r\"}}]}",
        "{\"Cmd\":[\"URLSubResp\"],\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":\"r\"}}]}",
        "{\"Cmd\":{\"k\":1},\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":\"r\"}}]}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":{\"URL\":{\"Address\":\"a\",\"Response\":\"r\"}}}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":\"a\"}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":\"a\"}]}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":[\"a\",\"r\"]}]}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":[\"a\"],\"Response\":\"r\"}}]}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":{\"a\":1},\"Response\":\"r\"}}]}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":7}}]}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":[\"r\"]}}]}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"a\",\"Response\":{\"r\":1}}}]}",
        "{\"Cmd\":\"URLSubResp\",\"URLList\":[\"a\",3,null]}",
    };
    for (const char* text : bodies)
    {
        Push(text);
        m_link.Expect(MSG_Ack);
        EXPECT_EQ("keep", Cache().GetResponse("a")) << text;
    }
    EXPECT_EQ(0u, m_link.LogCount("Set \"a\""));
    EXPECT_GE(m_link.LogCount("Ignored"), 10u) << "each refusal is logged";

    // A bad element does not spoil the good ones beside it.
    Push("{\"Cmd\":\"URLSubResp\",\"URLList\":[7,{\"URL\":{\"Address\":\"a\",\"Response\":\"good\"}}]}");
    m_link.Expect(MSG_Ack);
    EXPECT_EQ("good", Cache().GetResponse("a"));
}

TEST_F(SubscriptionTest, ListTooLargeForOneDatagramSendsWhatFits)
{
    GoOnline(30);
    const unsigned total = 3000;
    std::vector<std::string> urls;
    for (unsigned i = 0; i < total; ++i)
    {
        char url[64];
        // The number is padded with zeros to six digits, so byte order equals counting order and
        // the listed URLs can be compared by index.
        std::snprintf(url, sizeof(url), "http://example.com/resource/%06u/abcdefgh", i);
        urls.push_back(url);
        Cache().AddRequest(url, "1");
    }
    const std::vector<std::string> sent = TickCollect(30);
    ASSERT_EQ(1u, sent.size());
    const std::string& d = m_vecLastJsonDatagrams[0];
    EXPECT_LE(d.size(), 65507u);

    Json::Value doc;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(sent[0], doc));
    const Json::Value& list = doc["URLList"];
    ASSERT_TRUE(list.isArray());
    const unsigned listed = list.size();
    ASSERT_GT(listed, 0u);
    // An element takes 43 bytes of URL and 11 around it, so 3000 of them need 162,000 bytes and
    // only about 1,200 fit in one datagram.
    ASSERT_LT(listed, total);
    for (unsigned i = 0; i < listed; ++i)
        ASSERT_EQ(urls[i], list[i]["URL"].asString()) << "the first URLs in byte order";
    // The text includes the comma that would separate the element from the one before.
    const size_t nextElement = std::string("{\"URL\":\"\"},").size() + urls[listed].size();
    EXPECT_GT(d.size() + nextElement, 65507u) << "as many as fit";

    char line[160];
    std::snprintf(line, sizeof(line),
                  "URLSubReq: %u of %u URLs left out: the list does not fit in one datagram of 65507 bytes\n",
                  total - listed, total);
    EXPECT_EQ(1u, m_link.LogCount(line));
    EXPECT_TRUE(m_link.H().IsOnline());
    // Leaving URLs out concerns the message alone; the cache still holds all 3000.
    EXPECT_EQ(total, Cache().GetURLCount()) << "nothing stored is lost";
}

TEST(SubscriptionListSizeTest, ListFitsToTheLastByteOfOneDatagram)
{
    // Header, text, line feed, zero byte: 65,507 bytes at most. A short URL
    // and a long one whose length puts the datagram exactly at the limit,
    // then one byte over it.
    const std::string frame = "{\"Cmd\":\"URLSubReq\",\"URLList\":[{\"URL\":\"a\"},{\"URL\":\"\"}]}";
    // The frame has 54 characters with the long URL left empty, so that URL may take 65507 - 14 -
    // 2 - 54 = 65437 bytes.
    const size_t atLimit = 65507 - 14 - 2 - frame.size();
    for (size_t over : {0, 1})
    {
        SCOPED_TRACE(over);
        CScriptedServerLink<CKestrumClientMsgHandler> link;
        link.H().GetURLCache()->SetClock([] { return int64_t(1000); });
        link.H().Start();
        link.Expect(MSG_GetRand);
        link.CompleteSignin(0x33, 0x51, 0x0A, 2);
        // The leading "b" puts the long URL after "a", so it is the one that no longer fits. It
        // counts towards the length, hence the -1.
        const std::string longURL = "b" + std::string(atLimit + over - 1, 'x');
        link.H().GetURLCache()->AddRequest("a", "1");
        link.H().GetURLCache()->AddRequest(longURL, "1");
        link.Tick(2);
        std::string d;
        while (link.Server().Receive(d, 0) && Type(d) != MSG_Json)
        {
        }
        ASSERT_EQ(unsigned(MSG_Json), Type(d)) << "a list goes out";
        Json::Value doc;
        Json::Reader reader;
        ASSERT_TRUE(reader.parse(JsonText(d), doc));
        if (over == 0)
        {
            EXPECT_EQ(65507u, d.size());
            ASSERT_EQ(2u, doc["URLList"].size()) << "everything fits";
            // Compared as a bool, so a failure does not print two texts of 65 KB.
            EXPECT_TRUE(longURL == doc["URLList"][1]["URL"].asString());
            EXPECT_EQ(0u, link.LogCount("left out"));
        }
        else
        {
            ASSERT_EQ(1u, doc["URLList"].size()) << "only the URL that does not fit is left out";
            EXPECT_EQ("a", doc["URLList"][0]["URL"].asString());
            EXPECT_EQ(1u, link.LogCount("URLSubReq: 1 of 2 URLs left out: the list does not fit in one "
                                        "datagram of 65507 bytes\n"));
        }
        // Checked in both cases: an oversized list is shortened and not dropped as a whole.
        EXPECT_EQ(0u, link.LogCount("not sent"));
    }
}

TEST_F(SubscriptionTest, NonUtf8URLComesBackExact)
{
    // A lead byte followed by ASCII is not valid UTF-8, and 0x01 is a control character; a URL
    // with such bytes has to survive being written and read back.
    const std::string raw("\xE9\x7A\x01", 3);
    GoOnline(30);
    Cache().AddRequest(raw, "1");
    Cache().AddRequest("ok\xC3\xA9", "1");
    const std::vector<std::string> sent = TickCollect(30);
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find("{\"URL\":\"ok\\u00e9\"}"))
        << "valid UTF-8 as the writer escapes it";

    Json::Value doc;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(sent[0], doc));
    ASSERT_EQ(2u, doc["URLList"].size());
    // "ok" comes before the byte 0xE9 because bytes are compared as unsigned. With signed
    // characters the order would be reversed.
    EXPECT_EQ("ok\xC3\xA9", doc["URLList"][0]["URL"].asString());
    EXPECT_EQ(raw, doc["URLList"][1]["URL"].asString());

    // A server that answers with the text it read reaches the same entry.
    Push("{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"" + raw +
         "\",\"Response\":\"r1\"}}]}");
    EXPECT_EQ("r1", Cache().GetResponse(raw));
}

TEST(JsonTextTest, SameTextAsTheWriterForValidDocuments)
{
    Json::Value doc;
    doc["Cmd"] = "URLSubReq";
    doc["n"] = 1.5;
    doc["i"] = -3;
    doc["u"] = Json::UInt64(18446744073709551615ull);
    doc["b"] = false;
    doc["z"] = Json::Value();
    doc["e"] = Json::Value(Json::arrayValue);
    doc["o"] = Json::Value(Json::objectValue);
    // Mixes the short escapes, a control character, DEL, and characters of two, three and four
    // bytes, so each way of writing a character is compared with the library's.
    doc["s"] = "q\"\\/\b\f\n\r\t\x01\x7F \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    doc["s\xC3\xA9"] = "member name";
    doc["l"].append("x");
    doc["l"].append(Json::Value(Json::objectValue))["k"] = "v";
    Json::FastWriter writer;
    EXPECT_EQ(writer.write(doc), WriteCompactJson(doc));
    // The length leaves out the line feed that the writer appends, hence the -1.
    EXPECT_EQ(writer.write(doc).size() - 1, CompactJsonLength(doc));
    // A root that is a plain string has to come out the same as well, not only objects.
    EXPECT_EQ(writer.write(Json::Value("t")), WriteCompactJson(Json::Value("t")));
}

TEST(JsonTextTest, InvalidSequencesReadBackUnchanged)
{
    const std::string cases[] = {
        std::string("\xE9\x7A\x01", 3), // lead byte followed by ASCII
        "\x80",                         // lone continuation byte
        "ab\xC3",                       // cut short at the end
        "\xC0\xAF",                     // overlong '/'
        "\xED\xA0\x80",                 // surrogate
        "\xF5\x80\x80\x80",             // beyond U+10FFFF
        "\xFF\xFE",
        "x\xC3\xA9y\xE9\"z\\\n", // valid runs, escapes and a bad byte mixed
    };
    for (const std::string& text : cases)
    {
        EXPECT_FALSE(IsValidUtf8(text.data(), text.size()));
        Json::Value doc;
        doc["URL"] = text;
        // The same bytes also serve as a member name, since names are written and read along with
        // the values.
        doc[text] = "as a member name";
        Json::Value back;
        Json::Reader reader;
        ASSERT_TRUE(reader.parse(WriteCompactJson(doc), back)) << WriteCompactJson(doc);
        EXPECT_EQ(text, back["URL"].asString());
        EXPECT_TRUE(back.isMember(text));
    }
    // These two sit on either side of the upper limit: the first is U+10FFFF, the last code point,
    // and the second would be U+110000.
    EXPECT_TRUE(IsValidUtf8("\xF4\x8F\xBF\xBF", 4));
    EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80", 4));
}

#ifdef KESTRUM_SERVER_PATH
// The whole exchange in real time against the reference server, with its
// heartbeat and the client's first waits at one second so it takes seconds.
using SubscriptionWithRealServerTest = CEventBaseTest;

TEST_F(SubscriptionWithRealServerTest, PushedResponsesReachTheStore)
{
    CTestDir dir;
    // The explicit length of 19 is 16 characters of address and the three raw bytes.
    const std::string odd("http://e2e.test/\xE9\x7A\x01", 19);
    CTestDir::Write(dir.File("responses.tsv"), "http://e2e.test/a\thello A\n" + odd + "\todd bytes\n");
    CTestDir::Write(dir.File("marker"), "");
    TestSetEnv("KESTRUM_DEBUG_MARKER", dir.File("marker").c_str());
    TestSetEnv("KESTRUM_LOG_FILE", dir.File("client.log").c_str());
    TestSetEnv("KESTRUM_SIGNIN_ADDEND", "0x11");
    ResetDebugLogSwitchForTest();

    unsigned short port = 0;
    {
        // The probe lives just long enough to learn a port number. It must be gone before the
        // server starts, or the port would still be taken.
        CScriptedServer probe; // a free loopback port for the server
        port = probe.Port();
    }
    ASSERT_NE(0, port);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    CTestChild server;
    ASSERT_TRUE(server.StartProgram(KESTRUM_SERVER_PATH, {"--listen", listen, "--heartbeat", "1",
                                                          "--responses", dir.File("responses.tsv")}));

    // The first MSG_GetRand must not go out before the server listens.
    server.WaitForOutput("listening on", 5000);

    // Set before the handler starts, because the wait between the random value and the sign-in
    // request uses this interval until the server sends its own.
    g_nHeartbeatInterval = 1;
    event_base* base = m_pBase;
    {
        CKestrumClientMsgHandler handler(base);
        CClientReliableUDPSocket socket(base, &handler, "127.0.0.1", port);
        // The socket needs the handler in its constructor, so the handler gets the socket
        // afterwards, and both links must be in place before Start. The socket is declared second
        // and so is destroyed first, while the handler still exists.
        handler.SetSocket(&socket);
        handler.GetURLCache()->AddRequest("http://e2e.test/a", "1");
        handler.GetURLCache()->AddRequest(odd, "1");
        handler.Start();

        const int64_t deadline = platform::WallClockSeconds() + 20;
        // Ends as soon as both responses are there; the 20 seconds are just the limit for a
        // failing run.
        while (platform::WallClockSeconds() < deadline &&
               (handler.GetURLCache()->GetResponse("http://e2e.test/a").empty() ||
                handler.GetURLCache()->GetResponse(odd).empty()))
        {
            const timeval slice{0, 50000};
            // Makes the event loop return after 50 ms, so the condition above is checked again
            // between slices.
            event_base_loopexit(base, &slice);
            event_base_dispatch(base);
        }
        EXPECT_TRUE(handler.IsOnline());
        EXPECT_EQ("hello A", handler.GetURLCache()->GetResponse("http://e2e.test/a")) << server.Output();
        EXPECT_EQ("odd bytes", handler.GetURLCache()->GetResponse(odd))
            << "the server read the URL's own bytes";
    }
    // The handler and its socket are gone by now, so the client does not see the server disappear.
    server.Kill();
}
#endif

} // namespace
