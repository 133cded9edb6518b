// Acknowledgement, duplicate suppression and retransmission over one UDP
// socket. Everything here runs on the client thread, inside loop callbacks.
#include "transport/ReliableUDPSocket.h"

#include "platform/PlatformDatagram.h"
#include "transport/MessageSink.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr unsigned kMaxTransmissions = 10; // give up right after the 10th
constexpr unsigned kMaxSendsPerTick = 200; // a scan stops once it made more
constexpr size_t kCrowdedPending = 400;    // same-destination limit only above this
constexpr unsigned kSameDestRun = 5;       // the fifth in a row is skipped
constexpr size_t kMaxPending = 4000;       // more than this: evict the smallest
constexpr size_t kMaxReceivedKeys = 2000;  // more than this: forget the smallest

} // namespace

CReliableUDPSocket::CReliableUDPSocket(event_base* base, CMessageSink* handler, unsigned short port)
    : CUDPEvent(base, port, "CReliableUDPSocket"), m_pBase(base), m_pHandler(handler), m_nNextScanSeq(0),
      m_nTick(0), m_nSameDestCount(0)
{
    timeval interval{0, 100000};
    m_pRetransTimer.reset(
        new CTimerEvent(base, &interval, &CReliableUDPSocket::RetransTimerCallback, this, true));
    if (!m_pRetransTimer->HasEvent())
    {
        std::fputs("Failed to new m_pRetransTimer\n", stdout);
        std::fflush(stdout);
        m_pRetransTimer.reset();
    }
}

CReliableUDPSocket::~CReliableUDPSocket()
{
    m_threadChecker.Check();
    m_mapPending.clear();
    m_nNextScanSeq = 0;
    m_pRetransTimer.reset();
    m_mapReceived.clear();
    m_lstReceivedOrder.clear();
}

void CReliableUDPSocket::OnEvent(evutil_socket_t, short)
{
    m_threadChecker.Check();
    CKwMessage msg(true);
    if (msg.GetBuffer() == nullptr)
    {
        // Out of memory: still take the datagram off, or the read event
        // would fire again at once.
        TakeOff(m_nFd);
        return;
    }
    // Receive has checked magic, type and sender already, and counted what it refused.
    if (Receive(m_nFd, &msg) <= 0)
        return;
    if (msg.IsAck())
    {
        OnAck(msg.GetSeq(), *msg.GetAddr());
        return;
    }
    // Acknowledged before the duplicate check: the peer resends when our
    // first acknowledgement was lost, and needs another.
    if (msg.NeedsAck())
    {
        std::unique_ptr<CKwTxMessage> ack = BuildAck(msg.GetSeq());
        if (ack)
            platform::SendDatagramTo(m_nFd, ack->GetBuffer(), ack->GetSendLen(), *msg.GetAddr());
    }
    if (IsDuplicate(&msg))
    {
        ++m_counts.m_nDuplicates;
        return;
    }
    if (m_pHandler)
        m_pHandler->OnReceive(&msg);
}

void CReliableUDPSocket::TakeOff(platform::SocketHandle fd)
{
    char scratch[4];
    platform::ReceiveDatagram(fd, scratch, sizeof(scratch), nullptr, false);
}

int CReliableUDPSocket::SendUnreliable(std::unique_ptr<CKwTxMessage>)
{
    return 0;
}

int CReliableUDPSocket::SendReliable(std::unique_ptr<CKwTxMessage>)
{
    return 0;
}

bool CReliableUDPSocket::AcceptMessage(CKwMessage*)
{
    return true;
}

int CReliableUDPSocket::SendUnreliableTo(std::unique_ptr<CKwTxMessage> msg, unsigned ip, unsigned short port)
{
    m_threadChecker.Check();
    if (!msg)
        return -1;
    msg->SetDest(ip, port);
    msg->SetNeedsAck(false);
    return msg->Send(m_nFd, m_nTick);
}

