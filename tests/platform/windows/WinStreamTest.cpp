// The Windows stream sockets of the kept connection against a peer written
// here with plain Winsock: a refused connect, send and receive, the liveness
// test before and after the peer's byte and close, the receive time-out in
// milliseconds, and a socket the host's child programs do not inherit.
#include "platform/PlatformStream.h"
// Winsock before gtest and windows.h, which would bring in the old winsock.h.
#include <winsock2.h>
// Then windows.h.
#include <windows.h>
// The rest.
#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace
{

// A listening socket on 127.0.0.1 and the connection it accepted.
class CPeer
{
public:
    CPeer()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        m_hListen = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof(addr);
        if (::bind(m_hListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(m_hListen, 4) == 0 &&
            ::getsockname(m_hListen, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_nPort = ntohs(addr.sin_port);
    }
    ~CPeer()
    {
        CloseAccepted();
        closesocket(m_hListen);
        WSACleanup();
    }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    unsigned short Port() const { return m_nPort; }
    bool Accept()
    {
        m_hAccepted = ::accept(m_hListen, nullptr, nullptr);
        return m_hAccepted != INVALID_SOCKET;
    }
    void Send(const std::string& bytes)
    {
        ::send(m_hAccepted, bytes.data(), static_cast<int>(bytes.size()), 0);
    }
    std::string Receive(size_t count)
    {
        std::string got;
        char buf[256];
        while (got.size() < count)
        {
            int n = ::recv(m_hAccepted, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    void CloseAccepted()
    {
        if (m_hAccepted != INVALID_SOCKET)
            closesocket(m_hAccepted);
        m_hAccepted = INVALID_SOCKET;
    }

private:
    SOCKET m_hListen = INVALID_SOCKET;
    SOCKET m_hAccepted = INVALID_SOCKET;
    unsigned short m_nPort = 0;
};

// Waits until s has something to read (the peer's byte has arrived), at most
// 5 s: the liveness test itself never waits.
void WaitReadable(platform::SocketHandle s)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(s), &readable);
    timeval tv = {5, 0};
    ::select(0, &readable, nullptr, nullptr, &tv);
}

TEST(WinStreamTest, NothingListeningIsRefused)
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

TEST(WinStreamTest, BytesBothWaysAndTheLivenessTest)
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

    peer.Send("x");
    WaitReadable(s);
    EXPECT_FALSE(platform::StreamIsQuiet(s)) << "a byte nobody asked for";
    char buf[16];
    size_t got = 0;
    EXPECT_EQ(platform::kStreamOk, platform::StreamReceive(s, buf, sizeof(buf), &got));
    EXPECT_EQ(std::string("x"), std::string(buf, got));
    EXPECT_TRUE(platform::StreamIsQuiet(s)) << "the byte was read";

    peer.CloseAccepted();
    WaitReadable(s);
    EXPECT_FALSE(platform::StreamIsQuiet(s)) << "the peer has closed";
    EXPECT_EQ(platform::kStreamClosed, platform::StreamReceive(s, buf, sizeof(buf), &got));
    EXPECT_EQ(0u, got);
    platform::StreamClose(s);
    EXPECT_FALSE(platform::StreamIsQuiet(platform::kInvalidSocket));
}

TEST(WinStreamTest, SilentPeerTimesOutAfterTheMilliseconds)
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
    EXPECT_LT(ms, 5000);
    platform::StreamClose(s);
}

TEST(WinStreamTest, SocketIsNotInherited)
{
    CPeer peer;
    platform::StreamStatus status = platform::kStreamFailed;
    platform::SocketHandle s = platform::StreamConnect("127.0.0.1", peer.Port(), 2000, &status);
    ASSERT_NE(platform::kInvalidSocket, s);
    DWORD flags = HANDLE_FLAG_INHERIT;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s)), &flags));
    EXPECT_EQ(0u, flags & HANDLE_FLAG_INHERIT);
    platform::StreamClose(s);
}

} // namespace
