// CUDPClientMsgHandler: keeps the client signed in to the cache server. Owns
// the link state machine with its seven states, and the retry, sign-in and
// heartbeat timers of its table; sends through the client socket (not owned).
// Client thread only.
#pragma once

#include "protocol/MessageHandler.h"
#include "protocol/StateMachine.h"

#include <cstdint>
#include <memory>
#include <vector>

class CEasyTimer;

// The events of the link state machine.
enum FSMEvent_t
{
    FSM_Start = 0,          // Start; the retry wait, right after FSM_RetryDue
    FSM_GetRandTimeout = 1, // the 10-second GetRand repeat timer
    FSM_GetRandReply = 2,   // a MSG_GetRandReply arrived
    FSM_SigninDue = 3,      // the wait after the random value is over
    FSM_SigninTimeout = 4,  // the 10-second SigninReq repeat timer
    FSM_SigninReply = 5,    // a MSG_SigninReply arrived
    FSM_HeartbeatDue = 6,   // the heartbeat timer
    FSM_Signout = 7,        // nothing raises it in this client
    FSM_RetryDue = 8,       // the wait after a failure is over
    FSM_Failure = 9,        // retries used up, a given-up message, a MSG_SigninReject
};

// Seconds between heartbeats: 60 until a MSG_SigninReply sets it. Also the
// sign-in delay, the retry wait and the subscription period.
extern uint32_t g_nHeartbeatInterval;
// MSG_GetRand and MSG_SigninReq sends since the last give-up (reset at 5 only).
extern uint32_t g_nGetRandTries;
extern uint32_t g_nSigninTries;
// Heartbeats sent since the library was loaded, wrapping from 255 to 0.
extern uint8_t g_byHeartbeatCount;

class CUDPClientMsgHandler : public CMessageHandler
{
public:
    using FSMState = State<CUDPClientMsgHandler, FSMEvent_t>;
    using FSM = StateMachine<CUDPClientMsgHandler, FSMEvent_t>;

    // The heartbeat intervals a MSG_SigninReply may set, in seconds. Outside
    // them the link would spin (0) or stall for ever (billions), so such a
    // reply is refused.
    static constexpr uint32_t kMinHeartbeatInterval = 1;
    static constexpr uint32_t kMaxHeartbeatInterval = 3600;

    // Builds the states and the table; the machine is not running yet.
    explicit CUDPClientMsgHandler(event_base* base);
    // Cancels its timers and tears the machine down; sends nothing.
    ~CUDPClientMsgHandler() override;

    bool OnReceive(CKwMessage* msg) override;
    // Prints "Cmd", "ClientID" and each listed "URL" on standard output.
    void OnJsonMessage(CKwMessage* msg, const Json::Value& body) override;
    // A given-up reliable message: the link has failed.
    void OnSendTimeout(CKwTxMessage* msg) override;

    // Runs the machine and starts the first sign-in attempt.
    virtual void Start();
    // Entry of ST_Idle: forgets the server id and the keys of the messages
    // delivered so far, and chooses the server address again.
    virtual void OnReset(const FSMEvent_t* ev);
    // The link went online.
    virtual void OnOnline(const FSMEvent_t* ev);
    // The link left online.
    virtual void OnOffline(const FSMEvent_t* ev);

    bool IsOnline() const;
    // Whether a MSG_SigninReq is out and its reply awaited: the only state in
    // which a MSG_SigninReply is taken.
    bool IsWaitingForSignin() const;
    uint16_t GetServerId() const { return m_wServerId; }

    // A MSG_Json message carrying json with this link's client and server
    // ids; null for a document without members. Needs the socket.
    std::unique_ptr<CKwTxMessage> MakeJsonMessage(const Json::Value& json);

    // The client's message builders: header fields as given, a fresh
    // sequence number, the send length of the type.
    static std::unique_ptr<CKwTxMessage> BuildGetRand(uint16_t serverId);
    static std::unique_ptr<CKwTxMessage> BuildSigninReq(uint8_t random, uint16_t serverId);
    static std::unique_ptr<CKwTxMessage> BuildHeartbeat(uint32_t clientId, uint16_t serverId);
    static std::unique_ptr<CKwTxMessage> BuildSignout(uint32_t clientId, uint16_t serverId);

protected:
    // Actions of the state table.
    void TxGetRand(const FSMEvent_t* ev);
    void WaitRetry(const FSMEvent_t* ev);
    void DelaySignin(const FSMEvent_t* ev);
    void TxSigninReq(const FSMEvent_t* ev);
    void TxHeartbeat(const FSMEvent_t* ev);
    void StartGetRandTimer(const FSMEvent_t* ev);
    void StopGetRandTimer(const FSMEvent_t* ev);
    void StartSigninTimer(const FSMEvent_t* ev);
    void StopSigninTimer(const FSMEvent_t* ev);
    void GoOnline(const FSMEvent_t* ev);
    void GoOffline(const FSMEvent_t* ev);
    void TxSignout(const FSMEvent_t* ev);

    // Timer callbacks; arg is the handler.
    static void OnGetRandTimer(void* arg);
    static void OnSigninTimer(void* arg);
    static void OnHeartbeatTimer(void* arg);
    static void OnRetryTimer(void* arg);
    static void OnSigninDelayTimer(void* arg);

    // Feeds one event to the machine when it exists.
    void Raise(FSMEvent_t event);

    uint8_t m_byRandom;
    uint16_t m_wServerId;
    std::vector<std::unique_ptr<FSMState>> m_vecStates;
    std::unique_ptr<FSM> m_pFSM;
    FSMState* m_pOnlineState;
    FSMState* m_pWaitSigninState;
    CEasyTimer* m_hGetRandTimer;
    CEasyTimer* m_hSigninTimer;
    CEasyTimer* m_hHeartbeatTimer;
};
