// The error report of an ICMP port-unreachable under Winsock
// (WSAECONNRESET), which wine never produces, played through the receive
// seam. The peer is a plain socket. The contract of both systems (an
// oversize datagram's length from a peek, a short read, nothing queued) is
// pinned by ../DatagramTest.cpp.
#include "platform/PlatformDatagram.h"
#include "platform/PlatformDatagramWin.h"
#include "platform/PlatformSocket.h"

#include <gtest/gtest.h>
#include <string>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace
{

class WinDatagramTest : public ::testing::Test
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
        m_peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(INVALID_SOCKET, m_peer);
    }
    void TearDown() override
    {
        platform::SetReceiveFromForTest(nullptr);
        closesocket(m_peer);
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
        ASSERT_EQ(static_cast<int>(bytes.size()),
                  sendto(m_peer, bytes.data(), static_cast<int>(bytes.size()), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(static_cast<SOCKET>(m_socket), &readable);
        timeval wait = {5, 0};
        ASSERT_EQ(1, select(0, &readable, nullptr, nullptr, &wait));
    }

    platform::SocketHandle m_socket = platform::kInvalidSocket;
    unsigned short m_wPort = 0;
    SOCKET m_peer = INVALID_SOCKET;
};

// A socket whose head is an error report, the way Windows queues an ICMP
// port-unreachable: a peek reports it and leaves it, a read reports it and
// takes it off. Behind it the real queue.
int g_nPendingReports = 0;
int g_nReportsSeen = 0;

int ReceiveWithReport(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromLen)
{
    if (g_nPendingReports > 0)
    {
        ++g_nReportsSeen;
        if ((flags & MSG_PEEK) == 0)
            --g_nPendingReports;
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    return ::recvfrom(s, buf, len, flags, from, fromLen);
}

TEST_F(WinDatagramTest, PortUnreachableReportIsTakenOffAndTheDatagramBehindItIsRead)
{
    SendFromPeer("behind");
    platform::SetReceiveFromForTest(&ReceiveWithReport);
    struct Case
    {
        const char* name;
        bool bPeek;
    } cases[] = {{"peek", true}, {"read", false}};
    for (const Case& c : cases)
    {
        g_nPendingReports = 1;
        g_nReportsSeen = 0;
        char buf[64] = {};
        EXPECT_EQ(-1, platform::ReceiveDatagram(m_socket, buf, sizeof(buf), nullptr, c.bPeek)) << c.name;
        EXPECT_EQ(0, g_nPendingReports)
            << c.name << ": the report is still queued, the read event would fire again";
        EXPECT_LE(g_nReportsSeen, 3) << c.name;
    }
    char buf[64] = {};
    EXPECT_EQ(6, platform::ReceiveDatagram(m_socket, buf, sizeof(buf), nullptr, true));
    EXPECT_EQ(6, platform::ReceiveDatagram(m_socket, buf, sizeof(buf), nullptr, false));
    EXPECT_EQ("behind", std::string(buf, 6));
}

} // namespace
