// Costs of the reliable socket on loopback: one datagram received,
// acknowledged and delivered, against a plain recvfrom and sendto loop as the
// floor; a stranger's datagram, plain or announcing the largest body; one
// retransmission tick with 4000 pending.
#include "common/ScriptedUdpPeer.h"
#include "transport/ClientReliableUDPSocket.h"
#include "transport/KwTxMessage.h"
#include "transport/MessageSink.h"
#include "transport/ReliableUDPSocket.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{

class CCountingSink final : public CMessageSink
{
public:
    bool OnReceive(CKwMessage*) override
    {
        ++m_nReceived;
        return true;
    }
    void OnSendTimeout(CKwTxMessage*) override { ++m_nTimedOut; }
    void OnAcked(CKwTxMessage*) override {}

    uint64_t m_nReceived = 0;
    uint64_t m_nTimedOut = 0;
};

class CBenchSocket final : public CReliableUDPSocket
{
public:
    using CReliableUDPSocket::CReliableUDPSocket;
};

std::unique_ptr<CKwTxMessage> JsonMsg(unsigned short seq)
{
    static const std::string body = "{\"URLSubReq\":[\"http://example.com/a\"]}\n";
    auto msg = std::make_unique<CKwTxMessage>(MSG_Json, 1, 1, seq, static_cast<unsigned>(body.size() + 1),
                                              body.c_str());
    msg->SetSendLen(static_cast<unsigned>(body.size() + 1 + 14));
    return msg;
}

// A reliable MSG_Json datagram from the peer: read, acknowledged to the
// peer, checked against the duplicate keys and handed to the handler. The
// datagrams are queued before the clock starts, in batches that fit the
// socket's receive buffer; only the socket's read is timed.
void BM_ReceiveAckDeliver(benchmark::State& state)
{
    event_base* base = event_base_new();
    CCountingSink sink;
    auto sock = std::make_unique<CBenchSocket>(base, &sink, 0);
    const uint16_t port = LocalPortOf(sock->GetFd());
    CScriptedUdpPeer peer;
    const std::string body(60, 'b');
    const int batch = 16;
    uint16_t seq = 0;
    uint64_t sent = 0;
    for (auto _ : state)
    {
        sent += batch;
        for (int i = 0; i < batch; ++i)
            peer.SendTo(port, KwDatagram(0x18, 1, 1, seq++, static_cast<uint32_t>(body.size()), body));
        WaitReadable(sock->GetFd(), 1000);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; ++i)
            sock->OnEvent(sock->GetFd(), EV_READ);
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count() / batch);
        peer.DrainQueued(); // the acknowledgements
    }
    // A datagram still on its way through loopback when the clock ran is
    // read here; every one must arrive.
    while (sink.m_nReceived < sent && WaitReadable(sock->GetFd(), 200))
        sock->OnEvent(sock->GetFd(), EV_READ);
    if (sink.m_nReceived != sent)
        state.SkipWithError("not every datagram was delivered");
    sock.reset();
    event_base_free(base);
}
BENCHMARK(BM_ReceiveAckDeliver)->UseManualTime();

// The floor of BM_ReceiveAckDeliver: the same datagrams taken with a plain
// recvfrom and answered with a plain 10-byte sendto, nothing else.
void BM_PlainRecvSendFloor(benchmark::State& state)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    const uint16_t port = LocalPortOf(fd);
    CScriptedUdpPeer peer;
    const std::string body(60, 'b');
    const int batch = 16;
    uint16_t seq = 0;
    uint64_t received = 0;
    uint64_t sent = 0;
    unsigned char buf[65536];
    const unsigned char ack[10] = {0xAF, 0x02};
    for (auto _ : state)
    {
        sent += batch;
        for (int i = 0; i < batch; ++i)
            peer.SendTo(port, KwDatagram(0x18, 1, 1, seq++, static_cast<uint32_t>(body.size()), body));
        WaitReadable(fd, 1000);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; ++i)
        {
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            if (recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen) >
                0)
            {
                ++received;
                sendto(fd, ack, sizeof(ack), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        }
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count() / batch);
        peer.DrainQueued();
    }
    while (received < sent && WaitReadable(fd, 200))
        if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
            ++received;
    if (received != sent)
        state.SkipWithError("not every datagram arrived");
    close(fd);
}
BENCHMARK(BM_PlainRecvSendFloor)->UseManualTime();

// A 14-byte datagram from a stranger (another port than the server's) read by
// the client socket and dropped. Arg 0: a plain MSG_Json header; arg 1: one
// that announces a body of 10,000,000 bytes. Both must cost the same: the
// sender is judged before the buffer could grow.
void BM_StrangerDatagram(benchmark::State& state)
{
    event_base* base = event_base_new();
    CCountingSink sink;
    CScriptedUdpPeer server;
    CScriptedUdpPeer stranger;
    auto sock = std::make_unique<CClientReliableUDPSocket>(base, &sink, "127.0.0.1", server.Port());
    const uint16_t port = LocalPortOf(sock->GetFd());
    const UdpBytes datagram = KwDatagram(0x18, 1, 1, 1, state.range(0) != 0 ? 10000000u : 0u);
    const int batch = 16;
    for (auto _ : state)
    {
        for (int i = 0; i < batch; ++i)
            stranger.SendTo(port, datagram);
        WaitReadable(sock->GetFd(), 1000);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; ++i)
            sock->OnEvent(sock->GetFd(), EV_READ);
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count() / batch);
    }
    if (sink.m_nReceived != 0 || stranger.DrainQueued() != 0)
        state.SkipWithError("a stranger's datagram was delivered or answered");
    sock.reset();
    event_base_free(base);
}
BENCHMARK(BM_StrangerDatagram)->Arg(0)->Arg(1)->UseManualTime();

// One tick over 4000 pending messages. Arg 0: a tick in which nothing is
// due (the scan alone); arg 1: ticks in steady retransmission, each making
// up to 201 transmissions; messages given up are replaced outside the clock.
void BM_RetransTick4000(benchmark::State& state)
{
    const bool steady = state.range(0) != 0;
    event_base* base = event_base_new();
    CCountingSink sink;
    std::unique_ptr<CBenchSocket> sock;
    CScriptedUdpPeer peer; // never reads: the kernel drops what overflows
    uint16_t seq = 0;
    auto fill = [&]
    {
        while (sock->GetPendingCount() < 4000)
            sock->SendReliableTo(JsonMsg(seq++), CScriptedUdpPeer::LoopbackNet(), peer.PortNet());
    };
    auto rebuild = [&]
    {
        sock.reset();
        sock = std::make_unique<CBenchSocket>(base, &sink, 0);
        fill();
    };
    rebuild();
    unsigned idleTicks = 0;
    for (auto _ : state)
    {
        if (!steady && idleTicks == 8)
        {
            rebuild(); // the 9th tick would find every message due
            idleTicks = 0;
        }
        auto start = std::chrono::steady_clock::now();
        sock->OnRetransTimer();
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ++idleTicks;
        if (steady)
        {
            fill();
            peer.DrainQueued();
        }
    }
    sock.reset();
    event_base_free(base);
}
BENCHMARK(BM_RetransTick4000)->Arg(0)->Arg(1)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
