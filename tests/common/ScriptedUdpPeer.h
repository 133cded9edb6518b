// A UDP peer on 127.0.0.1 made of plain sockets, for tests that check what
// goes on the wire: it sends bytes the test wrote and receives what arrives,
// every wait bounded. Used from the test's own thread only.
#pragma once

#include "common/TestSocket.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using UdpBytes = std::vector<unsigned char>;

// A protocol datagram spelled out byte by byte: magic, type byte (flags
// included), then client id, server id, sequence and the 32-bit length or
// type data, all big-endian, then the body.
inline UdpBytes KwDatagram(uint8_t typeByte, uint32_t clientId, uint16_t serverId, uint16_t seq,
                           uint32_t lenOrData, const std::string& body = std::string())
{
    UdpBytes b{0xAF,
               typeByte,
               uint8_t(clientId >> 24),
               uint8_t(clientId >> 16),
               uint8_t(clientId >> 8),
               uint8_t(clientId),
               uint8_t(serverId >> 8),
               uint8_t(serverId),
               uint8_t(seq >> 8),
               uint8_t(seq),
               uint8_t(lenOrData >> 24),
               uint8_t(lenOrData >> 16),
               uint8_t(lenOrData >> 8),
               uint8_t(lenOrData)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The 10-byte acknowledgement of seq.
inline UdpBytes KwAck(uint16_t seq)
{
    return UdpBytes{0xAF, 0x01, 0, 0, 0, 0, 0, 0, uint8_t(seq >> 8), uint8_t(seq)};
}

class CScriptedUdpPeer
{
public:
    CScriptedUdpPeer()
    {
        m_nFd = TestOpenSocket(AF_INET, SOCK_DGRAM);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_nFd >= 0)
            TestBind(m_nFd, a);
        m_wPort = LocalPortOf(m_nFd);
    }
    ~CScriptedUdpPeer() { TestCloseSocket(m_nFd); }
    CScriptedUdpPeer(const CScriptedUdpPeer&) = delete;
    CScriptedUdpPeer& operator=(const CScriptedUdpPeer&) = delete;

    TestSocketFd Fd() const { return m_nFd; }
    uint16_t Port() const { return m_wPort; }
    uint16_t PortNet() const { return htons(m_wPort); }
    static uint32_t LoopbackNet() { return htonl(INADDR_LOOPBACK); }

    // Sends bytes to 127.0.0.1:port (host order).
    bool SendTo(uint16_t port, const UdpBytes& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        return TestSendTo(m_nFd, bytes.data(), bytes.size(), to) == static_cast<long>(bytes.size());
    }

    // The next datagram to arrive within timeoutMs, or nothing.
    std::optional<UdpBytes> Receive(int timeoutMs = 2000)
    {
        if (!WaitReadable(m_nFd, timeoutMs))
            return std::nullopt;
        UdpBytes got(70000);
        long n = TestRecvNow(m_nFd, got.data(), got.size());
        if (n < 0)
            return std::nullopt;
        got.resize(size_t(n));
        return got;
    }

    // Takes off everything already queued; the number of datagrams.
    size_t DrainQueued()
    {
        size_t count = 0;
        UdpBytes scratch(70000);
        while (TestRecvNow(m_nFd, scratch.data(), scratch.size()) >= 0)
            ++count;
        return count;
    }

private:
    TestSocketFd m_nFd = -1;
    uint16_t m_wPort = 0;
};
