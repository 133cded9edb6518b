/*
 * Turns client bytes into a CWireMessage and messages back into bytes. Decoding checks the header
 * fields first and then the length rule of the type, and *pOut is written only once the whole
 * datagram has passed, so a refused one sets *pWhy alone. Encoding writes the same ten leading
 * bytes for every type, then the tail that the type calls for.
 */
#include "Wire.h"

#include <cstdio>

namespace wire
{
namespace
{

uint32_t Get32(const uint8_t* p)
{
    // Each byte is widened before its shift, so a first byte of 0x80 or more never lands in the
    // sign bit of an int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void Put32(std::string* out, uint32_t v)
{
    out->push_back(static_cast<char>(v >> 24));
    out->push_back(static_cast<char>(v >> 16));
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v));
}

void Put16(std::string* out, uint16_t v)
{
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v));
}

std::string Format(const char* format, unsigned a, unsigned b = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

} // namespace

bool DecodeClientDatagram(const uint8_t* pData, std::size_t nLen, CWireMessage* pOut, std::string* pWhy)
{
    // Ten bytes reach to the end of the sequence number, so the fixed fields below are read
    // without further length checks.
    if (nLen < kShortLen)
    {
        *pWhy = Format("%u bytes is shorter than a header", static_cast<unsigned>(nLen));
        return false;
    }
    if (pData[0] != kMagic)
    {
        *pWhy = Format("wrong magic 0x%02X", pData[0]);
        return false;
    }
    // The upper three bits are ignored: 0x16 is type 6 with an acknowledgement requested, and so
    // is 0x36.
    const uint8_t type = pData[1] & 0x0F;
    if (type > MSG_Json)
    {
        *pWhy = Format("bad type %u", type);
        return false;
    }
    if (type == MSG_GetRandReply || type == MSG_SigninReply || type == MSG_SigninReject)
    {
        *pWhy = Format("type %u is sent by servers only", type);
        return false;
    }
    CWireMessage msg;
    msg.m_byType = type;
    msg.m_bNeedsAck = (pData[1] & kAckRequested) != 0;
    msg.m_nClientId = Get32(pData + 2);
    msg.m_wServerId = Get16(pData + 6);
    msg.m_wSeq = Get16(pData + 8);
    if (!IsLongType(type))
    {
        if (nLen != kShortLen && nLen != kHeaderLen)
        {
            *pWhy = Format("type %u in %u bytes (a short message has 10 or 14)", type,
                           static_cast<unsigned>(nLen));
            return false;
        }
        // A 10-byte message reads as type data 0, the same as a 14-byte one that carries 0.
        msg.m_nTypeData = nLen == kHeaderLen ? Get32(pData + 10) : 0;
        *pOut = std::move(msg);
        return true;
    }
    if (nLen < kHeaderLen)
    {
        *pWhy = Format("type %u in %u bytes, shorter than its header", type, static_cast<unsigned>(nLen));
        return false;
    }
    const uint32_t bodyLen = Get32(pData + 10);
    const std::size_t rest = nLen - kHeaderLen;
    // The body may be followed by one spare zero byte.
    const bool exact = rest == bodyLen;
    // With a body length of 5, 19 bytes match exactly and 20 match if the last is zero; the body
    // taken is 5 bytes either way. The sum is made in size_t so that, where that has 64 bits, a
    // length of 0xFFFFFFFF does not wrap to 0.
    const bool spare = rest == std::size_t(bodyLen) + 1 && pData[nLen - 1] == 0;
    if (!exact && !spare)
    {
        *pWhy = Format("body length %u does not match the %u bytes after the header", bodyLen,
                       static_cast<unsigned>(rest));
        return false;
    }
    msg.m_strBody.assign(reinterpret_cast<const char*>(pData + kHeaderLen), bodyLen);
    *pOut = std::move(msg);
    return true;
}

std::string EncodeDatagram(const CWireMessage& msg)
{
    std::string out;
    out.reserve(kHeaderLen + msg.m_strBody.size());
    out.push_back(static_cast<char>(kMagic));
    out.push_back(static_cast<char>((msg.m_byType & 0x0F) | (msg.m_bNeedsAck ? kAckRequested : 0)));
    Put32(&out, msg.m_nClientId);
    Put16(&out, msg.m_wServerId);
    Put16(&out, msg.m_wSeq);
    if (msg.m_byType == MSG_Ack)
        return out;
    if (!IsLongType(msg.m_byType))
    {
        Put32(&out, msg.m_nTypeData);
        return out;
    }
    Put32(&out, static_cast<uint32_t>(msg.m_strBody.size()));
    out += msg.m_strBody;
    return out;
}

} // namespace wire
