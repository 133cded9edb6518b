// CKwMessage: one protocol datagram as received: owns its zero-filled buffer
// (14-byte header, body capacity, one spare byte) and the sender's address.
// Client thread only (any single thread that owns the object).
#pragma once

#include "platform/PlatformSocket.h"

#include <cstdint>
#include <memory>

// Message type codes: the low four bits of header byte 1.
enum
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

// Header layout (every multi-byte field big-endian on the wire).
constexpr unsigned char KW_MAGIC = 0xAF;
constexpr unsigned KW_HEADER_SIZE = 14; // bytes 0..13
constexpr unsigned KW_SHORT_SIZE = 10;  // what the short client types send
constexpr unsigned KW_MAX_TYPE = 8;     // codes 0..8 are valid
constexpr unsigned KW_LAST_SHORT = 5;   // types 0..5 carry type data at 10..13
constexpr unsigned KW_RECV_BODY = 64;   // body capacity of a fresh receive buffer
constexpr unsigned KW_MAX_BODY = 10000000;
constexpr unsigned char KW_ACK_BIT = 0x10;

class CKwMessage
{
public:
    // Without a buffer; with one when withBuffer (body capacity 64, header
    // initialised).
    explicit CKwMessage(bool withBuffer);
    ~CKwMessage(); // not virtual: destroyed through the class it was made as
    CKwMessage(const CKwMessage&) = delete;
    CKwMessage& operator=(const CKwMessage&) = delete;

    // Replaces the buffer by a zero-filled one of bodyLen + 15 bytes. 0, or
    // -1: above 10,000,000 (logged; the old buffer stays) or out of memory
    // (no buffer left).
    int AllocateBuffer(unsigned bodyLen);
    void ReleaseBuffer();
    // Sets the magic byte and clears the flag bits 4..7 of byte 1.
    void InitHeader();

    char* GetBuffer() const { return reinterpret_cast<char*>(m_pBuf.get()); }
    // Bytes a receive may fill: capacity + 15, or 0 without a buffer.
    unsigned GetRecvSize() const { return m_pBuf ? m_nBufSize + KW_HEADER_SIZE + 1 : 0; }
    unsigned GetBufSize() const { return m_nBufSize; }

    // Converts a received header to host order in place: client id, server
    // id, sequence number, and for long types the body length. Short-type
    // data at 10..13 stays as received.
    void NetToHost();
    // After NetToHost, for a received datagram of datagramLen bytes (its full
    // length, of which the buffer holds what fits): true when the buffer was
    // replaced by a larger, empty one, so the datagram must be read again.
    // That happens only for a long type whose datagram does not fit the
    // buffer and whose announced body would hold it; the new capacity is the
    // announced body length, but never more than the datagram's body and one
    // zero byte after it, so the announcement alone cannot make it grow. An
    // announcement above 10,000,000 bytes is refused with the log line of
    // AllocateBuffer, also when the datagram fits.
    bool EnsureBodyCapacity(unsigned datagramLen);

    // Sequence number in host order (bytes 8..9 as they stand in a received,
    // converted header); 0 without a buffer.
    virtual unsigned short GetSeq() const;
    unsigned char GetType() const;
    bool IsValid() const;
    bool IsAck() const;
    bool NeedsAck() const;
    void SetNeedsAck(bool needsAck);
    // Bits 48..63 sequence number, 32..47 the sender's port and 0..31 its
    // IPv4 address, both as stored (network order); 0 without a buffer.
    uint64_t GetDupKey() const;

    // Header fields of a received message after NetToHost; 0 without a
    // buffer. GetBodyLen is 0 for short types; it is what the sender
    // announced and may pass the end of the buffer, where readers stop.
    uint32_t GetClientId() const;
    uint16_t GetServerId() const;
    uint32_t GetBodyLen() const;

    void SetSendLen(unsigned len) { m_nSendLen = len; }
    unsigned GetSendLen() const { return m_nSendLen; }

    platform::SocketAddress* GetAddr() { return &m_addr; }
    const platform::SocketAddress* GetAddr() const { return &m_addr; }
    void ClearAddr();
    // ip and port already in network byte order.
    void SetDest(unsigned ip, unsigned short port);
    // Same port and address.
    bool SameDest(const platform::SocketAddress& rec) const;
    void CopyDest(platform::SocketAddress& rec) const;

protected:
    // Reads and writes of the header's fixed-width fields as the bytes
    // stand (no byte-order change).
    uint16_t RawU16(unsigned offset) const;
    uint32_t RawU32(unsigned offset) const;
    void SetRawU16(unsigned offset, uint16_t value);
    void SetRawU32(unsigned offset, uint32_t value);

    unsigned m_nSendLen = 0;
    unsigned m_nBufSize = 0;
    std::unique_ptr<unsigned char[]> m_pBuf;
    platform::SocketAddress m_addr;
};
