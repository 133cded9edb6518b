// Server address choice and filtering for the client's reliable socket. Runs
// on the client thread; UpdateServerAddress may block while it resolves.
#include "transport/ClientReliableUDPSocket.h"

#include "platform/PlatformResolver.h"
#include "support/DebugLog.h"
#include "support/NameResolver.h"

#include <algorithm>
#include <cstring>

CClientReliableUDPSocket::CClientReliableUDPSocket(event_base* base, CMessageSink* handler,
                                                   const std::string& host, unsigned short port,
                                                   ResolveFunction resolve)
    : CReliableUDPSocket(base, handler, 0), m_nClientId(0), m_strServerHost(host), m_nServerPort(port),
      m_pResolve(resolve != nullptr ? resolve : &ResolveHostName)
{
    // A failure is only logged: the socket exists without a server address, and a later
    // UpdateServerAddress can still choose one.
    if (!UpdateServerAddress())
        DebugLog("Wrong server address given!\n");
}

CClientReliableUDPSocket::~CClientReliableUDPSocket()
{
    m_threadChecker.Check();
    m_vecResolvedAddrs.clear();
    m_vecUsedAddrs.clear();
    m_strServerHost.clear();
}

// Sets address and port together, after all checks passed. Port 0 is refused before the resolver
// runs, so it uses up no address of the rotation.
bool CClientReliableUDPSocket::UpdateServerAddress()
{
    m_threadChecker.Check();
    if (m_nServerPort == 0)
        return false;
    std::string addr = ResolveNextAddress();
    if (addr.empty())
        return false;
    uint32_t ip = platform::ParseIPv4(addr.c_str());
    if (ip == platform::kInvalidIPv4)
        return false;
    DebugLog("Now set server address to: %s\n", addr.c_str());
    m_serverAddr.nAddr = ip;
    m_serverAddr.wPort = platform::HostToNetwork16(m_nServerPort);
    return true;
}

// Takes the first resolved address that is not in the history. With A, B and C resolved, the calls
// give A, B, C, A: after C the history of three drops A, which is then free again. With one
// address the history is emptied at once, so that address comes each time.
std::string CClientReliableUDPSocket::ResolveNextAddress()
{
    // A dotted address is used as it is: no resolution, no rotation.
    if (!m_strServerHost.empty() && platform::ParseIPv4(m_strServerHost.c_str()) != platform::kInvalidIPv4)
        return m_strServerHost;

    // A separate list, so a lookup that finds nothing leaves the addresses of the last one in use.
    std::vector<std::string> resolved;
    m_pResolve(m_strServerHost, resolved, true);
    if (!resolved.empty())
        m_vecResolvedAddrs = resolved;

    for (const std::string& addr : m_vecResolvedAddrs)
    {
        if (IsRecentlyUsed(addr))
            continue;
        m_vecUsedAddrs.push_back(addr);
        // The history keeps one address fewer than the resolved list, so
        // successive calls rotate through it.
        while (!m_vecUsedAddrs.empty() && m_vecUsedAddrs.size() >= m_vecResolvedAddrs.size())
            m_vecUsedAddrs.erase(m_vecUsedAddrs.begin());
        return addr;
    }
    // All resolved addresses are in the history, as can happen when a new lookup gave a shorter
    // list; the oldest in the history is taken.
    if (!m_vecUsedAddrs.empty())
        return m_vecUsedAddrs.front();
    return std::string();
}

bool CClientReliableUDPSocket::IsRecentlyUsed(const std::string& addr) const
{
    return std::find(m_vecUsedAddrs.begin(), m_vecUsedAddrs.end(), addr) != m_vecUsedAddrs.end();
}

int CClientReliableUDPSocket::SendUnreliable(std::unique_ptr<CKwTxMessage> msg)
{
    return SendUnreliableTo(std::move(msg), m_serverAddr.nAddr, m_serverAddr.wPort);
}

int CClientReliableUDPSocket::SendReliable(std::unique_ptr<CKwTxMessage> msg)
{
    return SendReliableTo(std::move(msg), m_serverAddr.nAddr, m_serverAddr.wPort);
}

// After UpdateServerAddress moved to another address, late messages from the former one are
// refused.
bool CClientReliableUDPSocket::AcceptMessage(CKwMessage* msg)
{
    return msg != nullptr && msg->SameDest(m_serverAddr);
}
