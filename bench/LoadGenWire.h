// The load generator's own codec of protocol datagrams, written from the wire
// format and independent of the library's and the server's message classes, so
// that a fault in one of them cannot pass unnoticed by being repeated here.
// Stateless; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lgwire
{

constexpr uint8_t kMagic = 0xAF;
constexpr uint8_t kAckBit = 0x10;
constexpr std::size_t kShortLen = 10;
constexpr std::size_t kHeaderLen = 14;

enum EType : uint8_t
{
    kHeartbeat = 0,
    kAck = 1,
    kGetRand = 2,
    kGetRandReply = 3,
    kSigninReply = 4,
    kSigninReject = 5,
    kSigninReq = 6,
    kSignout = 7,
    kJson = 8,
};

// A received header, fields in host byte order. For types 0 to 5 m_nData is
// bytes 10 to 13 read big-endian (0 in a 10-byte datagram); for types 6 to 8 it
// is the body length, and the body follows at offset 14.
struct CHeader
{
    uint8_t m_byType = 0;
    bool m_bAck = false;
    uint32_t m_nClientId = 0;
    uint16_t m_wServerId = 0;
    uint16_t m_wSeq = 0;
    uint32_t m_nData = 0;
    const uint8_t* m_pBody = nullptr;
};

// Writes the first ten header bytes into p (at least 10 bytes); returns 10.
std::size_t PutShort(uint8_t* p, uint8_t type, bool ack, uint32_t clientId, uint16_t serverId, uint16_t seq);

// A long message: the 14-byte header, the body and, when spareByte, one zero
// byte after it (what the client sends with a sign-in request).
std::string MakeLong(uint8_t type, bool ack, uint32_t clientId, uint16_t serverId, uint16_t seq,
                     const std::string& body, bool spareByte);

// The sign-in request's body: the answer byte, the machine identity, a zero byte.
std::string SigninBody(uint8_t answer, const std::string& machineId);

// Decodes a datagram from the server. False for fewer than 10 bytes, another
// magic, a type above 8, or a long type whose body does not fit the datagram.
bool Decode(const uint8_t* p, std::size_t n, CHeader* pOut);

} // namespace lgwire
