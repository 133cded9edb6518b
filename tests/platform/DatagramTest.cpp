// Datagram sends and receives (platform/PlatformDatagram.h), the same
// results on both systems, against a peer written with the tests' own
// sockets: the full length of an oversize datagram from a peek (which leaves
// it queued), a short read that drops the datagram and says it was longer,
// an empty datagram, the sender's address, and nothing queued returning at
// once. How each system reports an ICMP error queued on the socket is shown
// by ../transport/ReliableUDPSocketTest.cpp (Linux, IP_RECVERR) and
// windows/WinDatagramTest.cpp (WSAECONNRESET, played through a seam).
#include "common/TestSocket.h"
#include "platform/PlatformDatagram.h"
#include "platform/PlatformSocket.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

class DatagramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::StartSocketLibrary());
        m_socket = platform::OpenUDPSocket();
        ASSERT_NE(platform::kInvalidSocket, m_socket);
        ASSERT_TRUE(platform::BindSocketAnyAddress(m_socket, 0));
        m_wPort = platform::SocketLocalPort(m_socket);
        ASSERT_NE(0, m_wPort);
        m_peer = TestOpenSocket(AF_INET, SOCK_DGRAM);
        ASSERT_GE(m_peer, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_TRUE(TestBind(m_peer, any));
    }
    void TearDown() override
    {
        TestCloseSocket(m_peer);
        platform::CloseSocket(m_socket);
        platform::StopSocketLibrary();
    }

    // Sends from the peer to the socket under test, and waits until it is queued.
    void SendFromPeer(const std::string& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(m_wPort);
        ASSERT_EQ(static_cast<long>(bytes.size()), TestSendTo(m_peer, bytes.data(), bytes.size(), to));
        ASSERT_TRUE(WaitReadable(m_socket, 5000));
    }

    platform::SocketHandle m_socket = platform::kInvalidSocket;
    unsigned short m_wPort = 0;
    TestSocketFd m_peer = -1;
};

TEST_F(DatagramTest, PeekTellsTheFullLengthOfAnOversizeDatagramAndLeavesItQueued)
{
    std::string payload(1500, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + i % 26);
    SendFromPeer(payload);

    char small[10] = {};
    platform::SocketAddress from;
    EXPECT_EQ(1500, platform::ReceiveDatagram(m_socket, small, sizeof(small), &from, true));
    EXPECT_EQ(0, std::memcmp(small, payload.data(), sizeof(small)));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.nAddr);
    EXPECT_EQ(htons(LocalPortOf(m_peer)), from.wPort);

    // Nothing at all fits: the length is still told.
    EXPECT_EQ(1500, platform::ReceiveDatagram(m_socket, nullptr, 0, nullptr, true));

    std::vector<char> whole(1500);
    EXPECT_EQ(1500, platform::ReceiveDatagram(m_socket, whole.data(), whole.size(), nullptr, false));
    EXPECT_EQ(payload, std::string(whole.data(), whole.size()));
    EXPECT_EQ(-1, platform::ReceiveDatagram(m_socket, whole.data(), whole.size(), nullptr, false))
        << "nothing left queued";
}

TEST_F(DatagramTest, ShortReadDropsTheDatagramAndSaysItWasLonger)
{
    SendFromPeer(std::string(200, 'x'));
    SendFromPeer("next");
    char small[16] = {};
    EXPECT_GT(platform::ReceiveDatagram(m_socket, small, sizeof(small), nullptr, false), 16);
    EXPECT_EQ(std::string(16, 'x'), std::string(small, sizeof(small)));
    char buf[64] = {};
    EXPECT_EQ(4, platform::ReceiveDatagram(m_socket, buf, sizeof(buf), nullptr, false));
    EXPECT_EQ("next", std::string(buf, 4));
}

TEST_F(DatagramTest, EmptyDatagramReadsAsZero)
{
    SendFromPeer("");
    char buf[8];
    EXPECT_EQ(0, platform::ReceiveDatagram(m_socket, buf, sizeof(buf), nullptr, true));
    EXPECT_EQ(0, platform::ReceiveDatagram(m_socket, buf, sizeof(buf), nullptr, false));
    EXPECT_EQ(-1, platform::ReceiveDatagram(m_socket, buf, sizeof(buf), nullptr, false));
}

TEST_F(DatagramTest, NothingQueuedReturnsAtOnce)
{
    char buf[8];
    platform::SocketAddress from;
    from.nAddr = 1;
    EXPECT_EQ(-1, platform::ReceiveDatagram(m_socket, buf, sizeof(buf), &from, true));
    EXPECT_EQ(-1, platform::ReceiveDatagram(m_socket, buf, sizeof(buf), &from, false));
    EXPECT_EQ(0u, from.nAddr) << "the sender is zeroed first";
}

TEST_F(DatagramTest, SendReachesThePeerAndABadSocketFails)
{
    platform::SocketAddress to;
    to.nAddr = htonl(INADDR_LOOPBACK);
    to.wPort = htons(LocalPortOf(m_peer));
    EXPECT_EQ(5, platform::SendDatagramTo(m_socket, "hello", 5, to));
    ASSERT_TRUE(WaitReadable(m_peer, 5000));
    char buf[16];
    sockaddr_in from{};
    EXPECT_EQ(5, TestRecvFrom(m_peer, buf, sizeof(buf), from));
    EXPECT_EQ("hello", std::string(buf, 5));
    EXPECT_EQ(m_wPort, ntohs(from.sin_port));
    EXPECT_EQ(-1, platform::SendDatagramTo(platform::kInvalidSocket, "x", 1, to));
    EXPECT_EQ(-1, platform::ReceiveDatagram(platform::kInvalidSocket, buf, sizeof(buf), nullptr, false));
}

} // namespace
