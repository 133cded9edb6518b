// Datagrams from the network through the whole receive path: the client
// socket's read, header conversion, body growth, validity, acceptance by
// address, acknowledgement and de-duplication, then the sign-in handler's
// state machine and the subscription handler's JSON decoding into the URL
// store. Real loopback sockets stand in for the server (the accepted address)
// and for a stranger; the socket's read handler and the timers are driven by
// hand, so one input always runs the same way.
//
// Checked after every operation: the heartbeat interval stays within 1 to
// 3600 s; a datagram that arrives while no sign-in request waits changes
// neither the client id nor the interval; at most one URL list is pending,
// since each new list ends the retransmission of the older one.
//
// Input: a sequence of operations, each one byte followed by its operands:
//   0 LEN16 BYTES  a datagram from the server's address
//   1 LEN16 BYTES  a datagram from another local port, which must change nothing
//                  and get no answer
//   2 N            N+1 ticks of the handler's one-second timer table
//   3 N            N+1 ticks of the socket's retransmission timer
//   4              an acknowledgement of the last reliable message the client sent
//   5 LEN8 BYTES   the local API registers a URL
#include "protocol/KestrumClientMsgHandler.h"
#include "protocol/UDPClientMsgHandler.h"
#include "protocol/URLCache.h"
#include "transport/ClientReliableUDPSocket.h"
#include "transport/KwMessage.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

int BoundLoopbackSocket(unsigned short* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        std::abort();
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    *port = ntohs(addr.sin_port);
    return fd;
}

struct Peers
{
    int server = -1;
    int stranger = -1;
    unsigned short serverPort = 0;
    unsigned short strangerPort = 0;
    event_base* base = nullptr;
};

Peers& GetPeers()
{
    static Peers peers = []
    {
        Peers p;
        p.server = BoundLoopbackSocket(&p.serverPort);
        p.stranger = BoundLoopbackSocket(&p.strangerPort);
        p.base = event_base_new();
        if (p.base == nullptr)
            std::abort();
        return p;
    }();
    return peers;
}

// Takes everything the client sent off the server socket; keeps the header of
// the last message that asked for an acknowledgement.
void Drain(int fd, std::vector<unsigned char>* lastReliable)
{
    unsigned char buf[65536];
    for (;;)
    {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0)
            return;
        if (lastReliable != nullptr && n >= static_cast<ssize_t>(KW_SHORT_SIZE) && (buf[1] & KW_ACK_BIT))
            lastReliable->assign(buf, buf + KW_SHORT_SIZE);
    }
}

void SendTo(int from, unsigned short toPort, const uint8_t* data, size_t size)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(toPort);
    // Loopback queues the datagram at the receiver before sendto returns.
    sendto(from, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

unsigned short LocalPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The URL lists pending at the socket: counted by a match that ends none.
size_t g_nListsSeen = 0;
size_t PendingURLLists(CClientReliableUDPSocket& socket)
{
    g_nListsSeen = 0;
    socket.DropPending(
        [](const CKwTxMessage& msg)
        {
            if (CKestrumClientMsgHandler::IsURLSubReq(msg))
                ++g_nListsSeen;
            return false;
        });
    return g_nListsSeen;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The debug log on, into nothing: its formatting of received text runs too.
    setenv("KESTRUM_DEBUG_MARKER", "/", 1);
    setenv("KESTRUM_LOG_FILE", "/dev/null", 1);
    // The handlers print a few lines on standard output.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
    {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Peers& peers = GetPeers();
    g_nHeartbeatInterval = 60;
    g_nGetRandTries = 0;
    g_nSigninTries = 0;

    CKestrumClientMsgHandler handler(nullptr);
    CClientReliableUDPSocket socket(peers.base, &handler, "127.0.0.1", peers.serverPort);
    handler.SetSocket(&socket);
    handler.Start();
    const int clientFd = socket.GetFd();
    const unsigned short clientPort = LocalPort(clientFd);
    std::vector<unsigned char> lastReliable;

    size_t at = 0;
    auto take = [&](size_t n)
    {
        size_t k = n < size - at ? n : size - at;
        const uint8_t* p = data + at;
        at += k;
        return std::make_pair(p, k);
    };
    while (at < size)
    {
        const unsigned op = data[at++] % 6;
        switch (op)
        {
        case 0:
        case 1:
        {
            auto lenBytes = take(2);
            size_t len = lenBytes.second == 2 ? (lenBytes.first[0] << 8 | lenBytes.first[1]) : 0;
            auto body = take(len);
            const bool online = handler.IsOnline();
            const bool waiting = handler.IsWaitingForSignin();
            const uint16_t serverId = handler.GetServerId();
            const unsigned clientId = socket.GetClientId();
            const uint32_t interval = g_nHeartbeatInterval;
            const size_t pending = socket.GetPendingCount();
            SendTo(op == 0 ? peers.server : peers.stranger, clientPort, body.first, body.second);
            socket.OnEvent(clientFd, EV_READ);
            if (!waiting && (socket.GetClientId() != clientId || g_nHeartbeatInterval != interval))
            {
                std::fprintf(stderr,
                             "a datagram outside a waiting sign-in changed the link's ids or interval\n");
                std::abort();
            }
            if (op == 1)
            {
                // A stranger is neither answered nor listened to.
                unsigned char reply[16];
                if (recv(peers.stranger, reply, sizeof(reply), MSG_DONTWAIT) >= 0 ||
                    handler.IsOnline() != online || handler.GetServerId() != serverId ||
                    socket.GetPendingCount() != pending)
                {
                    std::fprintf(stderr, "a stranger's datagram was answered or changed the link\n");
                    std::abort();
                }
            }
            break;
        }
        case 2:
        {
            auto n = take(1);
            unsigned ticks = n.second ? n.first[0] % 8 + 1 : 1;
            for (unsigned i = 0; i < ticks; ++i)
                CEasyTimerHolder::OnTimerTick(static_cast<CEasyTimerHolder*>(&handler));
            break;
        }
        case 3:
        {
            auto n = take(1);
            unsigned ticks = n.second ? n.first[0] % 16 + 1 : 1;
            for (unsigned i = 0; i < ticks; ++i)
                socket.OnRetransTimer();
            break;
        }
        case 4:
            Drain(peers.server, &lastReliable);
            if (!lastReliable.empty())
            {
                std::vector<unsigned char> ack(lastReliable);
                ack[1] = MSG_Ack;
                SendTo(peers.server, clientPort, ack.data(), ack.size());
                socket.OnEvent(clientFd, EV_READ);
            }
            break;
        case 5:
        {
            auto n = take(1);
            auto url = take(n.second ? n.first[0] : 0);
            handler.GetURLCache()->AddRequest(
                std::string(reinterpret_cast<const char*>(url.first), url.second), "4242");
            break;
        }
        }
        Drain(peers.server, &lastReliable);
        Drain(peers.stranger, nullptr);
        if (g_nHeartbeatInterval < CUDPClientMsgHandler::kMinHeartbeatInterval ||
            g_nHeartbeatInterval > CUDPClientMsgHandler::kMaxHeartbeatInterval)
        {
            std::fprintf(stderr, "heartbeat interval %u taken\n",
                         static_cast<unsigned>(g_nHeartbeatInterval));
            std::abort();
        }
        if (PendingURLLists(socket) > 1)
        {
            std::fprintf(stderr, "an older URL list is still retransmitted beside a newer one\n");
            std::abort();
        }
    }
    // Whatever is still queued at the client belongs to this input only.
    Drain(clientFd, nullptr);
    return 0;
}
