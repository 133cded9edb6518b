// Outgoing messages, the sequence counter and the transport's two builders.
// The counter is atomic; everything else runs on the thread owning the message.
#include "transport/KwTxMessage.h"

#include "platform/PlatformDatagram.h"
#include "platform/PlatformThread.h"
#include "support/DebugLog.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace
{

// Seeded during static initialisation, i.e. when the library is loaded.
std::atomic<uint16_t> g_wNextSeq{SeqSeedForTime(platform::WallClockSeconds())};

void PutBigEndian16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void PutBigEndian32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

// Every early return leaves an object without a buffer, for which Send returns -1 and GetSeq 0.
// The header is written in wire order, so the inherited GetClientId, GetServerId and GetBodyLen,
// which expect NetToHost to have run, do not give host values here.
CKwTxMessage::CKwTxMessage(unsigned char type, unsigned clientId, unsigned short serverId, unsigned short seq,
                           unsigned bodyLen, const char* body)
    : CKwMessage(false)
{
    if (type > KW_MAX_TYPE || (bodyLen > 0 && body == nullptr))
        return;
    if (AllocateBuffer(bodyLen) != 0)
        return;
    InitHeader();
    unsigned char* p = m_pBuf.get();
    p[1] = static_cast<unsigned char>((p[1] & 0xF0) | (type & 0x0F));
    PutBigEndian32(p + 2, clientId);
    PutBigEndian16(p + 6, serverId);
    PutBigEndian16(p + 8, seq);
    PutBigEndian32(p + 10, bodyLen);
    if (bodyLen > 0)
        std::memcpy(p + KW_HEADER_SIZE, body, bodyLen);
}

int CKwTxMessage::Send(platform::SocketHandle fd, unsigned tick)
{
    long sent = -1;
    if (m_pBuf)
    {
        // The send length may be shorter than the buffer: an acknowledgement sends 10 of its 15
        // bytes.
        if (m_nSendLen <= GetRecvSize())
            sent = platform::SendDatagramTo(fd, m_pBuf.get(), m_nSendLen, m_addr);
        else
            DebugLog("Send refused: send length %u beyond the %u-byte buffer\n", m_nSendLen, GetRecvSize());
    }
    // Failed attempts count too, so a pending message that can never be sent still reaches the
    // retransmission limit and leaves the map.
    ++m_nSendCount;
    m_nLastSendTick = tick;
    return sent < 0 ? -1 : static_cast<int>(sent);
}

bool CKwTxMessage::IsDue(unsigned tick) const
{
    // Unsigned subtraction carries across a wrap: last tick 0xFFFFFFFE and current tick 7 give 9,
    // and 900 passes the test below, while 8 ticks give exactly 800 and do not.
    uint32_t elapsed = static_cast<uint32_t>(tick - m_nLastSendTick);
    return static_cast<uint32_t>(elapsed * 100u) > 800u;
}

// Overrides the base reader, which expects a converted header. The socket keys its pending map by
// this value and looks it up with the host-order number from an acknowledgement, so both must
// agree.
unsigned short CKwTxMessage::GetSeq() const
{
    if (!m_pBuf)
        return 0;
    return static_cast<unsigned short>((m_pBuf[8] << 8) | m_pBuf[9]);
}

unsigned short NextSeq()
{
    return g_wNextSeq.fetch_add(1);
}

unsigned short SeqSeedForTime(int64_t seconds)
{
    int64_t inThousand = seconds % 1000;
    // The remainder takes the sign of the dividend, so -1 becomes 999 here.
    if (inThousand < 0)
        inThousand += 1000;
    // For example, 33 seconds into the thousand gives 66000, which is cut to 464.
    return static_cast<unsigned short>(static_cast<uint32_t>(inThousand * 2000) & 0xFFFFu);
}

void SetNextSeqForTest(unsigned short seq)
{
    g_wNextSeq.store(seq);
}

std::unique_ptr<CKwTxMessage> BuildAck(unsigned short seq)
{
    // Carries the peer's number rather than one from NextSeq, because the receiver matches the
    // acknowledgement by it.
    std::unique_ptr<CKwTxMessage> msg(new (std::nothrow) CKwTxMessage(MSG_Ack, 0, 0, seq, 0, nullptr));
    if (msg)
        msg->SetSendLen(KW_SHORT_SIZE);
    return msg;
}

std::unique_ptr<CKwTxMessage> BuildJsonMessage(unsigned clientId, unsigned short serverId,
                                               const Json::Value& value)
{
    // JsonCpp reports size 0 for null, numbers and strings as well as for empty containers, so
    // those are not sent either.
    if (value.size() == 0)
        return nullptr;
    Json::FastWriter writer;
    std::string text = writer.write(value);
    // A text beyond the body limit gives a message without a buffer (refused
    // and logged by AllocateBuffer), which the socket sends as nothing.
    unsigned bodyLen = static_cast<unsigned>(text.size() + 1); // the text, its line feed, a zero byte
    // The length counts the terminator that c_str() supplies, so the copy stays inside the string.
    // For {"a":1} the text with its line feed is 8 characters, the body 9 bytes and the datagram
    // 23.
    std::unique_ptr<CKwTxMessage> msg(
        new (std::nothrow) CKwTxMessage(MSG_Json, clientId, serverId, NextSeq(), bodyLen, text.c_str()));
    if (msg)
        msg->SetSendLen(bodyLen + KW_HEADER_SIZE);
    return msg;
}
