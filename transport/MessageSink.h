// What the reliable UDP socket tells the owner of its messages: each accepted
// message, and the fate of each reliable one. The protocol's handler base
// implements it; tests implement it directly. Called on the client thread only.
#pragma once

class CKwMessage;
class CKwTxMessage;

class CMessageSink
{
public:
    // Once per accepted, non-duplicate message that is not an acknowledgement.
    // The message is destroyed by the socket when the call returns.
    virtual bool OnReceive(CKwMessage* msg) = 0;
    // A pending reliable message was given up after its last transmission.
    virtual void OnSendTimeout(CKwTxMessage* msg) = 0;
    // The acknowledgement of a pending reliable message arrived.
    virtual void OnAcked(CKwTxMessage* msg) = 0;

protected:
    // Never destroyed through this interface.
    ~CMessageSink() = default;
};
