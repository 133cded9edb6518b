// A worker's UDP socket sending a batch: datagrams written here, received on a
// plain socket. Nothing waits: loopback delivery is complete when the send returns.
#include "UdpEndpoint.h"

#include "ServerProcess.h"

#include <event2/event.h>
#include <gtest/gtest.h>

using namespace servertest;

namespace
{

CPeer To(uint32_t ip, uint16_t port)
{
    CPeer peer;
    peer.m_remote.sin_family = AF_INET;
    peer.m_remote.sin_addr.s_addr = htonl(ip);
    peer.m_remote.sin_port = htons(port);
    return peer;
}

// A datagram the kernel refuses at once is counted and left out, and the rest
// of the batch after it still goes out, in order.
TEST(UdpEndpointTest, DatagramTheKernelRefusesIsCountedAndSkippedAndTheBatchGoesOn)
{
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at));
    socklen_t len = sizeof at;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &len);
    const CPeer good = To(INADDR_LOOPBACK, ntohs(at.sin_port));

    struct
    {
        const char* name;
        CPeer to;
        std::size_t size;
    } refused[] = {
        {"larger than a UDP payload", good, 70000},
        {"to the broadcast address without permission", To(INADDR_BROADCAST, 9), 10},
        {"to port 0", To(INADDR_LOOPBACK, 0), 10},
    };
    event_base* base = event_base_new();
    ASSERT_NE(nullptr, base);
    {
        CUdpEndpoint endpoint(
            base, [](const uint8_t*, std::size_t, const CPeer&) {}, []() {});
        std::string error;
        ASSERT_TRUE(endpoint.Open(To(INADDR_LOOPBACK, 0).m_remote, false, 1 << 20, &error)) << error;
        uint64_t errors = 0, out = 0;
        for (const auto& r : refused)
        {
            SCOPED_TRACE(r.name);
            endpoint.SendDatagram(good, "first");
            endpoint.SendDatagram(r.to, std::string(r.size, 'x'));
            endpoint.SendDatagram(good, "second");
            endpoint.SendDatagram(good, "third");
            endpoint.Flush();
            std::vector<std::string> got;
            char buf[100];
            ssize_t n;
            while ((n = recv(receiver, buf, sizeof buf, 0)) >= 0)
                got.emplace_back(buf, static_cast<std::size_t>(n));
            EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), got);
            EXPECT_EQ(errors += 1, endpoint.Counters().m_nSendErrors.Get());
            EXPECT_EQ(out += 3, endpoint.Counters().m_nDatagramsOut.Get());
        }
    }
    event_base_free(base);
    close(receiver);
}

} // namespace
