/*
 * Checks the message layer from both ends: the sequence counter and the builders, the exact bytes
 * that Send puts on a loopback socket, and how a received buffer is validated, converted and
 * enlarged. Outgoing cases build a CKwTxMessage and either look into its buffer or pass it through
 * a WireCapture. Incoming cases copy raw bytes into a CKwMessage, and those that look at header
 * numbers call NetToHost first. The sequence counter is shared by the whole process, so tests that
 * depend on its value set it beforehand, except the seed test, which must draw first.
 */
#include "transport/KwMessage.h"

#include "common/TestDir.h"
#include "common/TestSocket.h"
#include "support/DebugLog.h"
#include "transport/KwTxMessage.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

// Must run before anything in this program draws a number (each test runs in
// its own process under ctest; this one also comes first in the file).
TEST(SequenceCounter, FirstNumberIsTheLoadTimeSeed)
{
    // Drawn before the clock is read, so the seed's second cannot lie after now and the search
    // below need only go backwards.
    unsigned short first = NextSeq();
    int64_t now = time(nullptr);
    bool matches = false;
    // The load time itself is not known here, so the last 30 seconds are tried; a program that
    // reached this point later than that would fail.
    for (int64_t back = 0; back < 30 && !matches; ++back)
        matches = first == SeqSeedForTime(now - back);
    EXPECT_TRUE(matches) << first;
}

