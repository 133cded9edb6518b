// Costs of the reliable socket on loopback: one datagram received,
// acknowledged and delivered; one retransmission tick with 4000 pending.
#include "common/ScriptedUdpPeer.h"
#include "transport/KwTxMessage.h"
#include "transport/MessageSink.h"
#include "transport/ReliableUDPSocket.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
