// CClientReliableUDPSocket: the reliable socket whose one peer is the cache
// server; owns the server's host text and port, the addresses resolved for it
// and recently chosen, the current server address and the client id the
// server allocated. Client thread only.
#pragma once

#include "transport/ReliableUDPSocket.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CClientReliableUDPSocket final : public CReliableUDPSocket
{
public:
    // The cache server's UDP port.
    static constexpr unsigned short kServerPort = 915;

    // How the socket resolves a host name: the signature of ResolveHostName.
    // Tests give their own.
    using ResolveFunction = int (*)(const std::string& hostName, std::vector<std::string>& addresses,
                                    bool clearFirst);

    // Binds any free local port on base, then chooses the first server
    // address for host (a host name or dotted IPv4 address) and port (host
    // byte order); logs "Wrong server address given!" when none could be
    // chosen. handler is not owned and must outlive the socket.
    CClientReliableUDPSocket(event_base* base, CMessageSink* handler, const std::string& host,
                             unsigned short port = kServerPort, ResolveFunction resolve = nullptr);
    ~CClientReliableUDPSocket();

    // Chooses the next server address: the dotted host itself, or the next
    // resolved address in turn. False when none could be chosen (port 0, no
    // address, a text that is not an IPv4 address); the server address then
    // stays as it was.
    bool UpdateServerAddress();

    void SetClientId(unsigned id) { m_nClientId = id; }
    unsigned GetClientId() const { return m_nClientId; }

    // Send to the current server address (0.0.0.0 port 0, which fails, until
    // one was chosen).
    int SendUnreliable(std::unique_ptr<CKwTxMessage> msg) override;
    int SendReliable(std::unique_ptr<CKwTxMessage> msg) override;
    // True only for messages from the current server's address and port.
    bool AcceptMessage(CKwMessage* msg) override;

    const platform::SocketAddress& GetServerAddr() const { return m_serverAddr; }
    const std::string& GetServerHost() const { return m_strServerHost; }
    unsigned short GetServerPort() const { return m_nServerPort; }
    const std::vector<std::string>& GetUsedAddrs() const { return m_vecUsedAddrs; }
    const std::vector<std::string>& GetResolvedAddrs() const { return m_vecResolvedAddrs; }

protected:
    // The address to use next, or "" when there is none.
    std::string ResolveNextAddress();
    bool IsRecentlyUsed(const std::string& addr) const;

    uint32_t m_nClientId;
    platform::SocketAddress m_serverAddr;
    std::string m_strServerHost;
    unsigned short m_nServerPort;
    std::vector<std::string> m_vecUsedAddrs;     // oldest first
    std::vector<std::string> m_vecResolvedAddrs; // last non-empty resolution, resolver order
    ResolveFunction m_pResolve;
};
