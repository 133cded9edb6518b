/*
 * Builds and parses protocol datagrams byte by byte in big-endian order, so host endianness and
 * alignment don't matter. MakeLong has PutShort write the first ten bytes, then adds body length
 * and body; Decode reads the same offsets back.
 */
#include "LoadGenWire.h"

namespace lgwire
{

namespace
{

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Get32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

std::size_t PutShort(uint8_t* p, uint8_t type, bool ack, uint32_t clientId, uint16_t serverId, uint16_t seq)
{
    p[0] = kMagic;
    // Type fills the low four bits and the flag sits above them: type 8 with ack gives 0x18.
    p[1] = static_cast<uint8_t>((type & 0x0F) | (ack ? kAckBit : 0));
    Put32(p + 2, clientId);
    Put16(p + 6, serverId);
    Put16(p + 8, seq);
    return kShortLen;
}

std::string MakeLong(uint8_t type, bool ack, uint32_t clientId, uint16_t serverId, uint16_t seq,
                     const std::string& body, bool spareByte)
{
    std::string out(kHeaderLen + body.size() + (spareByte ? 1 : 0), '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(&out[0]);
    PutShort(p, type, ack, clientId, serverId, seq);
    Put32(p + 10, static_cast<uint32_t>(body.size()));
    // Overwrites equally many zeros, so the size stays and a spare byte remains zero, uncounted in
    // the length field.
    out.replace(kHeaderLen, body.size(), body);
    return out;
}

std::string SigninBody(uint8_t answer, const std::string& machineId)
{
    std::string body(1, static_cast<char>(answer));
    body += machineId;
    body.push_back('\0');
    return body;
}

bool Decode(const uint8_t* p, std::size_t n, CHeader* pOut)
{
    if (n < kShortLen || p[0] != kMagic)
        return false;
    // Filled locally, so a rejected datagram leaves *pOut untouched.
    CHeader h;
    h.m_byType = p[1] & 0x0F;
    if (h.m_byType > kJson)
        return false;
    h.m_bAck = (p[1] & kAckBit) != 0;
    h.m_nClientId = Get32(p + 2);
    h.m_wServerId = Get16(p + 6);
    h.m_wSeq = Get16(p + 8);
    if (h.m_byType <= kSigninReject)
    {
        // With 11 to 13 bytes the field is incomplete and also reads as 0.
        h.m_nData = n >= kHeaderLen ? Get32(p + 10) : 0;
    }
    else
    {
        if (n < kHeaderLen)
            return false;
        h.m_nData = Get32(p + 10);
        // n is at least 14 here, so the subtraction cannot wrap; n = 20 admits up to 6 body bytes,
        // and surplus bytes are accepted.
        if (h.m_nData > n - kHeaderLen)
            return false;
        // Points into the caller's buffer, which must outlive its use.
        h.m_pBody = p + kHeaderLen;
    }
    *pOut = h;
    return true;
}

} // namespace lgwire
