// CKwTxMessage: one protocol message to send: owns its buffer, whose header
// stays in network byte order, and counts its transmissions for
// retransmission. Also the process-wide sequence counter and the builders of
// the acknowledgement and of JSON messages. Client thread only; NextSeq may be
// called from any thread.
#pragma once

#include "transport/KwMessage.h"

#include <cstdint>
#include <json/json.h>
#include <memory>

class CKwTxMessage final : public CKwMessage
{
public:
    // Buffer of bodyLen + 15 zero bytes with the header written big-endian
    // and the body copied in; no buffer when type is above 8, when bodyLen is
    // set without a body, or when the body is too large. The ack bit is left
    // clear and the send length 0, for the builder and the socket to set.
    CKwTxMessage(unsigned char type, unsigned clientId, unsigned short serverId, unsigned short seq,
                 unsigned bodyLen, const char* body);
    ~CKwTxMessage() = default;

    // Transmits the first GetSendLen() bytes to GetAddr() as one datagram,
    // then counts the attempt and records tick, whether or not it went out.
    // Bytes sent, or -1 (no buffer, a send length beyond the buffer, or a
    // failed send).
    int Send(platform::SocketHandle fd, unsigned tick);
    // At least 9 ticks of 100 ms since the last transmission, in unsigned
    // 32-bit arithmetic so a wrapped tick count still measures right.
    bool IsDue(unsigned tick) const;
    bool ReachedSendLimit(unsigned limit) const { return m_nSendCount >= limit; }

    // The sequence number read from the network-order header.
    unsigned short GetSeq() const override;

    unsigned GetSendCount() const { return m_nSendCount; }
    unsigned GetLastSendTick() const { return m_nLastSendTick; }

private:
    unsigned m_nSendCount = 0;
    unsigned m_nLastSendTick = 0;
};

// The process-wide sequence counter: returns the current number and advances
// it by one, wrapping from 65535 to 0. Seeded when the library is loaded.
unsigned short NextSeq();

// The seed for a load at `seconds` since 1970: the low 16 bits of
// ((seconds mod 1000) * 2000).
unsigned short SeqSeedForTime(int64_t seconds);

// Test seam: the number the next NextSeq() returns.
void SetNextSeqForTest(unsigned short seq);

// The 10-byte MSG_Ack that acknowledges seq; null only when out of memory.
std::unique_ptr<CKwTxMessage> BuildAck(unsigned short seq);

// A MSG_Json message whose body is the compact text of value (JsonCpp's
// FastWriter: the text and a line feed) and a zero byte; sent without the
// spare byte. Null for a value without members or elements, in which case no
// sequence number is drawn.
std::unique_ptr<CKwTxMessage> BuildJsonMessage(unsigned clientId, unsigned short serverId,
                                               const Json::Value& value);
