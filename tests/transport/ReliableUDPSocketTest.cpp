/*
 * Drives the reliable socket against scripted peers on loopback and checks what goes out, what is
 * delivered and what is given up. Most tests run no event loop: a direct OnRetransTimer call is
 * one tick of the socket's clock, and a direct OnEvent call reads what a peer has sent. The
 * results come back through CRecordingSink, through the socket's pending messages and through the
 * datagrams the peers receive. Since ticks pass just when a test makes them, retransmission times
 * can be checked exactly. The sink has to outlive the socket that reports to it.
 */
#include "transport/ReliableUDPSocket.h"

#include "common/EventBaseTest.h"
#include "common/HangGuard.h"
#include "common/ScriptedUdpPeer.h"
#include "transport/KwTxMessage.h"
#include "transport/MessageSink.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Records every handler call; tick() tells the socket's clock at the call.
class CRecordingSink : public CMessageSink
{
public:
    // Holds copies of what the tests compare, so nothing here points into a message after
    // OnReceive has returned.
    struct Received
    {
        int type;
        unsigned short seq;
        uint16_t fromPort;
        std::string body;
        unsigned recvSize;
    };

    bool OnReceive(CKwMessage* msg) override
    {
        std::string body;
        // The announced length may pass the buffer's end; the reader stops there.
        const size_t room = msg->GetRecvSize() - 14;
        // The room includes the spare byte: a 79-byte buffer leaves 65, so a bare header
        // announcing 10000000 is recorded with a body of 65 bytes.
        if (msg->GetBodyLen() > 0)
            body.assign(msg->GetBuffer() + 14, msg->GetBodyLen() < room ? msg->GetBodyLen() : room);
        m_vecReceived.push_back(
            {msg->GetType(), msg->GetSeq(), ntohs(msg->GetAddr()->wPort), body, msg->GetRecvSize()});
        return true;
    }
    // The three timeout vectors grow together, so the same index in each belongs to one message.
    void OnSendTimeout(CKwTxMessage* msg) override
    {
        m_vecTimedOut.push_back(msg->GetSeq());
        m_vecTimeoutSendCount.push_back(msg->GetSendCount());
        // Tests that use the sink without the fixture leave m_pSocket null, and their timeouts are
        // recorded with tick 0.
        m_vecTimeoutTick.push_back(m_pSocket ? m_pSocket->GetTick() : 0);
    }
    void OnAcked(CKwTxMessage* msg) override { m_vecAcked.push_back(msg->GetSeq()); }

    // Timeouts are counted through one of their three vectors. A sum of 0 proves that no handler
    // was called.
    size_t Calls() const { return m_vecReceived.size() + m_vecTimedOut.size() + m_vecAcked.size(); }

    // Not owned; the fixture sets it once the socket exists.
    const CReliableUDPSocket* m_pSocket = nullptr;
    std::vector<Received> m_vecReceived;
    std::vector<unsigned short> m_vecTimedOut;
    std::vector<unsigned> m_vecTimeoutSendCount;
    std::vector<unsigned> m_vecTimeoutTick;
    std::vector<unsigned short> m_vecAcked;
};

// A message the test builds with a chosen sequence number.
std::unique_ptr<CKwTxMessage> Msg(unsigned short seq, const std::string& body = "{}\n")
{
    // The announced length includes the closing zero that c_str supplies: the default body of 3
    // characters is announced as 4.
    auto msg = std::make_unique<CKwTxMessage>(MSG_Json, 7, 3, seq, static_cast<unsigned>(body.size() + 1),
                                              body.c_str());
    // Header, body and closing zero: 14 + 3 + 1 = 18 bytes for the default body, the value that
    // the send calls below are expected to return.
    msg->SetSendLen(static_cast<unsigned>(body.size() + 1 + 14));
    return msg;
}

// The base socket as is; final, because it has no virtual destructor and
// must be deleted as the class it was made as.
class CPlainSocket final : public CReliableUDPSocket
{
public:
    using CReliableUDPSocket::CReliableUDPSocket;
};