int CReliableUDPSocket::SendReliableTo(std::unique_ptr<CKwTxMessage> msg, unsigned ip, unsigned short port)
{
    m_threadChecker.Check();
    if (!msg)
        return -1;
    msg->SetDest(ip, port);
    msg->SetNeedsAck(true);
    int sent = msg->Send(m_nFd, m_nTick);
    AddPending(std::move(msg));
    return sent;
}

const CKwTxMessage* CReliableUDPSocket::FindPending(unsigned short seq) const
{
    m_threadChecker.Check();
    auto it = m_mapPending.find(seq);
    return it == m_mapPending.end() ? nullptr : it->second.get();
}

size_t CReliableUDPSocket::DropPending(bool (*match)(const CKwTxMessage& msg))
{
    m_threadChecker.Check();
    size_t dropped = 0;
    for (auto it = m_mapPending.begin(); it != m_mapPending.end();)
    {
        if (it->second && match(*it->second))
        {
            it = m_mapPending.erase(it);
            ++dropped;
        }
        else
            ++it;
    }
    // m_nNextScanSeq may now name a gone entry; the next scan then starts at
    // the first one.
    if (m_mapPending.empty())
        m_nNextScanSeq = 0;
    return dropped;
}

void CReliableUDPSocket::ForgetReceived()
{
    m_threadChecker.Check();
    m_mapReceived.clear();
    m_lstReceivedOrder.clear();
}

int CReliableUDPSocket::Receive(platform::SocketHandle fd, CKwMessage* msg)
{
    msg->ClearAddr();
    const unsigned size = msg->GetRecvSize();
    // The peek tells the datagram's full length, also when it is longer than
    // the buffer; the bytes that fit, the header among them, are in the buffer.
    const long waiting = platform::ReceiveDatagram(fd, msg->GetBuffer(), size, msg->GetAddr(), true);
    if (waiting < 0)
        return -1; // nothing was queued (or only an error, now cleared): nothing to take off
    msg->NetToHost();
    // Magic, type and sender are judged from the header alone, so a datagram
    // that is no message or comes from a sender this socket does not take
    // costs no more than a plain one, whatever length it announces.
    if (!msg->IsValid())
    {
        ++m_counts.m_nBadHeaders;
        TakeOff(fd);
        return -1;
    }
    // Acknowledgements are matched against their message's destination later;
    // their sender is judged here for the counts only.
    if (AcceptMessage(msg))
    {
        m_counts.m_bHeard = true;
        m_counts.m_nHeardTick = m_nTick;
    }
    else
    {
        ++m_counts.m_nStrangers;
        if (!msg->IsAck())
        {
            TakeOff(fd);
            return -1;
        }
    }
    if (msg->EnsureBodyCapacity(static_cast<unsigned>(waiting)))
    {
        msg->ClearAddr();
        const unsigned grown = msg->GetRecvSize();
        long n = platform::ReceiveDatagram(fd, msg->GetBuffer(), grown, msg->GetAddr(), false);
        if (n <= 0 || n > static_cast<long>(grown))
        {
            ++m_counts.m_nBadHeaders;
            return -1;
        }
        msg->NetToHost();
        return static_cast<int>(n);
    }
    TakeOff(fd);
    if (waiting > static_cast<long>(size))
    {
        ++m_counts.m_nBadHeaders; // longer than a short type's buffer
        return -1;
    }
    return static_cast<int>(waiting);
}

bool CReliableUDPSocket::IsDuplicate(const CKwMessage* msg)
{
    uint64_t key = msg->GetDupKey();
    if (m_mapReceived.count(key) != 0)
        return true;
    // Forgetting the smallest key instead would keep the top of the
    // sender's previous lap for ever and drop those numbers on every later
    // lap, acknowledged but never delivered.
    if (m_mapReceived.size() > kMaxReceivedKeys)
    {
        m_mapReceived.erase(m_lstReceivedOrder.front());
        m_lstReceivedOrder.pop_front();
    }
    m_mapReceived.insert(key);
    m_lstReceivedOrder.push_back(key);
    return false;
}

