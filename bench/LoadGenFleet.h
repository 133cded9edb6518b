// The simulated clients of the load generator: each one a UDP socket of its
// own that signs in, heartbeats, lists URLs and acknowledges pushes the way a
// client of the cache server does, and the epoll thread that runs a share of
// them. What the controller reads (per-client figures, commands) lives in
// memory shared between the generator's processes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <queue>
#include <string>
#include <vector>

namespace Json
{
class CharReader;
}

namespace loadgen
{

// Per-client counters; each client's are written by the one thread that runs it.
enum ECounter
{
    kSignins,        // sign-in replies taken
    kRejectsOnline,  // MSG_SigninReject while online: the server forgot the client
    kRejectsSignin,  // MSG_SigninReject while signing in
    kGiveUps,        // a reliable message unacknowledged after ten transmissions
    kGetRandRepeats, // MSG_GetRand sent again after 10 s without a reply
    kSigninRepeats,  // MSG_SigninReq sent again after 10 s without a reply
    kSignInFailures, // sign-in attempts abandoned after five requests
    kHeartbeats,     // heartbeats sent
    kRetransmits,    // heartbeats and lists sent again for want of an acknowledgement
    kPushes,         // pushes received (each sequence number once)
    kPushRepeats,    // pushes received again with a sequence number already seen
    kFanoutRepeats,  // the current fan-out response received again in a new push
    kBadDatagrams,   // datagrams that do not decode
    kCounterCount
};

extern const char* const kCounterNames[kCounterCount];

// One client's figures as the controller sees them.
struct SClientStats
{
    std::atomic<int64_t> m_nFirstOnlineNs{0}; // first sign-in since the start
    std::atomic<int64_t> m_nOnlineSinceNs{0}; // 0 while offline
    std::atomic<int64_t> m_nOnlineTotalNs{0}; // online periods that have ended
    std::atomic<int64_t> m_nSubscribedNs{0};  // the URL list was acknowledged
    std::atomic<int64_t> m_nFanoutNs{0};      // arrival of m_nFanoutGen
    std::atomic<uint32_t> m_nFanoutGen{0};
    std::atomic<uint32_t> m_aCount[kCounterCount]{};
};

enum ECommand
{
    kCmdWait = 0,
    kCmdRun,   // sign in from m_nStartNs on
    kCmdBlast, // closed-loop request stream for the throughput figure
    kCmdStop,
};

constexpr int kMaxThreads = 256;

// The controller's commands and the threads' throughput counters.
struct SControl
{
    std::atomic<int> m_nCommand{kCmdWait};
    std::atomic<int64_t> m_nStartNs{0};
    std::atomic<int> m_nWave{-1}; // with m_bWaves: the wave to start now
    std::atomic<int> m_nReadyThreads{0};
    std::atomic<int> m_nFailedThreads{0};
    std::atomic<uint64_t> m_aBlastReplies[kMaxThreads]{};
    std::atomic<uint64_t> m_aBlastLost[kMaxThreads]{};
};

struct SOptions
{
    sockaddr_in m_server{};                // the first --server
    std::vector<sockaddr_in> m_vecServers; // every --server; client i talks to the (i mod count)-th
    uint32_t m_nClients = 1000;
    uint32_t m_nPerProcess = 0; // 0: as many as the descriptor limit allows
    uint32_t m_nThreads = 2;    // per process
    uint32_t m_nPerAddress = 20000;
    uint8_t m_byAddend = 0x5A;
    uint32_t m_nIntervalGuessSec = 5; // heartbeat interval before the first sign-in reply
    int64_t m_nSigninDelayMs = 0;
    int64_t m_nStormSpreadMs = 0; // the clients' first requests spread evenly over this time
    bool m_bWaves = false;        // sign in wave by wave (WaveOf) as the controller says, not at once
    int64_t m_nListDelayMs = -1;  // -1: one heartbeat interval after sign-in, as a client does
    uint32_t m_nUrls = 1;         // URLs per list; the first is the fan-out URL; 0: no list
    uint32_t m_nAckEvery = 3;     // every n-th heartbeat asks for an acknowledgement
    std::string m_strFanoutUrl = "http://bench.example/fanout";
    std::string m_strFanoutPrefix = "fanout-";
    std::string m_strFanoutFile;
    std::string m_strFanoutCommand; // instead of the file: run as COMMAND URL TEXT
    double m_dStormTimeoutSec = 60;
    double m_dHoldSec = 0;
    double m_dFanoutTimeoutSec = 30;
    int m_nServerPid = 0;
    double m_dBlastSec = 0;
    double m_dWarmupSec = 1;
    bool m_bEcho = false; // blast an echo loop: no sign-in, any reply with our sequence number counts
    uint32_t m_nWindow = 4;
    uint32_t m_nSize = 10;
    int64_t m_nBlastTimeoutMs = 200;
};

int64_t MonoNs();

// The sign-in wave of a client in a storm by waves: every tenth client from the
// first is wave 0, every tenth from the tenth wave 2, the rest wave 1, so that
// the first and last waves are each a tenth of every process and thread.
constexpr int kWaves = 3;
inline int WaveOf(uint32_t index)
{
    return index % 10 == 0 ? 0 : index % 10 == 9 ? 2 : 1;
}

class CFleetThread;

// One simulated client; all its work runs on its CFleetThread.
class CSimClient
{
public:
    enum EState : uint8_t
    {
        kIdle,
        kWaitRand,
        kGotRand,
        kWaitSignin,
        kOnline,
        kFailed,
        kBlasting,
    };