class ReliableSocketTest : public CEventBaseTest
{
protected:
    void SetUp() override
    {
        // Has to run first, because the socket is built on the event base.
        CEventBaseTest::SetUp();
        m_socket = std::make_unique<CPlainSocket>(m_pBase, &m_sink, 0);
        // The tests go through the base class pointer; m_socket keeps ownership as the final
        // class, which is the type it must be deleted as.
        m_pSocket = m_socket.get();
        ASSERT_GE(m_pSocket->GetFd(), 0);
        m_sink.m_pSocket = m_pSocket;
        m_wPort = LocalPortOf(m_pSocket->GetFd());
    }
    void TearDown() override
    {
        // The socket goes before the base class's teardown, while the event base it was built on
        // is still there.
        m_socket.reset();
        CEventBaseTest::TearDown();
    }

    // Handles the one datagram that the socket has been sent (bounded wait).
    void Pump()
    {
        // Waiting first ensures that OnEvent has something to read. A failed assertion leaves just
        // this helper; the test itself goes on.
        ASSERT_TRUE(WaitReadable(m_pSocket->GetFd(), 2000)) << "nothing arrived";
        m_pSocket->OnEvent(m_pSocket->GetFd(), EV_READ);
    }
    // The peer sends bytes; the socket handles them.
    void Deliver(CScriptedUdpPeer& from, const UdpBytes& bytes)
    {
        ASSERT_TRUE(from.SendTo(m_wPort, bytes));
        Pump();
    }
    int SendReliable(unsigned short seq, CScriptedUdpPeer& to)
    {
        return m_pSocket->SendReliableTo(Msg(seq), CScriptedUdpPeer::LoopbackNet(), to.PortNet());
    }
    // Messages that are no longer pending add nothing, so a total that falls short can also mean
    // that one was removed.
    unsigned TotalSendCount(unsigned short first, unsigned count)
    {
        unsigned total = 0;
        for (unsigned i = 0; i < count; ++i)
            if (const CKwTxMessage* m = m_pSocket->FindPending(static_cast<unsigned short>(first + i)))
                total += m->GetSendCount();
        return total;
    }

    CRecordingSink m_sink;
    std::unique_ptr<CPlainSocket> m_socket;
    CReliableUDPSocket* m_pSocket = nullptr;
    uint16_t m_wPort = 0;
    CScriptedUdpPeer m_peer;
};

TEST_F(ReliableSocketTest, UnacknowledgedMessageIsSentTenTimesThenGivenUp)
{
    for (int i = 0; i < 5; ++i)
        m_pSocket->OnRetransTimer(); // T = 5, not 0
    ASSERT_EQ(5u, m_pSocket->GetTick());
    // The first transmission goes out during the call itself, at tick 5, and the return value is
    // its size in bytes.
    ASSERT_EQ(18, SendReliable(0x4242, m_peer));

    std::vector<unsigned> sendTicks{m_pSocket->GetTick()};
    unsigned lastCount = 1;
    // The tick bound ends the loop even if the message were never given up.
    while (m_pSocket->GetTick() < 200 && m_sink.m_vecTimedOut.empty())
    {
        m_pSocket->OnRetransTimer();
        const CKwTxMessage* m = m_pSocket->FindPending(0x4242);
        // A changed send count means that this tick transmitted. On the tick of the tenth
        // transmission the message is already gone when it is looked up, so that one is not seen
        // here.
        if (m && m->GetSendCount() != lastCount)
        {
            lastCount = m->GetSendCount();
            sendTicks.push_back(m_pSocket->GetTick());
        }
    }
    std::vector<unsigned> expected;
    // Ticks 5, 14, 23 and so on up to 77, nine ticks apart.
    for (unsigned i = 0; i < 9; ++i)
        expected.push_back(5 + 9 * i);
    EXPECT_EQ(expected, sendTicks); // the 10th is at T+81, seen only through the timeout
    ASSERT_EQ(1u, m_sink.m_vecTimedOut.size());
    EXPECT_EQ(0x4242, m_sink.m_vecTimedOut[0]);
    EXPECT_EQ(10u, m_sink.m_vecTimeoutSendCount[0]);
    // The tenth transmission is nine intervals after the first, 9 * 9 = 81, and the timeout is
    // reported on that same tick without a further wait.
    EXPECT_EQ(5u + 81u, m_sink.m_vecTimeoutTick[0]);
    EXPECT_EQ(0u, m_pSocket->GetPendingCount());

    // All ten transmissions are the same datagram, with the ack bit set.
    UdpBytes wire = KwDatagram(0x18, 7, 3, 0x4242, 4, "{}\n");
    // The announced length of 4 counts the closing zero, but the body passed in has 3 characters,
    // so the zero is added by hand.
    wire.push_back(0);
    for (int i = 0; i < 10; ++i)
    {
        std::optional<UdpBytes> got = m_peer.Receive();
        ASSERT_TRUE(got) << "transmission " << i;
        EXPECT_EQ(wire, *got);
    }
    EXPECT_EQ(0u, m_peer.DrainQueued());

    // An acknowledgement after the give-up changes nothing.
    Deliver(m_peer, KwAck(0x4242));
    EXPECT_TRUE(m_sink.m_vecAcked.empty());
}

