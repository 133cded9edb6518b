// The stream sockets of the kept connection (platform/PlatformStream.h), the
// same results and failure cases on both systems, against a peer written
// with the tests' own sockets: a refused connect, bytes both ways, the
// liveness test before and after the peer's byte and close, the receive
// time-out in milliseconds, a socket the host's child programs do not
// inherit, and Nagle's delay: off on every connected socket, and off on the
// connections accepted from a listener it was turned off on.
#include "common/TestSocket.h"
#include "platform/PlatformStream.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace
{

// A listening socket on 127.0.0.1 and the connection it accepted.
class CPeer
{
public:
    CPeer() : m_nListen(TestListenLoopback(4)), m_nPort(m_nListen >= 0 ? LocalPortOf(m_nListen) : 0) {}
    ~CPeer()
    {
        CloseAccepted();
        TestCloseSocket(m_nListen);
    }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    unsigned short Port() const { return m_nPort; }
    bool Accept()
    {
        m_nAccepted = TestAccept(m_nListen);
        return m_nAccepted >= 0;
    }
    void Send(const std::string& bytes) { TestSend(m_nAccepted, bytes.data(), bytes.size()); }
    std::string Receive(size_t count)
    {
        std::string got;
        char buf[256];
        while (got.size() < count)
        {
            long n = TestRecv(m_nAccepted, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    void CloseAccepted()
    {
        TestCloseSocket(m_nAccepted);
        m_nAccepted = -1;
    }

private:
    TestSocketFd m_nListen;
    unsigned short m_nPort;
    TestSocketFd m_nAccepted = -1;
};

TEST(StreamTest, NothingListeningIsRefused)
{
    unsigned short port;
    {
        CPeer gone;
        port = gone.Port();
    }
    platform::StreamStatus status = platform::kStreamOk;
    EXPECT_EQ(platform::kInvalidSocket, platform::StreamConnect("127.0.0.1", port, 2000, &status));
    EXPECT_EQ(platform::kStreamRefused, status);
}

TEST(StreamTest, BytesBothWaysAndTheLivenessTest)
{
    CPeer peer;
    ASSERT_NE(0, peer.Port());
    platform::StreamStatus status = platform::kStreamFailed;
    platform::SocketHandle s = platform::StreamConnect("127.0.0.1", peer.Port(), 2000, &status);
    ASSERT_NE(platform::kInvalidSocket, s);
    EXPECT_EQ(platform::kStreamOk, status);
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(platform::StreamIsQuiet(s)) << "an idle connection";

    EXPECT_EQ(platform::kStreamOk, platform::StreamSendAll(s, "GET / HTTP/1.1\r\n\r\n", 18));
    EXPECT_EQ("GET / HTTP/1.1\r\n\r\n", peer.Receive(18));

    // The liveness test itself never waits: the test waits for the byte.
    peer.Send("x");
    WaitReadable(s, 5000);
    EXPECT_FALSE(platform::StreamIsQuiet(s)) << "a byte nobody asked for";
    char buf[16];
    size_t got = 0;
    EXPECT_EQ(platform::kStreamOk, platform::StreamReceive(s, buf, sizeof(buf), &got));
    EXPECT_EQ(std::string("x"), std::string(buf, got));
    EXPECT_TRUE(platform::StreamIsQuiet(s)) << "the byte was read";

    peer.CloseAccepted();
    WaitReadable(s, 5000);
    EXPECT_FALSE(platform::StreamIsQuiet(s)) << "the peer has closed";
    EXPECT_EQ(platform::kStreamClosed, platform::StreamReceive(s, buf, sizeof(buf), &got));
    EXPECT_EQ(0u, got);
    platform::StreamClose(s);
    EXPECT_FALSE(platform::StreamIsQuiet(platform::kInvalidSocket));
    platform::StreamClose(platform::kInvalidSocket); // ignored
}

// On the real clock: the descriptor's own time-out is what is tested.
TEST(StreamTest, SilentPeerTimesOutAfterTheMilliseconds)
{
    CPeer peer;
    platform::StreamStatus status = platform::kStreamFailed;
    platform::SocketHandle s = platform::StreamConnect("127.0.0.1", peer.Port(), 300, &status);
    ASSERT_NE(platform::kInvalidSocket, s);
    ASSERT_TRUE(peer.Accept());
    char buf[16];
    size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::kStreamTimedOut, platform::StreamReceive(s, buf, sizeof(buf), &got));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(0u, got);
    // Milliseconds, not seconds (300 s) and not a zero that waits for ever.
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 5000);
    platform::StreamClose(s);
}

TEST(StreamTest, SocketIsNotInherited)
{
    CPeer peer;
    platform::StreamStatus status = platform::kStreamFailed;
    platform::SocketHandle s = platform::StreamConnect("127.0.0.1", peer.Port(), 2000, &status);
    ASSERT_NE(platform::kInvalidSocket, s);
    ASSERT_TRUE(TestSocketIsOpen(s));
    EXPECT_FALSE(TestInheritedByChildren(s));
    platform::StreamClose(s);
}

TEST(StreamTest, NaglesDelayIsOffOnConnectedSocketsAndWhereTurnedOff)
{
    CPeer peer;
    platform::StreamStatus status = platform::kStreamFailed;
    platform::SocketHandle connected = platform::StreamConnect("127.0.0.1", peer.Port(), 2000, &status);
    ASSERT_NE(platform::kInvalidSocket, connected);
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(platform::StreamIsNoDelay(connected)) << "a socket of StreamConnect";
    platform::StreamClose(connected);

    // The getter tells the two states apart on sockets the test made itself.
    const TestSocketFd plain = TestOpenSocket(AF_INET, SOCK_STREAM);
    ASSERT_GE(plain, 0);
    EXPECT_FALSE(platform::StreamIsNoDelay(plain)) << "the system's default";
    EXPECT_TRUE(platform::SetStreamNoDelay(plain));
    EXPECT_TRUE(platform::StreamIsNoDelay(plain));
    TestCloseSocket(plain);

    // Set on a listener, it holds for what the listener accepts afterwards.
    for (bool turnedOff : {false, true})
    {
        const TestSocketFd listener = TestListenLoopback(4);
        ASSERT_GE(listener, 0);
        if (turnedOff)
        {
            EXPECT_TRUE(platform::SetStreamNoDelay(listener));
        }
        const TestSocketFd client = TestOpenSocket(AF_INET, SOCK_STREAM);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(LocalPortOf(listener));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_TRUE(TestConnect(client, to));
        const TestSocketFd accepted = TestAccept(listener);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(turnedOff, platform::StreamIsNoDelay(accepted)) << "listener turned off: " << turnedOff;
        TestCloseSocket(accepted);
        TestCloseSocket(client);
        TestCloseSocket(listener);
    }

    // Not a TCP socket: refused, and never reported off.
    const TestSocketFd datagram = TestOpenSocket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(datagram, 0);
    EXPECT_FALSE(platform::SetStreamNoDelay(datagram));
    EXPECT_FALSE(platform::StreamIsNoDelay(datagram));
    TestCloseSocket(datagram);
}

} // namespace