void CReliableUDPSocket::OnAck(unsigned short seq, const platform::SocketAddress& sender)
{
    auto it = m_mapPending.find(seq);
    if (it == m_mapPending.end())
        return; // late or repeated
    if (!it->second->SameDest(sender))
        return; // not from the destination: the message stays pending
    std::unique_ptr<CKwTxMessage> done = std::move(it->second);
    m_mapPending.erase(it);
    if (m_pHandler)
        m_pHandler->OnAcked(done.get());
}

void CReliableUDPSocket::AddPending(std::unique_ptr<CKwTxMessage> msg)
{
    if (!msg)
        return;
    m_nSameDestCount = 0;
    if (m_mapPending.size() > kMaxPending)
        m_mapPending.erase(m_mapPending.begin());
    unsigned short key = msg->GetSeq();
    auto it = m_mapPending.find(key);
    if (it == m_mapPending.end())
    {
        m_mapPending.emplace(key, std::move(msg));
        return;
    }
    std::fputs("Impossible happended!", stdout);
    std::fflush(stdout);
    it->second = std::move(msg);
}

CReliableUDPSocket::PendingMap::iterator CReliableUDPSocket::Successor(PendingMap::iterator it)
{
    ++it;
    return it == m_mapPending.end() ? m_mapPending.begin() : it;
}

void CReliableUDPSocket::RetransTimerCallback(void* arg)
{
    if (arg)
        static_cast<CReliableUDPSocket*>(arg)->OnRetransTimer();
}

void CReliableUDPSocket::OnRetransTimer()
{
    m_threadChecker.Check();
    ++m_nTick;
    const size_t size = m_mapPending.size();
    if (size == 0)
        return;

    // The run left by the last limited tick covers the whole map: no new
    // reliable message since, so the limit stays off until one is added.
    bool limitOn = m_nSameDestCount < size;
    if (limitOn)
    {
        m_lastDest = platform::SocketAddress();
        m_nSameDestCount = 0;
    }
    const bool crowded = size > kCrowdedPending;

    // m_nNextScanSeq holds a key of the map, 0, or a key that DropPending
    // removed; for the last two the walk starts at the first entry.
    auto it = m_mapPending.find(static_cast<unsigned short>(m_nNextScanSeq));
    if (it == m_mapPending.end())
        it = m_mapPending.begin();
    size_t visited = 0;
    unsigned sent = 0;
    auto next = it;
    for (;;)
    {
        // The successor is noted before the end test, so a walk over every
        // entry leaves the next tick one entry further on.
        next = Successor(it);
        if (visited >= size)
            break;
        ++visited;
        CKwTxMessage* msg = it->second.get();
        if (limitOn && crowded && SameDestOverLimit(msg))
        {
            it = next;
            continue;
        }
        if (msg->IsDue(m_nTick))
        {
            msg->Send(m_nFd, m_nTick);
            ++sent;
            if (msg->ReachedSendLimit(kMaxTransmissions))
            {
                // Out of the map before the handler runs, so whatever it
                // sends finds the map consistent.
                const unsigned short nextKey = next->first;
                std::unique_ptr<CKwTxMessage> done = std::move(it->second);
                m_mapPending.erase(it);
                if (m_pHandler)
                    m_pHandler->OnSendTimeout(done.get());
                done.reset();
                if (m_mapPending.empty())
                    break;
                next = m_mapPending.lower_bound(nextKey);
                if (next == m_mapPending.end())
                    next = m_mapPending.begin();
            }
            if (sent > kMaxSendsPerTick)
                break;
        }
        it = next;
    }
    m_nNextScanSeq = m_mapPending.empty() ? 0 : next->first;
}

bool CReliableUDPSocket::SameDestOverLimit(const CKwTxMessage* msg)
{
    if (msg->SameDest(m_lastDest))
    {
        ++m_nSameDestCount;
    }
    else
    {
        m_nSameDestCount = 1;
        msg->CopyDest(m_lastDest);
    }
    return m_nSameDestCount >= kSameDestRun;
}