TEST_F(ReliableSocketTest, AcknowledgementCompletesOnceAndStopsRetransmission)
{
    SendReliable(0x0101, m_peer);
    SendReliable(0x0102, m_peer);
    Deliver(m_peer, KwAck(0x0101));
    Deliver(m_peer, KwAck(0x0101)); // repeated
    Deliver(m_peer, KwAck(0x7777)); // matches nothing
    // The repeated acknowledgement and the one for an unknown number must leave no trace in the
    // sink.
    EXPECT_EQ((std::vector<unsigned short>{0x0101}), m_sink.m_vecAcked);
    EXPECT_EQ(nullptr, m_pSocket->FindPending(0x0101));
    ASSERT_NE(nullptr, m_pSocket->FindPending(0x0102));
    EXPECT_TRUE(m_sink.m_vecReceived.empty()) << "acknowledgements are never delivered";

    // More than the 81 ticks a message needs to be given up, so 0x0101 would show up here had its
    // acknowledgement not removed it.
    for (int i = 0; i < 100; ++i)
        m_pSocket->OnRetransTimer();
    EXPECT_EQ((std::vector<unsigned short>{0x0102}), m_sink.m_vecTimedOut);
}

TEST_F(ReliableSocketTest, DuplicatesAreAcknowledgedAgainButDeliveredOncePerSender)
{
    CScriptedUdpPeer other;
    // The explicit length 4 keeps the zero byte inside the string; with the x after it the body is
    // 5 bytes and shows that a zero does not end it.
    const UdpBytes reliable = KwDatagram(0x18, 9, 4, 0x0A0B, 5, std::string("{}\n\0", 4) + "x");
    Deliver(m_peer, reliable);
    Deliver(m_peer, reliable);
    Deliver(other, reliable); // same sequence number from another port

    // The peer gets an acknowledgement for the repeat as well: had the first one been lost,
    // silence would keep it retransmitting.
    for (int i = 0; i < 2; ++i)
    {
        std::optional<UdpBytes> ack = m_peer.Receive();
        ASSERT_TRUE(ack);
        EXPECT_EQ(KwAck(0x0A0B), *ack);
    }
    std::optional<UdpBytes> otherAck = other.Receive();
    ASSERT_TRUE(otherAck);
    EXPECT_EQ(KwAck(0x0A0B), *otherAck);

    // One delivery for each sender. The port is part of the key, so the same number from another
    // port is a different message.
    ASSERT_EQ(2u, m_sink.m_vecReceived.size());
    EXPECT_EQ(m_peer.Port(), m_sink.m_vecReceived[0].fromPort);
    EXPECT_EQ(other.Port(), m_sink.m_vecReceived[1].fromPort);
    EXPECT_EQ(std::string("{}\n\0x", 5), m_sink.m_vecReceived[0].body);

    // Without the ack bit: delivered, not acknowledged. The next datagram the
    // peer sees is the ack of the message after it.
    Deliver(m_peer, KwDatagram(MSG_Json, 9, 4, 0x0C00, 3, "{}\n"));
    Deliver(m_peer, KwDatagram(0x10 | MSG_Heartbeat, 9, 4, 0x0C01, 0));
    // Had 0x0C00 been acknowledged, its ack would arrive here first.
    std::optional<UdpBytes> next = m_peer.Receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(KwAck(0x0C01), *next);
    EXPECT_EQ(4u, m_sink.m_vecReceived.size());
}

