// The server's datagram codec against bytes written out here.
#include "Wire.h"

#include "ServerProcess.h"

#include <gtest/gtest.h>

using namespace servertest;

namespace
{

// A reason must be given exactly when decoding fails, so each call checks the result and the
// reason together.
bool Decode(const std::string& bytes, wire::CWireMessage* out)
{
    std::string why;
    const bool ok =
        wire::DecodeClientDatagram(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, &why);
    EXPECT_EQ(ok, why.empty()) << why;
    return ok;
}

TEST(WireTest, DecodesWhatClientsSend)
{
    wire::CWireMessage msg;
    // 0x12 is type 2 in the low four bits plus 0x10, the acknowledgement bit. The two 16-bit
    // values have unequal bytes, so a swapped byte order would show.
    ASSERT_TRUE(Decode(Header(0x12, 0, 0x0102, 0xBEEF), &msg)) << "GetRand, 10 bytes, ack bit";
    EXPECT_EQ(wire::MSG_GetRand, msg.m_byType);
    EXPECT_TRUE(msg.m_bNeedsAck);
    EXPECT_EQ(0x0102, msg.m_wServerId);
    EXPECT_EQ(0xBEEF, msg.m_wSeq);

    ASSERT_TRUE(Decode(Header(0xE0, 0xA1B2C3D4, 7, 9), &msg)) << "bits 5 to 7 are ignored";
    EXPECT_EQ(wire::MSG_Heartbeat, msg.m_byType);
    EXPECT_FALSE(msg.m_bNeedsAck);
    EXPECT_EQ(0xA1B2C3D4u, msg.m_nClientId);

    // The literal is split because a hex escape takes every hex digit after it, and "\x7F0A..."
    // would be read as one escape. The nine bytes and the final zero make the ten that the length
    // field names.
    const std::string body = std::string("\x7F"
                                         "0A0B0C0D",
                                         9) +
                             '\0';
    ASSERT_TRUE(Decode(Header(0x06, 0, 0, 1) + Be32(10) + body + '\0', &msg)) << "sign-in with spare byte";
    EXPECT_EQ(body, msg.m_strBody);

    ASSERT_TRUE(Decode(Header(0x07, 5, 7, 2) + Be32(0) + '\0', &msg)) << "sign-out, 15 bytes";
    EXPECT_TRUE(msg.m_strBody.empty());

    // The length 4 counts the three characters and the zero, so here the zero belongs to the body.
    ASSERT_TRUE(Decode(Header(0x18, 5, 7, 3) + Be32(4) + "{}\n" + '\0', &msg)) << "JSON without spare byte";
    EXPECT_EQ(std::string("{}\n") + '\0', msg.m_strBody);
}

TEST(WireTest, RefusesMalformedDatagrams)
{
    // One spare zero byte after the body is allowed, so a body of 2 may come in 16 or 17 bytes,
    // and the 18-byte case must fail. In the last case a 32-bit sum of 14 and 0xFFFFFFFF would
    // wrap to 13 and seem to fit.
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"nine bytes", Header(0x02, 0, 0, 1).substr(0, 9)},
        {"wrong magic", "\xAE" + Header(0x02, 0, 0, 1).substr(1)},
        {"type 9", Header(0x09, 0, 0, 1)},
        {"GetRandReply", Header(0x03, 0, 0, 1) + Be32(0)},
        {"SigninReply", Header(0x04, 0, 0, 1) + Be32(60)},
        {"SigninReject", Header(0x05, 0, 0, 1)},
        {"short type in 12 bytes", Header(0x00, 0, 0, 1) + "ab"},
        {"long type in 10 bytes", Header(0x08, 0, 0, 1)},
        {"body cut short", Header(0x08, 0, 0, 1) + Be32(5) + "abcd"},
        {"two bytes too many", Header(0x08, 0, 0, 1) + Be32(2) + "ab" + '\0' + '\0'},
        {"spare byte not zero", Header(0x06, 0, 0, 1) + Be32(2) + "ab" + 'x'},
        {"length near 4 GiB", Header(0x06, 0, 0, 1) + Be32(0xFFFFFFFFu)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        wire::CWireMessage msg;
        std::string why;
        EXPECT_FALSE(wire::DecodeClientDatagram(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                c.bytes.size(), &msg, &why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(WireTest, EncodesServerMessages)
{
    wire::CWireMessage ack;
    ack.m_byType = wire::MSG_Ack;
    ack.m_wSeq = 0x1234;
    // The explicit length is needed because the literal holds zero bytes, where a plain C string
    // would end.
    EXPECT_EQ(std::string("\xAF\x01\x00\x00\x00\x00\x00\x00\x12\x34", 10), wire::EncodeDatagram(ack));

    wire::CWireMessage reply;
    reply.m_byType = wire::MSG_SigninReply;
    reply.m_nClientId = 0x01020304;
    reply.m_wServerId = 0x0506;
    reply.m_wSeq = 0x0708;
    reply.m_nTypeData = 30;
    EXPECT_EQ(std::string("\xAF\x04\x01\x02\x03\x04\x05\x06\x07\x08\x00\x00\x00\x1E", 14),
              wire::EncodeDatagram(reply));

    wire::CWireMessage json;
    json.m_byType = wire::MSG_Json;
    json.m_bNeedsAck = true;
    json.m_strBody = std::string("{\"a\":1}\n") + '\0';
    // The body is eight characters plus the zero, hence 9; the encoder adds no spare byte.
    EXPECT_EQ(Header(0x18, 0, 0, 0) + Be32(9) + json.m_strBody, wire::EncodeDatagram(json));
}

} // namespace
