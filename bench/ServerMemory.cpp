// The heap that the server's protocol core holds for what forged or repeated
// requests leave behind, measured with the allocator's own count (mallinfo2):
//
//   challenge_renewals_bytes_per_million  a million MSG_GetRand from one sender,
//                                         0.1 ms apart (100 s, within one
//                                         challenge lifetime)
//   unheard_sessions_held                 sessions held after sign-ins from as
//                                         many addresses, none heard from again
//   unheard_session_bytes                 the heap they hold, per session held
//
//   bench_ServerMemory [--signins N]      (default 200000)
//
// One thread, one core, a sink that drops what the core sends. Linux only, as
// the server is.
#include "ServerCore.h"
#include "ServerLog.h"
#include "Wire.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>

namespace
{

// Keeps the random byte of the last challenge sent; drops everything else.
class CChallengeSink : public IDatagramSink
{
public:
    void SendDatagram(const CPeer&, const std::string& bytes) override
    {
        if (bytes.size() == wire::kHeaderLen && (bytes[1] & 0x0F) == wire::MSG_GetRandReply)
            m_byLastRandom = static_cast<uint8_t>(bytes[10]);
    }
    uint8_t m_byLastRandom = 0;
};

std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

CPeer PeerAt(uint32_t index)
{
    CPeer peer;
    peer.m_remote.sin_family = AF_INET;
    peer.m_remote.sin_addr.s_addr = htonl(0x0A000000u + (index >> 14));
    peer.m_remote.sin_port = htons(static_cast<uint16_t>(1024 + (index & 0x3FFF)));
    return peer;
}

std::string Encode(uint8_t type, uint16_t seq, const std::string& body = std::string())
{
    wire::CWireMessage msg;
    msg.m_byType = type;
    msg.m_wSeq = seq;
    msg.m_strBody = body;
    return wire::EncodeDatagram(msg);
}

void Deliver(CServerCore& core, const std::string& bytes, const CPeer& from, int64_t nowMs)
{
    core.OnDatagram(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), from, nowMs);
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t signins = 200000;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--signins") == 0 && i + 1 < argc)
            signins = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else
        {
            std::fprintf(stderr, "usage: bench_ServerMemory [--signins N]\n");
            return 2;
        }
    }
    SetLogLevel(ELogLevel::Info); // no line per request
    const uint8_t addend = 0x5A;
    CServerConfig config;
    config.m_byAddend = addend;
    uint32_t random = 12345;
    auto nextRandom = [&random]()
    {
        random = random * 1103515245u + 12345u;
        return random >> 8;
    };

    {
        CChallengeSink sink;
        CServerCore core(config, &sink, nextRandom);
        const CPeer sender = PeerAt(0);
        int64_t nowMs = 1000000;
        Deliver(core, Encode(wire::MSG_GetRand, 0), sender, nowMs);
        const std::size_t before = HeapInUse();
        for (uint32_t i = 1; i <= 1000000; ++i)
        {
            if (i % 10 == 0)
                ++nowMs;
            Deliver(core, Encode(wire::MSG_GetRand, static_cast<uint16_t>(i)), sender, nowMs);
        }
        const std::size_t after = HeapInUse();
        std::printf("challenge_renewals_bytes_per_million %zd\n",
                    static_cast<ssize_t>(after) - static_cast<ssize_t>(before));
        std::printf("challenges_held %zu\n", core.ChallengeCount());
    }

    {
        CChallengeSink sink;
        CServerCore core(config, &sink, nextRandom);
        int64_t nowMs = 1000000;
        const std::size_t before = HeapInUse();
        for (uint32_t i = 0; i < signins; ++i)
        {
            // A sign-in that answers its challenge right, from an address that
            // is never heard from again: a forger's lucky guess.
            const CPeer peer = PeerAt(i);
            Deliver(core, Encode(wire::MSG_GetRand, 1), peer, nowMs);
            std::string body(1, static_cast<char>(sink.m_byLastRandom + addend));
            body += "0A0B0C0D";
            body.push_back('\0');
            Deliver(core, Encode(wire::MSG_SigninReq, 2, body), peer, nowMs);
            if (i % 100 == 0)
                ++nowMs;
        }
        const std::size_t after = HeapInUse();
        const std::size_t held = core.SessionCount();
        std::printf("unheard_sessions_held %zu\n", held);
        std::printf("unheard_session_bytes %.0f\n",
                    held == 0 ? 0.0
                              : double(static_cast<ssize_t>(after) - static_cast<ssize_t>(before)) / held);
    }
    return 0;
}