TEST_F(ReliableSocketTest, DuplicateKeysAreBoundedAndTheOldestGoesFirst)
{
    auto heartbeat = [](unsigned seq)
    { return KwDatagram(MSG_Heartbeat, 0, 0, static_cast<uint16_t>(seq), 0); };
    // The top of the sender's counter, then its wrap to the bottom.
    for (unsigned seq = 63535; seq <= 65535; ++seq)
        Deliver(m_peer, heartbeat(seq));
    for (unsigned seq = 0; seq <= 2000; ++seq)
        Deliver(m_peer, heartbeat(seq));
    // 2001 numbers up to 65535 and 2001 from 0 on are all new, so 4002 are delivered.
    EXPECT_EQ(4002u, m_sink.m_vecReceived.size());
    // The window keeps the last 2001 keys, which are now exactly 0 to 2000. Dropping the smallest
    // number instead of the oldest arrival would have thrown out the low numbers right after the
    // wrap.
    EXPECT_EQ(2001u, m_pSocket->GetReceivedKeyCount());

    Deliver(m_peer, heartbeat(1000)); // recent: a repeat
    Deliver(m_peer, heartbeat(0));    // oldest of the window: still a repeat
    EXPECT_EQ(4002u, m_sink.m_vecReceived.size());

    // The next lap of the counter is new traffic, not a repeat of the first.
    Deliver(m_peer, heartbeat(63600));
    // Delivered in the first lap, but its key has left the window since, so it counts as new
    // again.
    Deliver(m_peer, heartbeat(65535));
    EXPECT_EQ(4004u, m_sink.m_vecReceived.size());
    // Two keys came in and two went out; the size stays at its bound.
    EXPECT_EQ(2001u, m_pSocket->GetReceivedKeyCount());
}

TEST_F(ReliableSocketTest, ForgottenKeysAreNoRepeatsAndTheWindowStartsAfresh)
{
    UdpBytes push = KwDatagram(0x18, 7, 3, 0x0505, 4, "{}\n");
    Deliver(m_peer, push);
    Deliver(m_peer, push);
    EXPECT_EQ(1u, m_sink.m_vecReceived.size());
    // From here on the same datagram is new to the socket, although the peer has not changed a
    // byte of it.
    m_pSocket->ForgetReceived();
    EXPECT_EQ(0u, m_pSocket->GetReceivedKeyCount());
    Deliver(m_peer, push);
    Deliver(m_peer, push);
    EXPECT_EQ(2u, m_sink.m_vecReceived.size()) << "delivered once more, then a repeat again";
    EXPECT_EQ(4u, m_peer.DrainQueued()) << "every copy acknowledged";
}

TEST_F(ReliableSocketTest, DatagramsOutsideTheReceiveRulesAreDroppedAndTakenOff)
{
    // A long type may grow to its announced length, so 86 body bytes give 14 + 86 + 1 = 101. A
    // short type stays at 79, so its 100 bytes do not fit and are dropped. The delivered cases
    // have different sequence numbers; a shared one would be taken for a repeat.
    struct
    {
        const char* name;
        UdpBytes bytes;
        bool delivered;
        unsigned recvSize;
    } cases[] = {
        {"json of 100 bytes announcing 86", KwDatagram(MSG_Json, 0, 0, 1, 86, std::string(86, 'j')), true,
         101},
        {"short type of 100 bytes", KwDatagram(MSG_GetRandReply, 0, 0, 2, 0, std::string(86, 'r')), false, 0},
        {"json longer than its grown buffer", KwDatagram(MSG_Json, 0, 0, 3, 86, std::string(96, 'j')), false,
         0},
        {"json announcing less than it carries", KwDatagram(MSG_Json, 0, 0, 4, 10, std::string(86, 'j')),
         false, 0},
        {"json of 100 bytes announcing the most",
         KwDatagram(MSG_Json, 0, 0, 9, 10000000, std::string(86, 'j')), true, 101},
        {"bare header announcing the most", KwDatagram(MSG_Json, 0, 0, 10, 10000000), true, 79},
        {"json announcing above the limit", KwDatagram(MSG_Json, 0, 0, 5, 10000001, std::string(86, 'j')),
         false, 0},
        {"bad magic", UdpBytes{0xAE, 0x00, 0, 0, 0, 0, 0, 0, 0, 6}, false, 0},
        {"type code 9", UdpBytes{0xAF, 0x09, 0, 0, 0, 0, 0, 0, 0, 7}, false, 0},
        {"empty datagram", UdpBytes{}, false, 0},
        {"two bytes, header zero-filled", UdpBytes{0xAF, 0x00}, true, 79},
        {"full 79-byte buffer", KwDatagram(MSG_Json, 0, 0, 8, 64, std::string(65, 's')), true, 79},
    };
    for (const auto& c : cases)
    {
        size_t before = m_sink.m_vecReceived.size();
        Deliver(m_peer, c.bytes);
        // Stops at the first wrong case, since back() below relies on this case having added its
        // entry.
        ASSERT_EQ(before + (c.delivered ? 1 : 0), m_sink.m_vecReceived.size()) << c.name;
        if (c.delivered)
        {
            EXPECT_EQ(c.recvSize, m_sink.m_vecReceived.back().recvSize) << c.name;
        }
        // A dropped datagram must be read off too, or it would keep the socket readable and be
        // handled in place of the next case.
        EXPECT_FALSE(WaitReadable(m_pSocket->GetFd(), 0)) << c.name << ": left on the socket";
    }
    ASSERT_FALSE(m_sink.m_vecReceived.empty());
    EXPECT_EQ(std::string(86, 'j'), m_sink.m_vecReceived[0].body);
}

