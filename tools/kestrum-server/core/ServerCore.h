// The cache server's protocol logic for the clients of one worker: challenges
// and sign-in, heartbeats, each client's URL list, response pushes,
// acknowledgements, duplicate drop and retransmission. It has no socket, no
// clock and no thread of its own: the caller hands it datagrams, response changes
// and the time, and it sends through a sink, so it can be driven directly. Each
// worker owns one core and calls it on its own thread only.
//
// Cost per datagram does not grow with the clients held: sessions, client ids,
// challenges and pending pushes are hashed, the clients of each URL are indexed,
// and silence, challenge expiry and retransmission are kept in time order.
// Pushes and retransmissions share a budget of datagrams per second (a token
// bucket), so a change for many clients goes out spread over time instead of in
// one burst that the clients' acknowledgements would then overflow.
#pragma once

#include "DuplicateFilter.h"
#include "ResponseStore.h"
#include "ServerCounters.h"
#include "Wire.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <json/reader.h>
#include <json/value.h>
#include <list>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
    // Challenges held in the table; while it is full, further ones are derived
    // from a rotating secret instead of being stored (see OnGetRand).
    std::size_t m_nMaxChallenges = 65536;
    // Sessions not heard from since their sign-in (a forger's lucky guess looks
    // like one, and is never heard from): beyond this many, the oldest is
    // forgotten. Sessions heard from are not counted and never pushed out.
    std::size_t m_nMaxUnheardSessions = 65536;
    // Pushes and retransmissions: at most this many datagrams per second, and at
    // most m_nPushBurst at once after a quiet spell.
    uint32_t m_nPushRate = 100000;
    uint32_t m_nPushBurst = 256;
};

class CServerCore
{
public:
    static constexpr int64_t kRetransmitMs = 900;
    static constexpr unsigned kMaxTransmissions = 10;
    static constexpr std::size_t kMaxInFlight = 64; // unacknowledged pushes per client
    static constexpr int64_t kDuplicateKeepMs = 30000;
    static constexpr std::size_t kMaxDuplicateKeys = 400000;

    // fnRandom gives the random numbers for challenges, client ids, the secret of
    // stateless challenges and the first sequence number. pSink is not owned and
    // outlives the core.
    CServerCore(const CServerConfig& config, IDatagramSink* pSink, std::function<uint32_t()> fnRandom);
    ~CServerCore();
    CServerCore(const CServerCore&) = delete;
    CServerCore& operator=(const CServerCore&) = delete;

    // One datagram received from `from`.
    void OnDatagram(const uint8_t* pData, std::size_t nLen, const CPeer& from, int64_t nowMs);

    // Housekeeping, about every 100 ms: forgets silent clients and expired
    // challenges, rotates the challenge secret, and sends what the budget allows.
    void OnTick(int64_t nowMs);

    // Sends due retransmissions and waiting pushes as far as the budget allows.
    void Pace(int64_t nowMs);

    // Whether Pace has something to send now or as soon as the budget refills:
    // the caller then calls it again within a few milliseconds.
    bool HasPaceWork(int64_t nowMs) const;

    // New responses: the core's own view of the responses is updated, and every
    // client that lists a changed URL is pushed what changed for it.
    void OnResponsesChanged(const CResponseChanges& changes, int64_t nowMs);

    // Runs whenever a URL becomes listed by some client of this core (true) or by
    // none any more (false).
    void SetOnListedChanged(std::function<void(const std::string& url, bool listed)> fn)
    {
        m_fnListedChanged = std::move(fn);
    }

    // The union of this core's clients' URL lists.
    std::set<std::string> ListedUrls() const;

    std::size_t SessionCount() const { return m_mapSessions.size(); }
    std::size_t PendingCount() const { return m_mapPending.size(); }
    // Silence deadlines queued: one or more per session held, and those of
    // sessions gone until they come due or the queue is rebuilt.
    std::size_t DeadlineCount() const { return m_queueSilence.size(); }
    std::size_t ChallengeCount() const { return m_mapChallenges.size(); }
    // Entries of the challenges' expiry order: one per challenge held.
    std::size_t ChallengeExpiryCount() const { return m_lstChallengeExpiry.size(); }
    const CCoreCounters& Counters() const { return m_counters; }

private:
    // What a session was pushed for one listed URL: nothing yet, an empty
    // response, or the response of that version.
    static constexpr uint64_t kNotPushed = UINT64_MAX;
    static constexpr uint64_t kWithdrawn = 0;

    // A signed-in client, known by the address and port it signed in from.
    struct CSession
    {
        uint64_t m_nSerial = 0; // never reused by a later session: the key of its repeats
        uint32_t m_nClientId = 0;
        CPeer m_peer;
        int64_t m_nLastHeardMs = 0;
        int64_t m_nSignedInMs = 0;
        uint8_t m_byAnswer = 0;                    // of its sign-in, to answer a repeat of it
        bool m_bHeard = false;                     // anything heard after the sign-in
        std::list<uint64_t>::iterator m_itUnheard; // until heard: its entry in m_lstUnheard
        std::map<std::string, uint64_t> m_mapUrls; // listed URL -> what was pushed (above)
        std::set<std::string> m_setDirty;          // listed URLs to compare with the responses
        std::vector<uint16_t> m_vecInFlight;       // sequence numbers of its unacknowledged pushes
        bool m_bResyncDue = false;                 // on the next heartbeat: push what it may hold wrongly
        bool m_bWithdraw = false;                  // the dirty URLs may be pushed empty though never pushed
        bool m_bQueued = false;                    // waiting in the push queue for budget
        // Its pushes are numbered in a row of their own, from where the
        // worker's counter stood at the first one (m_bPushSeqSet).
        bool m_bPushSeqSet = false;
        uint16_t m_wNextPushSeq = 0;
    };