TEST(SequenceCounter, SeedArithmeticAndWrap)
{
    // The seed is the seconds modulo 1000, times 2000, cut to 16 bits. A remainder of 32 is the
    // last one that fits uncut (64000); from 33 on the product wraps.
    struct
    {
        int64_t seconds;
        unsigned short seed;
    } cases[] = {
        {0, 0},
        {1766412000, 0},     // a multiple of 1000
        {1766412033, 464},   // 33 * 2000 = 66000, cut to 16 bits
        {1766412999, 31920}, // 999 * 2000 = 1998000, cut to 16 bits
        {32, 64000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.seed, SeqSeedForTime(c.seconds)) << c.seconds;

    // The counter runs through the full 16 bits and 0 is an ordinary number: after 65535 it is
    // handed out, not skipped.
    SetNextSeqForTest(65534);
    EXPECT_EQ(65534, NextSeq());
    EXPECT_EQ(65535, NextSeq());
    EXPECT_EQ(0, NextSeq());
    EXPECT_EQ(1, NextSeq());
}

// A plain UDP receiver on loopback: what a message's Send puts on the wire.
class WireCapture
{
public:
    // The zeroed port lets the system pick a free one, so the socket has to be bound before
    // LocalPortOf can read the port back.
    WireCapture()
    {
        m_nFd = TestOpenSocket(AF_INET, SOCK_DGRAM);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        TestBind(m_nFd, a);
        m_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_addr.sin_port = htons(LocalPortOf(m_nFd));
        m_nSendFd = TestOpenSocket(AF_INET, SOCK_DGRAM);
    }
    ~WireCapture()
    {
        TestCloseSocket(m_nFd);
        TestCloseSocket(m_nSendFd);
    }
    // Sends msg to this receiver and returns the datagram that arrived.
    Bytes Transmit(CKwTxMessage& msg)
    {
        // Address and port are both handed over in network order, just as m_addr holds them.
        msg.SetDest(m_addr.sin_addr.s_addr, m_addr.sin_port);
        int sent = msg.Send(m_nSendFd, 7);
        EXPECT_EQ(static_cast<int>(msg.GetSendLen()), sent);
        // The wait is bounded: a lost datagram gives an empty result, which fails the caller's
        // comparison instead of hanging the program.
        if (!WaitReadable(m_nFd, 2000))
            return {};
        // Larger than the biggest UDP datagram, so surplus bytes would show up in the comparison
        // rather than be cut off.
        Bytes got(70000);
        long n = TestRecvNow(m_nFd, got.data(), got.size());
        got.resize(n < 0 ? 0 : size_t(n));
        return got;
    }

private:
    TestSocketFd m_nFd = -1;
    TestSocketFd m_nSendFd = -1;
    // Holds just the receiver's address and port in network order; the family stays zero because
    // Transmit does not use it.
    sockaddr_in m_addr{};
};

TEST(WireBytes, AckSignoutAndJsonAreExact)
{
    WireCapture wire;

    std::unique_ptr<CKwTxMessage> ack = BuildAck(0x1234);
    ASSERT_TRUE(ack);
    // An acknowledgement ends after the sequence number: 10 bytes with both ids zero and no body
    // length field.
    EXPECT_EQ((Bytes{0xAF, 0x01, 0, 0, 0, 0, 0, 0, 0x12, 0x34}), wire.Transmit(*ack));

    // The sign-out pattern: header with body length 0, then the spare byte.
    CKwTxMessage signout(MSG_Signout, 0x01020304, 0x0506, 0x0708, 0, nullptr);
    // 14 header bytes plus the spare byte make 15, although the announced body length stays 0.
    signout.SetSendLen(15);
    EXPECT_EQ((Bytes{0xAF, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0}), wire.Transmit(signout));

    Json::Value value(Json::objectValue);
    value["a"] = 1;
    // Fixes the number that BuildJsonMessage is about to draw, so it can be written into the
    // expected bytes.
    SetNextSeqForTest(0xBEEF);
    std::unique_ptr<CKwTxMessage> json = BuildJsonMessage(0x11223344, 0x5566, value);
    ASSERT_TRUE(json);
    // The body length 9 is the 7 characters of {"a":1}, the newline and the closing zero byte.
    Bytes expected{0xAF, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xBE, 0xEF, 0, 0, 0, 9};
    for (char c : std::string("{\"a\":1}\n"))
        expected.push_back(static_cast<unsigned char>(c));
    expected.push_back(0);
    EXPECT_EQ(expected, wire.Transmit(*json));
    EXPECT_EQ(0xBEEF, json->GetSeq());
    // One message uses up exactly one number.
    EXPECT_EQ(0xBEF0, NextSeq());
}

TEST(WireBytes, ReliableFlagTouchesOnlyBitFour)
{
    CKwTxMessage msg(MSG_Json, 0, 0, 1, 3, "ab");
    // Points into the message itself, so the flag changes below can be read straight from the
    // header byte.
    char* buf = msg.GetBuffer();
    ASSERT_NE(nullptr, buf);
    msg.SetNeedsAck(true);
    EXPECT_EQ(0x18, static_cast<unsigned char>(buf[1]));
    EXPECT_TRUE(msg.NeedsAck());
    EXPECT_EQ(MSG_Json, msg.GetType());
    msg.SetNeedsAck(false);
    EXPECT_EQ(0x08, static_cast<unsigned char>(buf[1]));

    // 0xE3 is type 3 with bits 5 to 7 set; InitHeader has to clear those three and keep the type,
    // leaving 0x03.
    buf[1] = static_cast<char>(0xE3); // flags 5..7 set by a peer
    msg.InitHeader();
    EXPECT_EQ(0x03, static_cast<unsigned char>(buf[1]));
}

TEST(JsonBuilder, ValuesWithoutMembersGiveNullAndDrawNoNumber)
{
    const Json::Value empties[] = {Json::Value(), Json::Value(Json::objectValue),
                                   Json::Value(Json::arrayValue), Json::Value(5), Json::Value("text")};
    for (const Json::Value& v : empties)
    {
        // Set anew for each value, so a number drawn by mistake shows as 301 in that round and
        // does not carry into the next.
        SetNextSeqForTest(300);
        EXPECT_EQ(nullptr, BuildJsonMessage(1, 2, v)) << v.toStyledString();
        EXPECT_EQ(300, NextSeq());
    }
}

TEST(OutgoingMessage, UnbuildableMessagesHaveNoBufferAndStillCountAttempts)
{
    CKwTxMessage badType(9, 0, 0, 1, 0, nullptr);
    CKwTxMessage noBody(MSG_Json, 0, 0, 1, 10, nullptr);
    // The body pointer has just two bytes behind it, so the size has to be refused before anything
    // is copied from it.
    CKwTxMessage tooLarge(MSG_Json, 0, 0, 1, KW_MAX_BODY + 1, "x");
    for (CKwTxMessage* m : {&badType, &noBody, &tooLarge})
    {
        EXPECT_EQ(nullptr, m->GetBuffer());
        EXPECT_FALSE(m->IsValid());
        EXPECT_EQ(0, m->GetSeq());
        EXPECT_EQ(0u, m->GetDupKey());
        EXPECT_EQ(0u, m->GetRecvSize());
        m->SetNeedsAck(true);
        EXPECT_FALSE(m->NeedsAck());
        m->SetSendLen(10);
        // A failed Send still counts and notes its tick, so a message that can't be sent moves
        // towards its send limit like the others.
        EXPECT_EQ(-1, m->Send(-1, 42));
        EXPECT_EQ(1u, m->GetSendCount());
        EXPECT_EQ(42u, m->GetLastSendTick());
    }
}

TEST(OutgoingMessage, SendLengthBeyondTheBufferIsRefused)
{
    CKwTxMessage msg(MSG_Heartbeat, 0, 0, 1, 0, nullptr);
    msg.SetSendLen(16);                                    // buffer is 15 bytes
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_DGRAM); // a real socket: only the length check can refuse
    msg.SetDest(htonl(INADDR_LOOPBACK), htons(9));
    EXPECT_EQ(-1, msg.Send(fd, 1));
    TestCloseSocket(fd);
}