TEST_F(ReliableSocketTest, PendingMapEvictsTheSmallestBeyond4001Silently)
{
    // Numbers 1000 to 5000, which fills the map exactly to its bound.
    for (unsigned i = 0; i < 4001; ++i)
        SendReliable(static_cast<unsigned short>(1000 + i), m_peer);
    ASSERT_EQ(4001u, m_pSocket->GetPendingCount());
    ASSERT_NE(nullptr, m_pSocket->FindPending(1000));

    SendReliable(9000, m_peer);
    EXPECT_EQ(4001u, m_pSocket->GetPendingCount());
    // The 4002nd message pushes out 1000, the smallest number, which is also the one sent first
    // here.
    EXPECT_EQ(nullptr, m_pSocket->FindPending(1000));
    EXPECT_NE(nullptr, m_pSocket->FindPending(1001));
    EXPECT_NE(nullptr, m_pSocket->FindPending(9000));
    // The evicted message is not reported as timed out, so its sender hears nothing about it.
    EXPECT_EQ(0u, m_sink.Calls());
}

TEST_F(ReliableSocketTest, SecondMessageWithTheSameNumberReplacesTheFirst)
{
    SendReliable(55, m_peer);
    // The socket reports the clash on standard output, so the capture has to start before the
    // second send.
    testing::internal::CaptureStdout();
    m_pSocket->SendReliableTo(Msg(55, "{\"second\":1}\n"), CScriptedUdpPeer::LoopbackNet(), m_peer.PortNet());
    // Compared byte for byte with what the socket prints, spelling included.
    EXPECT_EQ("Impossible happended!", testing::internal::GetCapturedStdout());
    ASSERT_EQ(1u, m_pSocket->GetPendingCount());
    // The second body has 13 characters and a closing zero, 14 bytes after the 14-byte header, so
    // this is the replacement and not the first message.
    EXPECT_EQ(14u + 14u, m_pSocket->FindPending(55)->GetSendLen());
    EXPECT_EQ(0u, m_sink.Calls());
}

TEST_F(ReliableSocketTest, TickCapAndRotationServeALongQueueFairly)
{
    for (unsigned i = 0; i < 300; ++i)
        SendReliable(static_cast<unsigned short>(100 + i), m_peer);
    // The sends were made at tick 0, so after eight ticks each message is one short of due.
    for (int i = 0; i < 8; ++i)
        m_pSocket->OnRetransTimer();
    ASSERT_EQ(300u, TotalSendCount(100, 300)) << "nothing is due before 9 ticks";

    m_pSocket->OnRetransTimer();
    EXPECT_EQ(300u + 201u, TotalSendCount(100, 300)) << "a tick stops after 201 transmissions";
    m_pSocket->OnRetransTimer();
    // The remaining 99 go out now. The 201 from the tick before are not due again until tick 18,
    // so they don't use up this tick's share.
    EXPECT_EQ(300u + 300u, TotalSendCount(100, 300)) << "the next tick goes on where the last stopped";
    // The total alone could hide one message sent three times and another sent once.
    for (unsigned i = 0; i < 300; ++i)
        ASSERT_EQ(2u, m_pSocket->FindPending(static_cast<unsigned short>(100 + i))->GetSendCount()) << i;
}

