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

// The seven states of the link, as the client's status names them.
enum LinkState_t
{
    LINK_Idle = 0,
    LINK_WaitRand,   // MSG_GetRand sent, waiting for the random value
    LINK_GotRand,    // random value got, the sign-in request not yet due
    LINK_WaitSignin, // MSG_SigninReq sent, waiting for the reply
    LINK_Online,
    LINK_Failed, // waiting one heartbeat interval before starting over
    LINK_SignedOut,
};
// "Idle", "WaitRand", "GotRand", "WaitSignin", "Online", "Failed", "SignedOut".
const char* LinkStateName(LinkState_t state);

// Why the link last entered its failed state.
enum LinkFailure_t
{
    LINKFAIL_None = 0,
    LINKFAIL_NoRandom,      // five MSG_GetRand without a random value
    LINKFAIL_NoSigninReply, // five MSG_SigninReq without a reply
    LINKFAIL_GivenUp,       // the socket gave up on a reliable message
    LINKFAIL_Rejected,      // the server sent MSG_SigninReject
};
// "None", "NoRandomValue", "NoSigninReply", "MessageGivenUp", "SigninRejected".
const char* LinkFailureName(LinkFailure_t failure);

// Seconds between heartbeats: 60 until a MSG_SigninReply sets it. Also the
// sign-in delay, the retry wait and the subscription period.
extern uint32_t g_nHeartbeatInterval;
// MSG_GetRand and MSG_SigninReq sends in the current sign-in attempt: each
// starts at 0 when its request is first sent, and five unanswered sends end
// the attempt.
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
    // delivered so far, ends the retransmission of every reliable message of
    // the previous session, and chooses the server address again.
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

    // What the client's status tells of the link; times in ticks of the
    // handler's one-second timer table.
    LinkState_t GetLinkState() const;
    // Seconds since the machine entered its current state.
    uint32_t GetLinkStateSeconds() const { return GetTicks() - m_nStateSinceTick; }
    // Seconds until the timer of the current state fires (the next request,
    // the sign-in request, the next heartbeat, the retry); false when none runs.
    bool GetNextStepSeconds(uint32_t& seconds) const;
    // Transits to online, and sign-in attempts started (from idle), since construction.
    uint32_t GetSignins() const { return m_nSignins; }
    uint32_t GetSigninAttempts() const { return m_nSigninAttempts; }
    LinkFailure_t GetLastFailure() const { return m_eLastFailure; }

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
    // Feeds FSM_Failure, naming the cause should it move the machine to failed.
    void RaiseFailure(LinkFailure_t cause);
    // The timer of the state just entered fires in seconds.
    void NoteStepDue(uint32_t seconds);

    uint8_t m_byRandom;
    uint16_t m_wServerId;
    std::vector<std::unique_ptr<FSMState>> m_vecStates;
    std::unique_ptr<FSM> m_pFSM;
    FSMState* m_pOnlineState;
    FSMState* m_pWaitSigninState;
    CEasyTimer* m_hGetRandTimer;
    CEasyTimer* m_hSigninTimer;
    CEasyTimer* m_hHeartbeatTimer;

    // For the status: plain values kept as the machine moves.
    const FSMState* m_pNotedState = nullptr; // the state m_nStateSinceTick belongs to
    uint32_t m_nStateSinceTick = 0;
    bool m_bStepDue = false;
    uint32_t m_nStepDueTick = 0;
    uint32_t m_nHeartbeatPeriod = 0; // the period the heartbeat timer was armed with
    uint32_t m_nSignins = 0;
    uint32_t m_nSigninAttempts = 0;
    LinkFailure_t m_ePendingFailure = LINKFAIL_None;
    LinkFailure_t m_eLastFailure = LINKFAIL_None;
};
