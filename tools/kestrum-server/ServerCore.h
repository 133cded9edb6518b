// The cache server's protocol logic: challenges and sign-in, heartbeats, each
// client's URL list, response pushes, acknowledgements, duplicate drop and
// retransmission. It has no socket and no clock of its own: the caller hands it
// datagrams and the time, and it sends through a sink, so it can be driven
// directly. Owned by the server application; event-loop thread only.
#pragma once

#include "DuplicateFilter.h"
#include "Wire.h"

#include <cstdint>
#include <functional>
#include <json/value.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <string>
#include <vector>

class CResponseStore;

// One end of an exchange: the remote address and port, and our own address that
// the remote sent to (0 when unknown), which replies go out from.
struct CPeer
{
    sockaddr_in m_remote{};
    in_addr m_local{};
};

// Where the core's datagrams go.
class IDatagramSink
{
public:
    virtual ~IDatagramSink() = default;
    virtual void SendDatagram(const CPeer& peer, const std::string& bytes) = 0;
};

struct CServerConfig
{
    uint8_t m_byAddend = 0;
    uint16_t m_wServerId = 1;
    uint32_t m_nHeartbeatSec = 60;
};

class CServerCore
{
public:
    static constexpr int64_t kRetransmitMs = 900;
    static constexpr unsigned kMaxTransmissions = 10;
    static constexpr std::size_t kMaxInFlight = 64; // unacknowledged pushes per client
    static constexpr std::size_t kMaxChallenges = 10000;
    static constexpr int64_t kDuplicateKeepMs = 30000;

    // fnRandom gives the random numbers for challenges, client ids and the first
    // sequence number. pStore and pSink are not owned and outlive the core.
    CServerCore(const CServerConfig& config, CResponseStore* pStore, IDatagramSink* pSink,
                std::function<uint32_t()> fnRandom);
    ~CServerCore();

    // One datagram received from `from`.
    void OnDatagram(const uint8_t* pData, std::size_t nLen, const CPeer& from, int64_t nowMs);

    // Retransmits due pushes, gives up on unanswered ones, forgets silent clients
    // and expired challenges. Call about every 100 ms.
    void OnTick(int64_t nowMs);

    // Pushes what changed in the response store to every client that lists it.
    void OnResponsesChanged();

    // Called whenever the union of the clients' URL lists may have changed.
    void SetOnListsChanged(std::function<void()> fn) { m_fnListsChanged = std::move(fn); }

    // The union of all signed-in clients' URL lists.
    std::set<std::string> ListedUrls() const;

    std::size_t SessionCount() const { return m_mapSessions.size(); }
    std::size_t PendingCount() const { return m_mapPending.size(); }

private:
    // A signed-in client, known by the address and port it signed in from.
    struct CSession
    {
        uint32_t m_nClientId = 0;
        CPeer m_peer;
        int64_t m_nLastHeardMs = 0;
        std::set<std::string> m_setUrls;
        std::map<std::string, uint64_t> m_mapSent; // URL -> version pushed (kWithdrawn: an empty one)
        std::size_t m_nInFlight = 0;
        bool m_bResync = false; // a push was given up; push again on the next sign of life
    };

    struct CChallenge
    {
        uint8_t m_byRandom = 0;
        int64_t m_nExpiresMs = 0;
    };

    // A push sent with the ack-requested bit, kept until acknowledged or given up.
    struct CPending
    {
        std::string m_strBytes;
        CPeer m_peer;
        uint64_t m_nSessionKey = 0;
        uint32_t m_nClientId = 0;
        unsigned m_nSendCount = 0;
        int64_t m_nLastSendMs = 0;
        std::vector<std::pair<std::string, uint64_t>> m_vecItems; // URL, version
    };

    static constexpr uint64_t kWithdrawn = 0;

    static uint64_t AddrKey(const sockaddr_in& addr);
    uint16_t NextSeq() { return m_wNextSeq++; }
    void SendShort(const CPeer& to, uint8_t type, uint32_t clientId, uint32_t typeData);

    void OnAck(uint16_t seq, const CPeer& from);
    void OnGetRand(const CPeer& from, int64_t nowMs);
    void OnSigninReq(const wire::CWireMessage& msg, const CPeer& from, int64_t nowMs);
    void OnJson(CSession* pSession, const wire::CWireMessage& msg);
    void OnURLSubReq(CSession* pSession, const Json::Value& root);

    void PushPending(CSession* pSession);
    void SendPush(CSession* pSession, uint64_t sessionKey, const std::vector<std::string>& elements,
                  std::vector<std::pair<std::string, uint64_t>> items);
    void GiveUp(const CPending& pending);
    void DropSession(uint64_t key, const char* why);
    void ListsChanged();

    CServerConfig m_config;
    CResponseStore* m_pStore;
    IDatagramSink* m_pSink;
    std::function<uint32_t()> m_fnRandom;
    std::function<void()> m_fnListsChanged;
    uint16_t m_wNextSeq;
    int64_t m_nNowMs = 0;

    std::map<uint64_t, std::unique_ptr<CSession>> m_mapSessions;    // by AddrKey
    std::map<uint64_t, CChallenge> m_mapChallenges;                 // by AddrKey
    std::map<std::pair<uint64_t, uint16_t>, CPending> m_mapPending; // by (AddrKey, seq)
    CDuplicateFilter m_dups;
};