TEST_F(ReliableSocketTest, SameDestinationLimitAfterANewSendWith500Pending)
{
    for (unsigned i = 0; i < 500; ++i)
        SendReliable(static_cast<unsigned short>(100 + i), m_peer);
    for (int i = 0; i < 8; ++i)
        m_pSocket->OnRetransTimer();
    // Sent at tick 8, so this message itself is not due in the two ticks that follow; it serves to
    // switch the limit on.
    SendReliable(5000, m_peer); // resets the run: the limit is on for one tick
    // Message 5000 lies outside the counted range and is added by hand: 500 first transmissions
    // and this one.
    ASSERT_EQ(501u, TotalSendCount(100, 500) + 1);

    m_pSocket->OnRetransTimer(); // all 500 are due now
    // All the messages go to one destination, so the limit ends the scan after four although 500
    // are due.
    EXPECT_EQ(500u + 4u, TotalSendCount(100, 500)) << "only the first four examined";
    m_pSocket->OnRetransTimer();
    // 496 are still due, more than one tick may send, so the ordinary cap of 201 decides.
    EXPECT_EQ(500u + 4u + 201u, TotalSendCount(100, 500)) << "limit off: the cap applies";
}

TEST_F(ReliableSocketTest, UnreliableSendGoesOnceWithoutTheAckBit)
{
    EXPECT_EQ(18, m_pSocket->SendUnreliableTo(Msg(77), CScriptedUdpPeer::LoopbackNet(), m_peer.PortNet()));
    EXPECT_EQ(0u, m_pSocket->GetPendingCount());
    std::optional<UdpBytes> got = m_peer.Receive();
    ASSERT_TRUE(got);
    // Type byte 0x08 instead of 0x18: the ack bit is clear, so the peer is not asked to answer.
    UdpBytes wire = KwDatagram(0x08, 7, 3, 77, 4, "{}\n");
    wire.push_back(0);
    EXPECT_EQ(wire, *got);

    // A null message is refused with -1, unlike the 0 from the sends without a destination below.
    EXPECT_EQ(-1, m_pSocket->SendUnreliableTo(nullptr, CScriptedUdpPeer::LoopbackNet(), m_peer.PortNet()));
    EXPECT_EQ(-1, m_pSocket->SendReliableTo(nullptr, CScriptedUdpPeer::LoopbackNet(), m_peer.PortNet()));
    // The base class versions return 0 and neither send nor keep the message; a derived class that
    // knows its peer overrides them.
    EXPECT_EQ(0, m_pSocket->SendReliable(Msg(78))); // the base class knows no peer
    EXPECT_EQ(0, m_pSocket->SendUnreliable(Msg(79)));
    EXPECT_EQ(0u, m_pSocket->GetPendingCount());
    EXPECT_EQ(0u, m_peer.DrainQueued());
}

TEST_F(ReliableSocketTest, DroppedMessagesAreNeitherRetransmittedNorReported)
{
    for (unsigned short seq = 1; seq <= 6; ++seq)
        SendReliable(seq, m_peer);
    m_pSocket->OnRetransTimer();
    // Takes the six first transmissions off, so that the count at the end covers retransmissions
    // alone.
    m_peer.DrainQueued();
    // The odd numbers go; the scan had noted one of them as its next start.
    EXPECT_EQ(3u, m_pSocket->DropPending([](const CKwTxMessage& m) { return m.GetSeq() % 2 == 1; }));
    EXPECT_EQ(0u, m_sink.Calls());
    EXPECT_EQ(3u, m_pSocket->GetPendingCount());
    // A second pass finds no odd number left, so the first one removed all three.
    EXPECT_EQ(0u, m_pSocket->DropPending([](const CKwTxMessage& m) { return m.GetSeq() % 2 == 1; }));

    for (int i = 0; i < 100; ++i)
        m_pSocket->OnRetransTimer();
    // Sorted because the order of the timeouts depends on where the scan starts, which is not what
    // is checked here.
    std::vector<unsigned short> timedOut = m_sink.m_vecTimedOut;
    std::sort(timedOut.begin(), timedOut.end());
    EXPECT_EQ((std::vector<unsigned short>{2, 4, 6}), timedOut);
    // Three kept messages times nine. The dropped ones would raise this number if they were still
    // being sent.
    EXPECT_EQ(27u, m_peer.DrainQueued()) << "nine more transmissions of each kept message";
    // The kept messages have timed out by now, so even a condition that matches everything finds
    // nothing to drop.
    EXPECT_EQ(0u, m_pSocket->DropPending([](const CKwTxMessage&) { return true; }));
}

