// The received-message half of the wire format: buffer, header access and
// conversion. Runs on whichever thread owns the message (the client thread).
#include "transport/KwMessage.h"

#include "support/DebugLog.h"

#include <cstring>
#include <new>

namespace
{

// Reassembles the number from its bytes by their position in memory, so the result is the same on
// any host: the bytes 0x12 0x34 give 0x1234.
uint16_t FromBigEndian16(uint16_t raw)
{
    unsigned char b[2];
    std::memcpy(b, &raw, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t FromBigEndian32(uint32_t raw)
{
    unsigned char b[4];
    std::memcpy(b, &raw, 4);
    // Each byte is widened before the shift, because a byte of 0x80 or more, promoted to int and
    // shifted by 24, would not fit a signed int.
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

} // namespace

CKwMessage::CKwMessage(bool withBuffer)
{
    ClearAddr();
    if (withBuffer && AllocateBuffer(KW_RECV_BODY) == 0)
        InitHeader();
}

CKwMessage::~CKwMessage() = default;

int CKwMessage::AllocateBuffer(unsigned bodyLen)
{
    if (bodyLen > KW_MAX_BODY)
    {
        DebugLog("AllocateBuffer need too large memory(%u Bytes)\n", bodyLen);
        return -1;
    }
    // Freed before the new allocation, so the two never coexist, and a failed allocation leaves
    // capacity 0 to match the null buffer.
    ReleaseBuffer();
    size_t size = size_t(bodyLen) + KW_HEADER_SIZE + 1;
    m_pBuf.reset(new (std::nothrow) unsigned char[size]);
    if (!m_pBuf)
        return -1;
    std::memset(m_pBuf.get(), 0, size);
    m_nBufSize = bodyLen;
    return 0;
}

void CKwMessage::ReleaseBuffer()
{
    m_pBuf.reset();
    m_nBufSize = 0;
}

void CKwMessage::InitHeader()
{
    if (!m_pBuf)
        return;
    m_pBuf[0] = KW_MAGIC;
    m_pBuf[1] &= 0x0F;
}

// Call once per received header: on a little-endian host a second call would swap the fields back.
// The type can be tested before or after, as it sits within a single byte.
void CKwMessage::NetToHost()
{
    if (!m_pBuf)
        return;
    SetRawU32(2, FromBigEndian32(RawU32(2)));
    SetRawU16(6, FromBigEndian16(RawU16(6)));
    SetRawU16(8, FromBigEndian16(RawU16(8)));
    if (GetType() > KW_LAST_SHORT)
        SetRawU32(10, FromBigEndian32(RawU32(10)));
}

bool CKwMessage::EnsureBodyCapacity(unsigned datagramLen)
{
    if (!m_pBuf || GetType() <= KW_LAST_SHORT)
        return false;
    const uint32_t bodyLen = RawU32(10);
    if (bodyLen <= m_nBufSize)
        return false;
    if (bodyLen > KW_MAX_BODY)
    {
        AllocateBuffer(bodyLen); // refused: logs, keeps the buffer
        return false;
    }
    if (datagramLen <= GetRecvSize())
        return false; // all of it is in the buffer already
    // The body that is there, plus the spare zero byte: more is never needed.
    const uint32_t waitingBody = datagramLen - KW_HEADER_SIZE;
    // The subtraction above cannot wrap, since datagramLen already exceeds GetRecvSize(), which is
    // at least 15. A 514-byte datagram announcing 1000 body bytes has 500 waiting, so capacity
    // becomes 500 and the buffer 515 bytes.
    const uint32_t capacity = bodyLen < waitingBody ? bodyLen : waitingBody;
    // With the same 514 bytes, an announced length of 499 still passes (499 + 15 = 514), while 498
    // is refused.
    if (capacity + KW_HEADER_SIZE + 1 < datagramLen)
        return false; // longer than its announced message: it would not fit either
    // When memory runs out this returns false with no buffer left; the socket's Receive then
    // discards the datagram, which was longer than the original buffer.
    return AllocateBuffer(capacity) == 0;
}

unsigned short CKwMessage::GetSeq() const
{
    return m_pBuf ? RawU16(8) : 0;
}

unsigned char CKwMessage::GetType() const
{
    return m_pBuf ? static_cast<unsigned char>(m_pBuf[1] & 0x0F) : 0;
}

bool CKwMessage::IsValid() const
{
    // Four bits can hold types up to 15, so 9 to 15 must be refused here.
    return m_pBuf && m_pBuf[0] == KW_MAGIC && GetType() <= KW_MAX_TYPE;
}

bool CKwMessage::IsAck() const
{
    return m_pBuf && GetType() == MSG_Ack;
}

bool CKwMessage::NeedsAck() const
{
    return m_pBuf && (m_pBuf[1] & KW_ACK_BIT) != 0;
}

void CKwMessage::SetNeedsAck(bool needsAck)
{
    if (!m_pBuf)
        return;
    if (needsAck)
        m_pBuf[1] |= KW_ACK_BIT;
    else
        m_pBuf[1] &= static_cast<unsigned char>(~KW_ACK_BIT);
}

uint64_t CKwMessage::GetDupKey() const
{
    if (!m_pBuf)
        return 0;
    // The parts are widened before shifting and do not overlap: sequence 1, stored port 0x1234 and
    // stored address 0x0100007F give 0x000112340100007F.
    return (uint64_t(GetSeq()) << 48) | (uint64_t(m_addr.wPort) << 32) | uint64_t(m_addr.nAddr);
}

uint32_t CKwMessage::GetClientId() const
{
    return m_pBuf ? RawU32(2) : 0;
}

uint16_t CKwMessage::GetServerId() const
{
    return m_pBuf ? RawU16(6) : 0;
}

uint32_t CKwMessage::GetBodyLen() const
{
    return m_pBuf && GetType() > KW_LAST_SHORT ? RawU32(10) : 0;
}

void CKwMessage::ClearAddr()
{
    m_addr = platform::SocketAddress();
}

void CKwMessage::SetDest(unsigned ip, unsigned short port)
{
    ClearAddr();
    m_addr.nAddr = ip;
    m_addr.wPort = port;
}

bool CKwMessage::SameDest(const platform::SocketAddress& rec) const
{
    return m_addr.wPort == rec.wPort && m_addr.nAddr == rec.nAddr;
}

void CKwMessage::CopyDest(platform::SocketAddress& rec) const
{
    rec = m_addr;
}

// Copies bytes because header offsets such as 2 and 10 are not aligned for a 32-bit access. The
// four raw accessors do not test the buffer; their callers must.
uint16_t CKwMessage::RawU16(unsigned offset) const
{
    uint16_t v;
    std::memcpy(&v, m_pBuf.get() + offset, 2);
    return v;
}

uint32_t CKwMessage::RawU32(unsigned offset) const
{
    uint32_t v;
    std::memcpy(&v, m_pBuf.get() + offset, 4);
    return v;
}

void CKwMessage::SetRawU16(unsigned offset, uint16_t value)
{
    std::memcpy(m_pBuf.get() + offset, &value, 2);
}

void CKwMessage::SetRawU32(unsigned offset, uint32_t value)
{
    std::memcpy(m_pBuf.get() + offset, &value, 4);
}
