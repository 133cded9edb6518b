// The handler base: which messages it consumes, how a JSON body is cut and
// parsed, and that no bad body gets through or throws.
#include "protocol/MessageHandler.h"

#include "common/TestSocket.h"
#include "transport/KwMessage.h"

#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Checks how the message base class sorts received messages, using a handler that records what
// reaches its two hooks. Fill writes a message in network order into the message's own buffer and
// converts it to host order; a test then hands it to OnReceive and compares the return value and
// the recorded vectors. Type 0x00 has to reach the heartbeat hook and 0x08 the JSON hook, while
// types 1 to 7 are reported as not consumed.
class CRecordingHandler : public CMessageHandler
{
public:
    CRecordingHandler() : CMessageHandler(nullptr) {}

    void OnHeartbeat(uint32_t clientId, const platform::SocketAddress* from) override
    {
        m_vecHeartbeats.push_back(clientId);
        m_nFromPort = from ? ntohs(from->wPort) : 0;
    }
    void OnJsonMessage(CKwMessage*, const Json::Value& body) override
    {
        Json::FastWriter writer;
        // The body is recorded before the throw below, so a test can tell a hook that was reached
        // and threw from one that was not called.
        m_vecJson.push_back(writer.write(body));
        if (m_bThrow)
            throw std::runtime_error("handler fault");
    }

    std::vector<uint32_t> m_vecHeartbeats;
    unsigned m_nFromPort = 0;
    std::vector<std::string> m_vecJson;
    bool m_bThrow = false;
};

// A received message as the socket hands it over: header converted to host
// order, bodyCapacity bytes of body room, bytes copied in from the start.
// Messages live on the stack: the class is destroyed as itself.
void Fill(CKwMessage* msg, unsigned char type, uint32_t clientId, uint32_t bodyLen, const std::string& body,
          unsigned bodyCapacity = 64)
{
    EXPECT_EQ(0, msg->AllocateBuffer(bodyCapacity));
    unsigned char* buf = reinterpret_cast<unsigned char*>(msg->GetBuffer());
    buf[0] = 0xAF;
    buf[1] = type;
    const uint32_t netClient = htonl(clientId);
    std::memcpy(buf + 2, &netClient, 4);
    const uint32_t netLen = htonl(bodyLen);
    std::memcpy(buf + 10, &netLen, 4);
    // The header takes 14 bytes, so this keeps the copy on the next line inside the buffer. The
    // case with 5 characters and a capacity of 4 passes only because the receive size has at least
    // one byte beyond header and capacity.
    EXPECT_LE(body.size(), msg->GetRecvSize() - 14u);
    std::memcpy(buf + 14, body.data(), body.size());
    // The conversion comes after the header fields are written, because they were stored with
    // htonl.
    msg->NetToHost();
    msg->GetAddr()->wPort = htons(915);
}

TEST(MessageHandlerTest, HeartbeatGoesToItsHook)
{
    CRecordingHandler handler;
    CKwMessage message(true);
    Fill(&message, 0x00, 0x01020304, 0, "");
    CKwMessage* msg = &message;
    EXPECT_TRUE(handler.OnReceive(msg));
    ASSERT_EQ(1u, handler.m_vecHeartbeats.size());
    EXPECT_EQ(0x01020304u, handler.m_vecHeartbeats[0]);
    EXPECT_EQ(915u, handler.m_nFromPort);
    EXPECT_TRUE(handler.m_vecJson.empty());
}

TEST(MessageHandlerTest, OtherTypesAreLeftUntouched)
{
    CRecordingHandler handler;
    for (unsigned char type = 1; type <= 7; ++type)
    {
        CKwMessage message(true);
        Fill(&message, type, 7, 0x3C, "xyz");
        CKwMessage* msg = &message;
        // The copy covers the header and the whole body room, so a changed header field or an
        // added terminator would show as well as a changed body.
        std::vector<char> before(msg->GetBuffer(), msg->GetBuffer() + msg->GetRecvSize());
        EXPECT_FALSE(handler.OnReceive(msg)) << int(type);
        EXPECT_EQ(before, std::vector<char>(msg->GetBuffer(), msg->GetBuffer() + msg->GetRecvSize()))
            << int(type);
    }
    EXPECT_TRUE(handler.m_vecHeartbeats.empty());
    EXPECT_TRUE(handler.m_vecJson.empty());

    // A message without an allocated buffer and a null pointer both count as consumed, without
    // reaching a hook.
    CKwMessage bare(false);
    EXPECT_TRUE(handler.OnReceive(&bare));
    EXPECT_TRUE(handler.OnReceive(nullptr));
}

TEST(MessageHandlerTest, JsonBodies)
{
    const std::string deep = std::string(1500, '[') + std::string(1500, ']');
    struct Case
    {
        const char* name;
        // The length counts a zero byte after the text: the 7 characters of {"a":1} are sent with
        // 8, and the 15 bytes with a zero in the middle with 16.
        uint32_t bodyLen;
        std::string body;
        unsigned capacity;
        const char* expected; // FastWriter text of what reached the hook, or null
    } cases[] = {
        {"object", 8, "{\"a\":1}", 64, "{\"a\":1}\n"},
        {"array", 6, "[1,2]", 64, "[1,2]\n"},
        {"zero length field", 0, "{\"a\":1}", 64, nullptr},
        {"empty object", 3, "{}", 64, nullptr},
        {"empty array", 3, "[]", 64, nullptr},
        {"lone number", 3, "42", 64, nullptr},
        {"not JSON", 9, "{\"a\":1,", 64, nullptr},
        {"cut at the first zero", 16, std::string("{\"a\":1}\0{\"b\":2}", 15), 64, "{\"a\":1}\n"},
        {"body fills the buffer", 5, "[1,2]", 4, "[1,2]\n"},
        {"nesting the reader refuses", static_cast<uint32_t>(deep.size() + 1), deep,
         static_cast<unsigned>(deep.size()), nullptr},
    };
    for (const Case& c : cases)
    {
        CRecordingHandler handler;
        CKwMessage message(true);
        Fill(&message, 0x08, 1, c.bodyLen, c.body, c.capacity);
        CKwMessage* msg = &message;
        EXPECT_TRUE(handler.OnReceive(msg)) << c.name;
        if (c.expected)
        {
            ASSERT_EQ(1u, handler.m_vecJson.size()) << c.name;
            EXPECT_EQ(c.expected, handler.m_vecJson[0]) << c.name;
        }
        else
            EXPECT_TRUE(handler.m_vecJson.empty()) << c.name;
    }
}

TEST(MessageHandlerTest, AHookThatThrowsDoesNotEscape)
{
    CRecordingHandler handler;
    handler.m_bThrow = true;
    CKwMessage message(true);
    Fill(&message, 0x08, 1, 8, "{\"a\":1}");
    CKwMessage* msg = &message;
    EXPECT_TRUE(handler.OnReceive(msg));
    EXPECT_EQ(1u, handler.m_vecJson.size());
}

} // namespace