TEST(OutgoingMessage, DueAfterNineTicksAlsoAcrossTheWrap)
{
    // Due means that now minus sentAt, in unsigned arithmetic, is at least 9. From 0xFFFFFFFC to 5
    // the difference wraps to 9, so the message is due; to 4 it is 8, so it is not.
    struct
    {
        unsigned sentAt;
        unsigned now;
        bool due;
    } cases[] = {
        {100, 100, false},      {100, 108, false},       {100, 109, true},
        {100, 181, true},       {0xFFFFFFFCu, 4, false}, // 8 ticks across the wrap
        {0xFFFFFFFCu, 5, true},                          // 9 ticks across the wrap
        {0xFFFFFFFFu, 8, true},
    };
    for (const auto& c : cases)
    {
        CKwTxMessage msg(MSG_Heartbeat, 0, 0, 1, 0, nullptr);
        // The invalid descriptor makes the send fail, but the tick is recorded all the same, which
        // is all that IsDue needs.
        msg.Send(-1, c.sentAt);
        EXPECT_EQ(c.due, msg.IsDue(c.now)) << c.sentAt << " -> " << c.now;
    }

    CKwTxMessage msg(MSG_Heartbeat, 0, 0, 1, 0, nullptr);
    // Nine attempts stay below a limit of 10 and the tenth reaches it; failed attempts count here
    // too.
    for (unsigned i = 0; i < 9; ++i)
        msg.Send(-1, i);
    EXPECT_FALSE(msg.ReachedSendLimit(10));
    msg.Send(-1, 9);
    EXPECT_TRUE(msg.ReachedSendLimit(10));
}

// A received message whose buffer holds the given datagram bytes.
void Fill(CKwMessage& msg, const Bytes& bytes)
{
    // Keeps the copy inside the buffer. A failed assertion leaves just this helper, so the calling
    // test goes on with an unfilled message.
    ASSERT_LE(bytes.size(), msg.GetRecvSize());
    std::memcpy(msg.GetBuffer(), bytes.data(), bytes.size());
}

TEST(ReceivedMessage, FreshBufferIsZeroedWithMagic)
{
    CKwMessage msg(true);
    // 79 is the 14-byte header, 64 body bytes and one spare byte.
    ASSERT_EQ(79u, msg.GetRecvSize());
    EXPECT_EQ(0u, msg.GetSendLen());
    EXPECT_EQ(static_cast<char>(0xAF), msg.GetBuffer()[0]);
    for (unsigned i = 1; i < 79; ++i)
        ASSERT_EQ(0, msg.GetBuffer()[i]) << i;

    // Made without a buffer: the accessors below have to answer with null, false or zero instead
    // of reading a header.
    CKwMessage none(false);
    EXPECT_EQ(nullptr, none.GetBuffer());
    EXPECT_FALSE(none.IsValid());
    EXPECT_FALSE(none.IsAck());
    EXPECT_EQ(0, none.GetType());
    EXPECT_FALSE(none.EnsureBodyCapacity(1000));
    none.NetToHost(); // nothing to convert, nothing to crash
}

