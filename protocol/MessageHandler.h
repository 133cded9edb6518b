// CMessageHandler: base of the client's protocol handlers. Owns its keyed
// timer table; decodes received heartbeats and JSON bodies and leaves every
// other message type to its subclasses. Client thread only: made, called,
// ticked and destroyed on the thread that runs its base; the timer table's
// checker (support/ThreadChecker.h) checks the received messages, the
// machine's events and the status reads of the subclasses in test builds.
#pragma once

#include "events/EasyTimerHolder.h"
#include "platform/PlatformSocket.h"
#include "transport/MessageSink.h"

#include <cstdint>
#include <json/json.h>

struct event_base;
class CClientReliableUDPSocket;
class CKwMessage;
class CKwTxMessage;

class CMessageHandler : public CEasyTimerHolder, public CMessageSink
{
public:
    // The timer table ticks once a second on base; with a null base it never
    // ticks by itself.
    explicit CMessageHandler(event_base* base);
    // Destroys the timer table; the socket is neither closed nor freed.
    virtual ~CMessageHandler();

    CMessageHandler(const CMessageHandler&) = delete;
    CMessageHandler& operator=(const CMessageHandler&) = delete;

    // True when this class consumed the message (heartbeats, JSON bodies, a
    // message without a buffer); false for the types left to a subclass.
    bool OnReceive(CKwMessage* msg) override;
    // A received heartbeat with the sender's client id. Does nothing here.
    virtual void OnHeartbeat(uint32_t clientId, const platform::SocketAddress* from);
    // A received JSON body that parsed into a non-empty object or array; body
    // lives for the call only. Does nothing here.
    virtual void OnJsonMessage(CKwMessage* msg, const Json::Value& body);
    // The socket gave up on a reliable message. Does nothing here.
    void OnSendTimeout(CKwTxMessage* msg) override;
    // A reliable message was acknowledged. Does nothing here.
    void OnAcked(CKwTxMessage* msg) override;

    // The socket the subclasses send through (not owned); set once before Start.
    void SetSocket(CClientReliableUDPSocket* socket)
    {
        m_threadChecker.Check();
        m_pSocket = socket;
    }
    CClientReliableUDPSocket* GetSocket() const { return m_pSocket; }

protected:
    CClientReliableUDPSocket* m_pSocket;
};
