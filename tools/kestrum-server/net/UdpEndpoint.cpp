/*
 * Moves datagrams between one socket and the owner's callbacks, a batch per system call. A
 * readable socket leads to ReadSome, which hands each datagram to m_fnDatagram and then calls
 * m_fnBatchDone. What the owner sends meanwhile gathers in m_vecOut until Flush, or until a full
 * batch forces one. Open comes first, since it makes the descriptor that reading and sending use.
 */
#include "UdpEndpoint.h"

#include "ServerLog.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

namespace
{

// Room for both control messages that Open asks for; in a smaller block the kernel would cut one
// off, losing the local address or the drop count.
constexpr std::size_t kControlLen = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint32_t));

} // namespace

CUdpEndpoint::CUdpEndpoint(event_base* pBase, DatagramFn fnDatagram, std::function<void()> fnBatchDone)
    : m_pBase(pBase), m_fnDatagram(std::move(fnDatagram)), m_fnBatchDone(std::move(fnBatchDone))
{
    // 32 buffers of 65,536 bytes make 2 MiB. The array is left uninitialised, since clearing it
    // would touch every page.
    m_pRecvData.reset(new uint8_t[std::size_t(kBatch) * kMaxReceive]);
    m_vecRecvMsgs.resize(kBatch);
    m_vecRecvIov.resize(kBatch);
    m_vecRecvAddrs.resize(kBatch);
    m_vecRecvControl.assign(kBatch, std::vector<char>(kControlLen));
}

CUdpEndpoint::~CUdpEndpoint()
{
    // The event goes first, while its descriptor is still open and can be taken out of the loop's
    // polling.
    if (m_pReadEvent != nullptr)
        event_free(m_pReadEvent);
    if (m_nFd >= 0)
        close(m_nFd);
}

