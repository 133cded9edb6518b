// CReliableUDPSocket owns a bound UDP socket (through CUDPEvent), its 100 ms
// retransmission timer, the pending reliable messages and the keys of the
// messages already delivered; it acknowledges, de-duplicates and retransmits,
// and reports to a CMessageSink it does not own. Client thread only: made,
// called, fired and destroyed on the thread that runs its base (checked in
// test builds, see support/ThreadChecker.h).
#pragma once

#include "events/TimerEvent.h"
#include "events/UDPEvent.h"
#include "transport/KwTxMessage.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>

class CMessageSink;

// What the receive path refused, and when a datagram was last accepted: plain
// counts, bumped where each datagram is decided on. Read for the client's status.
struct SReceiveCounts
{
    uint64_t m_nStrangers = 0;  // from a sender AcceptMessage refuses (acknowledgements included)
    uint64_t m_nBadHeaders = 0; // empty, longer than its buffer, bad magic or type code
    uint64_t m_nDuplicates = 0; // a repeat of a message already delivered
    bool m_bHeard = false;      // whether any datagram was accepted
    unsigned m_nHeardTick = 0;  // m_nTick when the last one was accepted
};

class CReliableUDPSocket : public CUDPEvent
{
public:
    // Binds 0.0.0.0:port (0: any free port) on base and starts the
    // retransmission tick. handler is told about received messages and the
    // fate of reliable ones; it is not owned and must outlive the socket.
    CReliableUDPSocket(event_base* base, CMessageSink* handler, unsigned short port);
    // Deletes the pending messages without telling the handler. Not virtual:
    // destroyed through the concrete class.
    ~CReliableUDPSocket();

    // Reads and handles one datagram: acknowledgement of a pending message,
    // or acknowledged (when asked), de-duplicated and delivered.
    void OnEvent(evutil_socket_t fd, short what) override;

    // Sends to the peer that a subclass knows. Here placeholders: the message
    // is dropped and 0 returned.
    virtual int SendUnreliable(std::unique_ptr<CKwTxMessage> msg);
    virtual int SendReliable(std::unique_ptr<CKwTxMessage> msg);
    // Whether a valid, non-acknowledgement message is taken in (and, when it
    // asks, acknowledged). Here every message is.
    virtual bool AcceptMessage(CKwMessage* msg);

    // One transmission with the ack bit cleared; the message is deleted. ip
    // and port in network byte order. Bytes sent, or -1 (also for null).
    int SendUnreliableTo(std::unique_ptr<CKwTxMessage> msg, unsigned ip, unsigned short port);
    // First transmission with the ack bit set; the message then stays pending
    // until acknowledged, given up after its 10th transmission, evicted or
    // destroyed with the socket, even when this transmission failed. Bytes
    // sent by it, or -1 (also for null).
    int SendReliableTo(std::unique_ptr<CKwTxMessage> msg, unsigned ip, unsigned short port);

    // Ends the retransmission of every pending message for which match is
    // true: each is deleted without telling the handler, as if it had been
    // acknowledged unseen. For a message that a newer one makes obsolete.
    // The number of messages ended. May be called from handler callbacks.
    size_t DropPending(bool (*match)(const CKwTxMessage& msg));

    // Forgets the keys of every message delivered so far, so that none of
    // them is taken for a repeat any more. For the start of a new session
    // with the peer, whose sequence numbers start afresh.
    void ForgetReceived();

    // One retransmission tick; the timer calls it every 100 ms, tests by hand.
    void OnRetransTimer();
    // The timer's callback: arg is the socket.
    static void RetransTimerCallback(void* arg);

    size_t GetPendingCount() const { return m_mapPending.size(); }
    // The pending message with this sequence number, or null.
    const CKwTxMessage* FindPending(unsigned short seq) const;
    unsigned GetTick() const { return m_nTick; }
    size_t GetReceivedKeyCount() const { return m_mapReceived.size(); }
    bool HasRetransTimer() const { return m_pRetransTimer != nullptr; }
    const SReceiveCounts& GetReceiveCounts() const { return m_counts; }

protected:
    // Takes the next datagram off fd into msg, growing its buffer for a long
    // body to no more than the datagram waiting. Bytes read, or -1: nothing
    // queued, a queued error, no valid message, a message AcceptMessage
    // refuses (neither needs more than the header, so the buffer never grows
    // for them), a datagram longer than its message may be.
    int Receive(platform::SocketHandle fd, CKwMessage* msg);
    // Takes the next datagram off fd unread.
    static void TakeOff(platform::SocketHandle fd);
    // Records msg's key; true when it is among the last 2001 recorded. The
    // oldest key is forgotten first, so a sender whose counter has wrapped
    // is not taken for a repeat of its previous lap.
    bool IsDuplicate(const CKwMessage* msg);
    // Completes the pending message seq when sender is its destination.
    void OnAck(unsigned short seq, const platform::SocketAddress& sender);
    void AddPending(std::unique_ptr<CKwTxMessage> msg);
    // Counts msg against the run of messages to one destination; true from
    // the fifth in a row.
    bool SameDestOverLimit(const CKwTxMessage* msg);

    using PendingMap = std::map<unsigned short, std::unique_ptr<CKwTxMessage>>;
    // The entry after it, the first after the last.
    PendingMap::iterator Successor(PendingMap::iterator it);

    event_base* m_pBase;
    CMessageSink* m_pHandler;
    std::unique_ptr<CTimerEvent> m_pRetransTimer;
    PendingMap m_mapPending;
    unsigned m_nNextScanSeq;
    unsigned m_nTick;
    platform::SocketAddress m_lastDest;
    unsigned m_nSameDestCount;
    std::set<uint64_t> m_mapReceived;
    // The keys of m_mapReceived in the order they were recorded.
    std::deque<uint64_t> m_lstReceivedOrder;
    SReceiveCounts m_counts;
};