TEST(ReceivedMessage, NetToHostLeavesShortTypeDataAndConvertsLongLengths)
{
    // In a short type the four bytes at offset 10 are the type's own data, not a length, so they
    // must keep their order and GetBodyLen reports 0.
    Bytes shortType{0xAF, MSG_SigninReply, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07, 0x12, 0x34, 0, 0, 0, 0x3C};
    CKwMessage s(true);
    Fill(s, shortType);
    s.NetToHost();
    EXPECT_EQ(0x0102u, s.GetClientId());
    EXPECT_EQ(7, s.GetServerId());
    EXPECT_EQ(0x1234, s.GetSeq());
    EXPECT_EQ(0u, s.GetBodyLen());
    EXPECT_EQ(0, std::memcmp(s.GetBuffer() + 10, "\x00\x00\x00\x3C", 4)); // still network order

    Bytes longType{0xAF, MSG_Json, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0x3C};
    CKwMessage l(true);
    Fill(l, longType);
    l.NetToHost();
    EXPECT_EQ(60u, l.GetBodyLen());
    // Copied out because offset 10 is not aligned for a 32-bit read.
    uint32_t raw;
    std::memcpy(&raw, l.GetBuffer() + 10, 4);
    EXPECT_EQ(60u, raw); // host order in place
    EXPECT_EQ(3, l.GetSeq());
}

TEST(ReceivedMessage, ValidityAndAckFromTheFirstTwoBytes)
{
    // The low four bits of the second byte are the type, and bit 4 asks for an acknowledgement.
    // Bits 5 to 7 are ignored, so 0xE8 is still a valid type 8, while type 9 and a wrong magic are
    // refused.
    struct
    {
        unsigned char magic;
        unsigned char typeByte;
        bool valid;
        bool ack;
        bool needsAck;
    } cases[] = {
        {0xAF, 0x01, true, true, false},   {0xAF, 0x11, true, true, true},
        {0xAF, 0x18, true, false, true},   {0xAF, 0xE8, true, false, false},
        {0xAF, 0x09, false, false, false}, {0xAE, 0x00, false, false, false},
    };
    for (const auto& c : cases)
    {
        CKwMessage msg(true);
        Fill(msg, Bytes{c.magic, c.typeByte});
        EXPECT_EQ(c.valid, msg.IsValid()) << int(c.typeByte);
        EXPECT_EQ(c.ack, msg.IsAck()) << int(c.typeByte);
        EXPECT_EQ(c.needsAck, msg.NeedsAck()) << int(c.typeByte);
    }
}

class BodyCapacityTest : public ::testing::Test
{
protected:
    // Sends the debug log to this test's own directory, where the refusal message is read back.
    void SetUp() override { m_dir.PointDebugLogHere(); }
    void TearDown() override { CTestDir::ForgetDebugLog(); }
    // Builds a 14-byte header with the length in network order and one body byte 'x', the mark
    // that shows later whether the old buffer was kept.
    static Bytes Announcing(unsigned char type, uint32_t len)
    {
        return Bytes{0xAF,
                     type,
                     0,
                     0,
                     0,
                     0,
                     0,
                     0,
                     0,
                     1,
                     static_cast<unsigned char>(len >> 24),
                     static_cast<unsigned char>(len >> 16),
                     static_cast<unsigned char>(len >> 8),
                     static_cast<unsigned char>(len),
                     'x'};
    }
    CTestDir m_dir;
};