void CUdpEndpoint::SetBuffers(int nReceiveBuffer)
{
    // Past net.core.rmem_max only with CAP_NET_ADMIN (root); otherwise the
    // kernel caps the size, and the caller reports what it got.
    if (setsockopt(m_nFd, SOL_SOCKET, SO_RCVBUFFORCE, &nReceiveBuffer, sizeof nReceiveBuffer) == 0)
        m_bBufferForced = true;
    else
        setsockopt(m_nFd, SOL_SOCKET, SO_RCVBUF, &nReceiveBuffer, sizeof nReceiveBuffer);
    // Best effort: the kernel caps this at net.core.wmem_max, and a smaller buffer only means that
    // sends fail sooner under load.
    const int send = 4 * 1024 * 1024;
    setsockopt(m_nFd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
    // Linux doubles the size it is given to cover its own overhead, so a granted 4 MiB reads back
    // as 8 MiB.
    int actual = 0;
    socklen_t len = sizeof actual;
    if (getsockopt(m_nFd, SOL_SOCKET, SO_RCVBUF, &actual, &len) == 0)
        m_counters.m_nReceiveBuffer.Set(static_cast<uint64_t>(actual));
}

bool CUdpEndpoint::Open(const sockaddr_in& addr, bool bReusePort, int nReceiveBuffer, std::string* pError)
{
    m_nFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_nFd < 0)
    {
        *pError = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    // Tells each datagram's destination address, so replies leave from it, and
    // the kernel's count of datagrams dropped for a full receive queue.
    setsockopt(m_nFd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(m_nFd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // Port sharing has to be set before bind, or the bind of a second endpoint on the port fails.
    // On a failure here or below, the descriptor stays in m_nFd for the destructor to close.
    if (bReusePort && setsockopt(m_nFd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    {
        *pError = std::string("SO_REUSEPORT: ") + std::strerror(errno);
        return false;
    }
    // Sized before bind, so that the first datagrams to arrive already find the full buffer.
    SetBuffers(nReceiveBuffer);
    if (bind(m_nFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    {
        *pError = "bind " + AddrText(addr) + ": " + std::strerror(errno);
        return false;
    }
    m_pReadEvent = event_new(m_pBase, m_nFd, EV_READ | EV_PERSIST, &CUdpEndpoint::OnReadable, this);
    if (m_pReadEvent == nullptr || event_add(m_pReadEvent, nullptr) != 0)
    {
        *pError = "cannot watch the socket";
        return false;
    }
    return true;
}

void CUdpEndpoint::OnReadable(evutil_socket_t, short, void* arg)
{
    static_cast<CUdpEndpoint*>(arg)->ReadSome();
}

void CUdpEndpoint::ReadSome()
{
    // At most 8 rounds of 32, or 256 datagrams, per wake. The event is level-triggered, so
    // whatever is left in the socket wakes the loop again.
    for (unsigned round = 0; round < kBatchesPerWake; ++round)
    {
        // Every header is rebuilt for each round, because recvmmsg overwrites the address and
        // control lengths with what it received; stale lengths would shrink the room for the next
        // datagram.
        for (unsigned i = 0; i < kBatch; ++i)
        {
            m_vecRecvIov[i] = {m_pRecvData.get() + std::size_t(i) * kMaxReceive, kMaxReceive};
            msghdr& h = m_vecRecvMsgs[i].msg_hdr;
            h = msghdr{};
            h.msg_name = &m_vecRecvAddrs[i];
            h.msg_namelen = sizeof m_vecRecvAddrs[i];
            h.msg_iov = &m_vecRecvIov[i];
            h.msg_iovlen = 1;
            h.msg_control = m_vecRecvControl[i].data();
            h.msg_controllen = kControlLen;
            m_vecRecvMsgs[i].msg_len = 0;
        }
        const int got = recvmmsg(m_nFd, m_vecRecvMsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        // An empty queue is the normal end here, for example after a round of exactly 32. Earlier
        // rounds have already had their m_fnBatchDone call.
        if (got <= 0)
        {
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                ServerLog(ELogLevel::Warning, "receive error: %s", std::strerror(errno));
            return;
        }
        for (int i = 0; i < got; ++i)
        {
            const msghdr& h = m_vecRecvMsgs[i].msg_hdr;
            const std::size_t n = m_vecRecvMsgs[i].msg_len;
            CPeer from;
            from.m_remote = m_vecRecvAddrs[i];
            // Counted before the checks below, so datagrams refused there are included.
            m_counters.m_nDatagramsIn.Add();
            m_counters.m_nBytesIn.Add(n);
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
            {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                {
                    in_pktinfo info;
                    // Copied out rather than read through a cast pointer, as control data is not
                    // guaranteed to be aligned for the type.
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    from.m_local = info.ipi_addr;
                }
                else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                {
                    uint32_t drops = 0;
                    std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                    // The kernel reports a running total for the socket, hence Set: reports of 5
                    // and then 7 mean 7 drops, not 12.
                    m_counters.m_nReceiveDrops.Set(drops);
                }
            }
            if (from.m_remote.sin_family != AF_INET)
                continue;
            // A cut datagram never reaches the callback, which would take the part for the whole.
            if ((h.msg_flags & MSG_TRUNC) != 0)
            {
                SERVER_DEBUG("refused a datagram from %s: longer than %zu bytes",
                             AddrText(from.m_remote).c_str(), kMaxReceive);
                continue;
            }
            // The pointer is good only during this call, as the next round reuses the buffer.
            m_fnDatagram(m_pRecvData.get() + std::size_t(i) * kMaxReceive, n, from);
        }
        m_fnBatchDone();
        // With 40 datagrams waiting, the rounds get 32 and 8, and the short second one saves a
        // call that would find nothing.
        if (static_cast<unsigned>(got) < kBatch)
            return; // drained
    }
}

void CUdpEndpoint::SendDatagram(const CPeer& peer, const std::string& bytes)
{
    // The queue keeps its own copy of the bytes, so the caller may change its string before the
    // flush.
    m_vecOut.push_back({peer, bytes});
    if (m_vecOut.size() >= kBatch)
        Flush();
}

void CUdpEndpoint::Flush()
{
    // Lines logged before a datagram leave before it does.
    ServerLogFlush();
    if (m_vecOut.empty())
        return;
    constexpr std::size_t kSendControl = CMSG_SPACE(sizeof(in_pktinfo));
    std::vector<mmsghdr>& msgs = m_vecSendMsgs;
    std::vector<iovec>& iov = m_vecSendIov;
    std::vector<char>& control = m_vecSendControl;
    // All three are sized before the loop stores pointers into them; growing one inside the loop
    // could move its elements and leave those pointers dangling.
    msgs.resize(m_vecOut.size());
    iov.resize(m_vecOut.size());
    control.assign(m_vecOut.size() * kSendControl, 0);
    for (std::size_t i = 0; i < m_vecOut.size(); ++i)
    {
        COutgoing& out = m_vecOut[i];
        iov[i] = {const_cast<char*>(out.m_strBytes.data()), out.m_strBytes.size()};
        msghdr& h = msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &out.m_peer.m_remote;
        h.msg_namelen = sizeof out.m_peer.m_remote;
        h.msg_iov = &iov[i];
        h.msg_iovlen = 1;
        // Without a known local address no control message is attached, and the kernel picks the
        // source address.
        if (out.m_peer.m_local.s_addr != 0)
        {
            h.msg_control = control.data() + i * kSendControl;
            h.msg_controllen = kSendControl;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            // ipi_spec_dst sets the source address of the datagram; the interface index stays 0,
            // which leaves the choice of interface to routing.
            info.ipi_spec_dst = out.m_peer.m_local;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
    }
    // sendmmsg stops at the first datagram that fails and reports the error only if nothing went
    // before it. With five queued and the third failing, the first call returns 2, the next fails
    // with done at 2, that one is skipped, and a third call sends the last two.
    std::size_t done = 0;
    while (done < msgs.size())
    {
        const int sent = sendmmsg(m_nFd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
        if (sent > 0)
        {
            for (int i = 0; i < sent; ++i)
                m_counters.m_nBytesOut.Add(msgs[done + i].msg_len);
            m_counters.m_nDatagramsOut.Add(static_cast<uint64_t>(sent));
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        // This datagram cannot go (a full send buffer, an unreachable address):
        // it is dropped; a push is sent again, a reply asked for again.
        m_counters.m_nSendErrors.Add();
        SERVER_DEBUG("send to %s failed: %s", AddrText(m_vecOut[done].m_peer.m_remote).c_str(),
                     std::strerror(errno));
        ++done;
    }
    // Cleared only now, since the headers point at the strings and addresses held in here.
    m_vecOut.clear();
}
