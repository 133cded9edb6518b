// A scripted cache server for tests: one plain UDP socket on 127.0.0.1 that
// receives the client's datagrams and sends bytes written by the test. Also
// the byte helpers to write and read the 14-byte header by hand. Test thread only.
#pragma once

#include "common/TestSocket.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace scripted
{

// A datagram: magic, type byte (type code and flags), client id, server id,
// sequence, then the 32-bit word at 10 (a body length or type data), all big-endian,
// then the body.
inline std::string Datagram(unsigned char typeByte, uint32_t clientId, uint16_t serverId, uint16_t seq,
                            uint32_t word10, const std::string& body = std::string())
{
    std::string d(14, '\0');
    d[0] = static_cast<char>(0xAF);
    d[1] = static_cast<char>(typeByte);
    for (int i = 0; i < 4; ++i)
        d[2 + i] = static_cast<char>(clientId >> (24 - 8 * i));
    d[6] = static_cast<char>(serverId >> 8);
    d[7] = static_cast<char>(serverId);
    d[8] = static_cast<char>(seq >> 8);
    d[9] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i)
        d[10 + i] = static_cast<char>(word10 >> (24 - 8 * i));
    return d + body;
}

// A MSG_Json datagram carrying text, its line feed and a zero byte.
inline std::string JsonDatagram(const std::string& text, uint16_t seq, bool askAck = true)
{
    const std::string body = text + "\n" + std::string(1, '\0');
    return Datagram(askAck ? 0x18 : 0x08, 0, 0, seq, static_cast<uint32_t>(body.size()), body);
}

inline unsigned U8(const std::string& d, size_t at)
{
    return at < d.size() ? static_cast<unsigned char>(d[at]) : 0;
}
inline uint16_t U16(const std::string& d, size_t at)
{
    return static_cast<uint16_t>((U8(d, at) << 8) | U8(d, at + 1));
}
inline uint32_t U32(const std::string& d, size_t at)
{
    return (static_cast<uint32_t>(U16(d, at)) << 16) | U16(d, at + 2);
}
inline unsigned Type(const std::string& d)
{
    return U8(d, 1) & 0x0F;
}
inline bool AskedAck(const std::string& d)
{
    return (U8(d, 1) & 0x10) != 0;
}
inline uint32_t ClientId(const std::string& d)
{
    return U32(d, 2);
}
inline uint16_t ServerId(const std::string& d)
{
    return U16(d, 6);
}
inline uint16_t Seq(const std::string& d)
{
    return U16(d, 8);
}
// The JSON text of a MSG_Json datagram: its body without the line feed and the zero.
inline std::string JsonText(const std::string& d)
{
    if (d.size() < 16)
        return std::string();
    return d.substr(14, d.size() - 16);
}

class CScriptedServer
{
public:
    CScriptedServer()
    {
        m_nFd = TestOpenSocket(AF_INET, SOCK_DGRAM);
        sockaddr_in addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_nFd >= 0 && TestBind(m_nFd, addr))
            m_nPort = LocalPortOf(m_nFd);
        std::memset(&m_peer, 0, sizeof(m_peer));
    }
    ~CScriptedServer() { TestCloseSocket(m_nFd); }
    CScriptedServer(const CScriptedServer&) = delete;
    CScriptedServer& operator=(const CScriptedServer&) = delete;

    unsigned short Port() const { return m_nPort; }
    bool IsReady() const { return m_nFd >= 0 && m_nPort != 0; }

    // The next datagram, waiting at most timeoutMs; remembers its sender as the peer.
    bool Receive(std::string& out, int timeoutMs = 1000)
    {
        if (!::WaitReadable(m_nFd, timeoutMs))
            return false;
        char buf[70000];
        sockaddr_in from{};
        long n = TestRecvFrom(m_nFd, buf, sizeof(buf), from);
        if (n < 0)
            return false;
        m_peer = from;
        out.assign(buf, static_cast<size_t>(n));
        return true;
    }
    // Whether a datagram is waiting right now. Loopback delivery is complete
    // when the sender's call returns, so no wait is needed.
    bool HasDatagram() const { return ::WaitReadable(m_nFd, 0); }
    // Sends bytes to the peer of the last datagram received.
    bool SendToPeer(const std::string& bytes) const
    {
        return TestSendTo(m_nFd, bytes.data(), bytes.size(), m_peer) == static_cast<long>(bytes.size());
    }
    const sockaddr_in& Peer() const { return m_peer; }

private:
    TestSocketFd m_nFd = -1;
    unsigned short m_nPort = 0;
    sockaddr_in m_peer;
};

// Whether fd becomes readable within timeoutMs.
inline bool WaitReadable(TestSocketFd fd, int timeoutMs)
{
    return ::WaitReadable(fd, timeoutMs);
}

} // namespace scripted