TEST_F(BodyCapacityTest, GrowsOnlyForLongTypesWithinTheLimitAndTheDatagram)
{
    // A grown buffer is the smaller of the announced body plus 15 and the datagram plus 1. With
    // 200 announced, 215 bytes waiting give 215, but 100 waiting give 101.
    struct
    {
        unsigned char type;
        uint32_t announced;
        unsigned datagram; // the full length waiting
        bool grows;
        unsigned recvSize;
    } cases[] = {
        {MSG_Json, 200, 215, true, 215},
        {MSG_Json, 200, 100, true, 101}, // only the body that is there, and a zero byte
        {MSG_SigninReq, 65, 80, true, 80},
        {MSG_Json, 64, 79, false, 79},
        {MSG_Json, 200, 60, false, 79},           // all of it is in the buffer
        {MSG_GetRandReply, 200, 215, false, 79},  // short types never grow
        {MSG_Json, 10000000, 14, false, 79},      // a bare header announcing the most
        {MSG_Json, 10000000, 65507, true, 65508}, // the largest datagram
        {MSG_Json, 100, 200, false, 79},          // longer than its announced message
        {MSG_Json, 100, 115, true, 115},
        {MSG_Json, 10000001, 65507, false, 79},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.announced) + " announced, " + std::to_string(c.datagram) + " waiting");
        CKwMessage msg(true);
        Fill(msg, Announcing(c.type, c.announced));
        // Has to come before EnsureBodyCapacity, which judges the announced length in host order.
        msg.NetToHost();
        EXPECT_EQ(c.grows, msg.EnsureBodyCapacity(c.datagram));
        EXPECT_EQ(c.recvSize, msg.GetRecvSize());
        if (c.grows)
            EXPECT_EQ(0, msg.GetBuffer()[0]) << "a new buffer is empty";
        else
            EXPECT_EQ('x', msg.GetBuffer()[14]) << "the old buffer is kept";
    }
    // The log covers the whole table: 10000001 is reported as too large, while 10000000, the limit
    // itself, is not.
    std::string log = CTestDir::Read(m_dir.File("client.log"));
    EXPECT_NE(std::string::npos, log.find("AllocateBuffer need too large memory(10000001 Bytes)\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("(10000000 Bytes)")) << log;
}

TEST(ReceivedMessage, DupKeyPacksSequencePortAndAddress)
{
    CKwMessage msg(true);
    Fill(msg, Bytes{0xAF, MSG_Json, 0, 0, 0, 0, 0, 0, 0x12, 0x34});
    msg.NetToHost();
    msg.SetDest(inet_addr("10.1.2.3"), htons(5000));
    // The sequence number sits in the top 16 bits in host order; port and address follow below it
    // in network order, as they were set.
    uint64_t key = msg.GetDupKey();
    EXPECT_EQ(0x1234u, key >> 48);
    EXPECT_EQ(htons(5000), static_cast<uint16_t>(key >> 32));
    EXPECT_EQ(inet_addr("10.1.2.3"), static_cast<uint32_t>(key));

    CKwMessage later(true);
    Fill(later, Bytes{0xAF, MSG_Json, 0, 0, 0, 0, 0, 0, 0x12, 0x35});
    later.NetToHost();
    // Address and port are both smaller than the first message's, so the higher sequence number
    // alone has to decide the order.
    later.SetDest(inet_addr("1.1.1.1"), htons(1));
    EXPECT_LT(key, later.GetDupKey()); // ordered by sequence number first
}

TEST(ReceivedMessage, DestinationsCompareByPortAndAddress)
{
    // The address is kept apart from the buffer, so a message without one can still carry a
    // destination.
    CKwMessage msg(false);
    msg.SetDest(inet_addr("127.0.0.1"), htons(915));
    EXPECT_EQ(inet_addr("127.0.0.1"), msg.GetAddr()->nAddr);
    EXPECT_EQ(htons(915), msg.GetAddr()->wPort);

    platform::SocketAddress other;
    other.nAddr = inet_addr("127.0.0.1");
    other.wPort = htons(915);
    EXPECT_TRUE(msg.SameDest(other));
    // Port and address are changed one at a time, so a comparison that looks at just one of them
    // fails.
    other.wPort = htons(916);
    EXPECT_FALSE(msg.SameDest(other));
    other.wPort = htons(915);
    other.nAddr = inet_addr("127.0.0.2");
    EXPECT_FALSE(msg.SameDest(other));

    platform::SocketAddress copy;
    msg.CopyDest(copy);
    EXPECT_TRUE(msg.SameDest(copy));
    msg.ClearAddr();
    EXPECT_EQ(0, msg.GetAddr()->wPort);
    EXPECT_EQ(0u, msg.GetAddr()->nAddr);
}

} // namespace
