/*
 * Runs one non-blocking IPv4 UDP socket on a libevent loop. Open binds it and registers a
 * persistent read event, whose callback reads a batch of datagrams and hands each to the handler
 * with a CPeer. Passing that CPeer back to SendDatagram makes the reply leave from the address the
 * client wrote to. Sending needs an earlier successful Open.
 */
#include "UdpEndpoint.h"

#include "ServerLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

CUdpEndpoint::CUdpEndpoint(event_base* pBase, DatagramFn fnDatagram)
    : m_pBase(pBase), m_fnDatagram(std::move(fnDatagram))
{
}

CUdpEndpoint::~CUdpEndpoint()
{
    // The event goes first, because libevent must stop watching the descriptor before it is
    // closed.
    if (m_pReadEvent != nullptr)
        event_free(m_pReadEvent);
    if (m_nFd >= 0)
        close(m_nFd);
}

// On failure, whatever was already created stays in the members and the destructor releases it.
bool CUdpEndpoint::Open(const sockaddr_in& addr, std::string* pError)
{
    m_nFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_nFd < 0)
    {
        *pError = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    // Tells each datagram's destination address, so replies leave from it.
    setsockopt(m_nFd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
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
    // Reused for each datagram, so the handler must finish with the bytes or copy them before it
    // returns.
    static std::vector<uint8_t> buffer(65536);
    // A bounded batch per wake-up keeps timers running under a flood.
    for (int i = 0; i < 256; ++i)
    {
        CPeer from;
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_name = &from.m_remote;
        msg.msg_namelen = sizeof from.m_remote;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // With MSG_TRUNC the result is the datagram's real length even when the buffer is shorter,
        // so the log below can show it.
        const ssize_t n = recvmsg(m_nFd, &msg, MSG_TRUNC);
        if (n < 0)
        {
            // EAGAIN is the normal end of a batch: the queue is empty.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                ServerLog("receive error: %s", std::strerror(errno));
            return;
        }
        if (from.m_remote.sin_family != AF_INET)
            continue;
        if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > buffer.size())
        {
            ServerLog("refused a datagram from %s: %zd bytes is too long", AddrText(from.m_remote).c_str(),
                      n);
            continue;
        }
        // Without an IP_PKTINFO entry m_local stays 0, which SendDatagram takes as unknown.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                from.m_local = info.ipi_addr;
            }
        }
        m_fnDatagram(buffer.data(), static_cast<std::size_t>(n), from);
    }
}

void CUdpEndpoint::SendDatagram(const CPeer& peer, const std::string& bytes)
{
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    sockaddr_in to = peer.m_remote;
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // With no local address known, no control data is attached and the kernel picks the source
    // address by routing.
    if (peer.m_local.s_addr != 0)
    {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // When sending, ipi_spec_dst is the source address; the interface index left at 0 leaves
        // the interface to routing.
        info.ipi_spec_dst = peer.m_local;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    // A failed send is only logged; the caller is not told.
    if (sendmsg(m_nFd, &msg, 0) < 0)
        ServerLog("send to %s failed: %s", AddrText(peer.m_remote).c_str(), std::strerror(errno));
}