    int m_fd = -1;
    uint32_t m_nIndex = 0; // global index: stats slot, source address, machine identity
    SClientStats* m_pStats = nullptr;

    void Start(CFleetThread& t, int64_t now);
    void OnDatagram(CFleetThread& t, const uint8_t* p, std::size_t n, int64_t now);
    void OnTimer(CFleetThread& t, int64_t now);
    void StartBlast(CFleetThread& t, int64_t now);
    void CheckBlast(CFleetThread& t, int64_t now);
    int64_t NextDue() const;

    int64_t m_nHeapDueNs = INT64_MAX; // earliest entry of this client in its thread's heap

private:
    struct CPending
    {
        bool m_bUsed = false;
        uint16_t m_wSeq = 0;
        uint8_t m_nSendCount = 0;
        int64_t m_nLastSendNs = 0;
    };
    struct COutstanding
    {
        uint16_t m_wSeq = 0;
        int64_t m_nSentNs = 0; // 0: free
    };
    static constexpr int kRecent = 16;
    static constexpr int kMaxWindow = 16;

    void SendGetRand(CFleetThread& t);
    void SendSignin(CFleetThread& t);
    void SendHeartbeat(CFleetThread& t, int64_t now);
    void SendList(CFleetThread& t, uint16_t seq);
    void SendBlast(CFleetThread& t, COutstanding& slot, int64_t now);
    void GoOnline(CFleetThread& t, uint32_t clientId, uint16_t serverId, uint32_t interval, int64_t now);
    void Fail(int64_t now);
    void OnPush(CFleetThread& t, const uint8_t* body, std::size_t len, uint16_t seq, int64_t now);
    bool MatchBlast(CFleetThread& t, uint16_t seq, int64_t now);
    void Count(ECounter c) { m_pStats->m_aCount[c].fetch_add(1, std::memory_order_relaxed); }
    int64_t IntervalNs() const { return int64_t(m_nIntervalSec) * 1000000000; }

    EState m_eState = kIdle;
    uint8_t m_byRandom = 0;
    uint8_t m_nTries = 0;
    uint8_t m_byHeartbeatCount = 0;
    uint16_t m_wSeq = 0;
    uint16_t m_wServerId = 0;
    uint32_t m_nClientId = 0;
    uint32_t m_nIntervalSec = 5;
    int64_t m_nStateDueNs = 0;
    int64_t m_nHeartbeatDueNs = 0;
    int64_t m_nListDueNs = 0;
    CPending m_heartbeat;
    CPending m_list;
    uint16_t m_aRecent[kRecent] = {};
    uint8_t m_nRecentCount = 0;
    uint8_t m_nRecentPos = 0;
    uint32_t m_nSessionFanoutGen = 0; // fan-out generation + 1 received in this online period; 0: none
    COutstanding m_aWindow[kMaxWindow];
};

// One epoll thread and the clients it runs.
class CFleetThread
{
public:
    CFleetThread(const SOptions& opts, SControl* pControl, SClientStats* pStats, int threadSlot,
                 uint32_t firstIndex, uint32_t count);
    ~CFleetThread();

    // Opens the sockets; false (with the reason on standard error) when it cannot.
    bool Open();
    void Run();

    void Send(CSimClient& c, const void* p, std::size_t n);
    void Schedule(CSimClient& c);
    void CountBlastReply() { m_pControl->m_aBlastReplies[m_nSlot].fetch_add(1, std::memory_order_relaxed); }
    void CountBlastLost() { m_pControl->m_aBlastLost[m_nSlot].fetch_add(1, std::memory_order_relaxed); }
    bool ParseJson(const uint8_t* p, std::size_t n, void* pValue);

    const SOptions& m_opts;

private:
    void Drain(CSimClient& c, int64_t now);
    const sockaddr_in& ServerOf(uint32_t nClient) const
    {
        return m_opts.m_vecServers[nClient % m_opts.m_vecServers.size()];
    }

    SControl* m_pControl;
    SClientStats* m_pStats;
    int m_nSlot;
    uint32_t m_nFirst;
    uint32_t m_nCount;
    int m_epoll = -1;
    std::vector<CSimClient> m_vecClients;
    using CHeapEntry = std::pair<int64_t, uint32_t>;
    std::priority_queue<CHeapEntry, std::vector<CHeapEntry>, std::greater<CHeapEntry>> m_heap;
    std::unique_ptr<Json::CharReader> m_pJson;
};

} // namespace loadgen
