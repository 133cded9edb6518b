// The cache server's own codec of protocol datagrams: one message per datagram.
// Stateless; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wire
{

// Message type codes (low four bits of byte 1).
enum MsgType : uint8_t
{
    MSG_Heartbeat = 0,
    MSG_Ack = 1,
    MSG_GetRand = 2,
    MSG_GetRandReply = 3,
    MSG_SigninReply = 4,
    MSG_SigninReject = 5,
    MSG_SigninReq = 6,
    MSG_Signout = 7,
    MSG_Json = 8,
};

constexpr uint8_t kMagic = 0xAF;
constexpr uint8_t kAckRequested = 0x10;
constexpr std::size_t kShortLen = 10;  // header without the type data
constexpr std::size_t kHeaderLen = 14; // full header
// Largest datagram the server sends; well under the 65,507-byte UDP payload limit.
constexpr std::size_t kMaxDatagram = 48000;

// Types 0 to 5 carry type data in bytes 10 to 13; types 6 to 8 a body length there.
inline bool IsLongType(uint8_t type)
{
    return type > MSG_SigninReject;
}

// One message, header fields in host byte order.
struct CWireMessage
{
    uint8_t m_byType = 0;
    bool m_bNeedsAck = false;
    uint32_t m_nClientId = 0;
    uint16_t m_wServerId = 0;
    uint16_t m_wSeq = 0;
    uint32_t m_nTypeData = 0; // short types only: bytes 10 to 13, big-endian on the wire
    std::string m_strBody;    // long types only
};

// Decodes a datagram that a client sent. False, with the reason in *pWhy, for a
// datagram of the wrong magic, an unknown or server-only type, or a length that
// does not match its header.
bool DecodeClientDatagram(const uint8_t* pData, std::size_t nLen, CWireMessage* pOut, std::string* pWhy);

// Encodes a message: an acknowledgement as 10 bytes, other short types as the
// 14-byte header with their type data, long types as the header and the body.
std::string EncodeDatagram(const CWireMessage& msg);

} // namespace wire