TEST_F(ReliableSocketTest, DestroyingWithMessagesPendingCallsNoHandler)
{
    for (unsigned short seq = 1; seq <= 20; ++seq)
        SendReliable(seq, m_peer);
    m_pSocket->OnRetransTimer();
    // Destruction drops the 20 pending messages without reporting them as timed out; a handler
    // called at this point would meet a socket half destroyed.
    m_socket.reset();
    EXPECT_EQ(0u, m_sink.Calls());
}

TEST(ReliableSocketWithoutLoop, NoTimerIsReportedAndReliableSendsStillGoOnce)
{
    CRecordingSink sink;
    CScriptedUdpPeer peer;
    // Started before the socket is built, because the constructor prints the failure.
    testing::internal::CaptureStdout();
    {
        CPlainSocket sock(nullptr, &sink, 0); // no event base: no events at all
        EXPECT_FALSE(sock.HasRetransTimer());
        EXPECT_EQ(18, sock.SendReliableTo(Msg(3), CScriptedUdpPeer::LoopbackNet(), peer.PortNet()));
        // The message stays pending although there is no timer to send it again, so it gets its
        // one transmission and no timeout report.
        EXPECT_EQ(1u, sock.GetPendingCount());
        EXPECT_TRUE(peer.Receive());
    }
    EXPECT_EQ("Failed to new m_pRetransTimer\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0u, sink.Calls());
}

TEST_F(ReliableSocketTest, ReadWithNothingQueuedReturnsAtOnce)
{
    {
        CHangGuard guard(
            std::chrono::seconds(10)); // a blocking read would hang here; the guard ends the program
        // Called without waiting for readability, as after a wakeup with nothing behind it.
        m_pSocket->OnEvent(m_pSocket->GetFd(), EV_READ);
    }
    EXPECT_EQ(0u, m_sink.Calls());
}

// A socket bound to one server, the way the client socket uses the base:
// sends go to the server, and only the server's messages are taken in.
class CServerBoundSocket final : public CReliableUDPSocket
{
public:
    // The port is stored in network order, ready for SendReliableTo and for comparison with a
    // message's address.
    CServerBoundSocket(event_base* base, CMessageSink* sink, uint16_t serverPort)
        : CReliableUDPSocket(base, sink, 0), m_wServerPort(htons(serverPort))
    {
    }
    int SendReliable(std::unique_ptr<CKwTxMessage> msg) override
    {
        return SendReliableTo(std::move(msg), htonl(INADDR_LOOPBACK), m_wServerPort);
    }
    // Applies to acknowledgements as well as to messages: a matching sequence number from
    // elsewhere must not complete a pending message.
    bool AcceptMessage(CKwMessage* msg) override
    {
        return msg->GetAddr()->wPort == m_wServerPort && msg->GetAddr()->nAddr == htonl(INADDR_LOOPBACK);
    }
    void OnEvent(evutil_socket_t fd, short what) override
    {
        // Counts calls from the loop and from tests alike, which is how a socket that keeps firing
        // is noticed.
        ++m_nEventsHandled;
        CReliableUDPSocket::OnEvent(fd, what);
    }
    int m_nEventsHandled = 0;

private:
    uint16_t m_wServerPort;
};

using ServerBoundSocket = CEventBaseTest;

TEST_F(ServerBoundSocket, AckFromAnotherAddressLeavesTheMessagePending)
{
    event_base* base = m_pBase;
    CRecordingSink sink;
    CScriptedUdpPeer server;
    CScriptedUdpPeer stranger;
    {
        CServerBoundSocket sock(base, &sink, server.Port());
        const uint16_t port = LocalPortOf(sock.GetFd());
        ASSERT_GT(sock.SendReliable(Msg(0x3131)), 0);
        ASSERT_TRUE(server.Receive());

        ASSERT_TRUE(stranger.SendTo(port, KwAck(0x3131)));
        ASSERT_TRUE(WaitReadable(sock.GetFd(), 2000));
        sock.OnEvent(sock.GetFd(), EV_READ);
        EXPECT_TRUE(sink.m_vecAcked.empty());
        // The number matches but the sender doesn't, so the message has to stay pending and go on
        // being retransmitted.
        EXPECT_NE(nullptr, sock.FindPending(0x3131));

        // A stranger's message is neither acknowledged nor delivered.
        ASSERT_TRUE(stranger.SendTo(port, KwDatagram(0x18, 0, 0, 5, 0)));
        ASSERT_TRUE(WaitReadable(sock.GetFd(), 2000));
        sock.OnEvent(sock.GetFd(), EV_READ);
        EXPECT_TRUE(sink.m_vecReceived.empty());

        // The same bytes as the stranger's acknowledgement, now from the server: the sender's
        // address alone makes the difference.
        ASSERT_TRUE(server.SendTo(port, KwAck(0x3131)));
        ASSERT_TRUE(WaitReadable(sock.GetFd(), 2000));
        sock.OnEvent(sock.GetFd(), EV_READ);
        EXPECT_EQ((std::vector<unsigned short>{0x3131}), sink.m_vecAcked);
        EXPECT_EQ(0u, sock.GetPendingCount());
        EXPECT_EQ(0u, stranger.DrainQueued()) << "nothing went to the stranger";
    }
}

// Ends the loop when the time limit runs out; the waiting test sees it through
// event_base_got_break.
void StopLoop(evutil_socket_t, short, void* arg)
{
    event_base_loopbreak(static_cast<event_base*>(arg));
}

TEST_F(ServerBoundSocket, QueuedIcmpErrorDoesNotStallTheLoop)
{
    if (!TestSystemQueuesIcmpErrors())
        GTEST_SKIP() << "queues ICMP errors with the Linux-only IP_RECVERR";
    event_base* base = m_pBase;
    CRecordingSink sink;
    CScriptedUdpPeer server;
    {
        CServerBoundSocket sock(base, &sink, server.Port());
        const uint16_t port = LocalPortOf(sock.GetFd());
        // Ask the kernel to report ICMP errors on this unconnected socket,
        // then send to a port nobody listens on.
        ASSERT_TRUE(TestQueueIcmpErrors(sock.GetFd()));
        // A port that was open a moment ago and has just been closed, so sending to it draws an
        // ICMP error.
        uint16_t closedPort;
        {
            CScriptedUdpPeer gone;
            closedPort = gone.Port();
        }
        // The send itself succeeds, because the error comes back afterwards and is queued on the
        // socket.
        ASSERT_GT(sock.SendUnreliableTo(Msg(1), htonl(INADDR_LOOPBACK), htons(closedPort)), 0);
        // The queued error must be there before the server's datagram is sent, so that the
        // datagram really lies behind it.
        ASSERT_TRUE(WaitReadable(sock.GetFd(), 2000)) << "no error was queued";
        ASSERT_TRUE(server.SendTo(port, KwDatagram(MSG_Json, 0, 0, 9, 3, "{}\n")));

        // The loop runs until the datagram is delivered, at most 2 s.
        timeval limit{2, 0};
        event* guard = evtimer_new(base, StopLoop, base);
        evtimer_add(guard, &limit);
        // One round at a time, since the delivery itself does not stop the loop; the limit's break
        // ends the waiting if nothing is delivered.
        while (sink.m_vecReceived.empty() && event_base_got_break(base) == 0)
            event_base_loop(base, EVLOOP_ONCE);
        event_free(guard);
        ASSERT_EQ(1u, sink.m_vecReceived.size()) << "the datagram behind the error was lost";
        EXPECT_EQ(9, sink.m_vecReceived[0].seq);
        // One call for the error and one for the datagram, with one to spare. An error left in the
        // queue would keep the socket ready and drive this number up.
        EXPECT_LE(sock.m_nEventsHandled, 3);

        // Nothing is left to fire: the error is not reported again.
        int handled = sock.m_nEventsHandled;
        // Five passes that do not block: a socket still reported as ready would raise the count
        // here.
        for (int i = 0; i < 5; ++i)
            event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        EXPECT_EQ(handled, sock.m_nEventsHandled);
    }
}

} // namespace