    // An open challenge. Every challenge lives the same time from its last
    // renewal, so the expiry order is the order of renewal: a renewal moves the
    // challenge's one entry to the back.
    struct CChallenge
    {
        uint8_t m_byRandom = 0;
        int64_t m_nExpiresMs = 0;
        std::list<uint64_t>::iterator m_itExpiry; // its entry in m_lstChallengeExpiry
    };

    // One response in a push: its URL, what it carries (as in CSession::m_mapUrls)
    // and where its element lies in the datagram.
    struct CPushItem
    {
        std::string m_strUrl;
        uint64_t m_nVersion = kNotPushed;
        std::size_t m_nAt = 0;
        std::size_t m_nLen = 0;
    };

    // A push sent with the ack-requested bit, kept until acknowledged, given up,
    // or ended because later pushes carry everything it held.
    struct CPending
    {
        std::string m_strBytes;
        CPeer m_peer;
        uint64_t m_nSessionKey = 0;
        uint32_t m_nClientId = 0;
        unsigned m_nSendCount = 0;
        int64_t m_nLastSendMs = 0;
        std::vector<CPushItem> m_vecItems;
    };

    // Silence deadline of a session, checked when it comes due.
    struct CDeadline
    {
        int64_t m_nAtMs;
        uint64_t m_nKey;
        uint32_t m_nClientId;
        bool operator>(const CDeadline& o) const { return m_nAtMs > o.m_nAtMs; }
    };

    static uint64_t AddrKey(const sockaddr_in& addr);
    static uint64_t PendingKey(uint64_t sessionKey, uint16_t seq) { return (sessionKey << 16) | seq; }
    uint16_t NextSeq() { return m_wNextSeq++; }
    void SendShort(const CPeer& to, uint8_t type, uint32_t clientId, uint32_t typeData);
    void Reject(const CPeer& to)
    {
        SendShort(to, wire::MSG_SigninReject, 0, 0);
        m_counters.m_nRejectsSent.Add();
    }
    CSession* FindSession(uint64_t key, uint32_t clientId);
    void MarkHeard(CSession* pSession);

    void OnAck(uint16_t seq, const CPeer& from);
    void OnGetRand(const CPeer& from, int64_t nowMs);
    void OnSigninReq(const wire::CWireMessage& msg, const CPeer& from, int64_t nowMs);
    void RefuseSignin(const CPeer& from, const char* why);
    void OnHeartbeat(CSession* pSession);
    void OnJson(CSession* pSession, const wire::CWireMessage& msg);
    void OnURLSubReq(CSession* pSession, const Json::Value& root);

    int64_t ChallengeLifetimeMs() const;
    uint8_t StatelessChallenge(const uint8_t* pSecret, const sockaddr_in& addr) const;
    void NewSecret(uint8_t* pSecret);

    void Refill(int64_t nowMs);
    void Queue(CSession* pSession);
    void ServeQueue();
    void PushPending(CSession* pSession);
    void SendPush(CSession* pSession, const std::vector<std::string>& elements,
                  std::vector<std::pair<std::string, uint64_t>> items);
    void GiveUp(const CPending& pending, uint16_t seq);
    bool LeaveOutSuperseded(CPending& pending, uint16_t seq);
    void Retransmit();
    void DropSession(uint64_t key, const char* why);
    void RebuildSilence();
    void Listen(CSession* pSession, const std::string& url);
    void Unlisten(CSession* pSession, const std::string& url);

    CServerConfig m_config;
    IDatagramSink* m_pSink;
    std::function<uint32_t()> m_fnRandom;
    std::function<void(const std::string&, bool)> m_fnListedChanged;
    uint16_t m_wNextSeq;
    uint64_t m_nSessionsMade = 0; // sessions made since start: the last serial given
    int64_t m_nNowMs = 0;
    CCoreCounters m_counters;

    std::unordered_map<std::string, CResponsePtr> m_mapResponses;
    std::unordered_map<uint64_t, std::unique_ptr<CSession>> m_mapSessions; // by AddrKey
    std::unordered_set<uint32_t> m_setClientIds;
    std::unordered_map<std::string, std::unordered_set<CSession*>>
        m_mapListeners; // URL -> sessions listing it
    std::priority_queue<CDeadline, std::vector<CDeadline>, std::greater<CDeadline>> m_queueSilence;
    std::list<uint64_t> m_lstUnheard; // AddrKey of the sessions not heard from since sign-in, oldest first

    std::unordered_map<uint64_t, CChallenge> m_mapChallenges; // by AddrKey
    std::list<uint64_t> m_lstChallengeExpiry;                 // AddrKey of each challenge, oldest first
    uint8_t m_arrSecret[2][32] = {};            // current and previous secret of stateless challenges
    int64_t m_nSecretSinceMs = 0;               // when the current one was made
    int64_t m_nLastStatelessMs = INT64_MIN / 2; // when a stateless challenge was last sent

    std::unordered_map<uint64_t, CPending> m_mapPending;      // by PendingKey
    std::deque<std::pair<int64_t, uint64_t>> m_lstRetransmit; // (due, PendingKey), in due order
    std::deque<std::pair<uint64_t, uint32_t>> m_lstPushQueue; // (AddrKey, client id) waiting for budget
    double m_dTokens = 0;
    int64_t m_nRefilledMs = INT64_MIN;
    CDuplicateFilter m_dups;
    std::unique_ptr<Json::CharReader> m_pJsonReader; // made once: building a reader costs more than a parse
};
