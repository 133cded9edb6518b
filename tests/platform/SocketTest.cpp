// IPv4 UDP sockets (platform/PlatformSocket.h), the same on both systems:
// a socket bound to port 0 gets a port of its own, two sockets with the
// reuse option share one, a socket without it is refused a port in use, a
// socket is not inherited by the host's child programs, and the failure
// cases of a socket that is not there.
#include "common/TestSocket.h"
#include "platform/PlatformSocket.h"

#include <gtest/gtest.h>

namespace
{

class SocketTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(platform::StartSocketLibrary()); }
    void TearDown() override { platform::StopSocketLibrary(); }
};

TEST_F(SocketTest, PortZeroGivesAPortOfItsOwnAndReuseSharesIt)
{
    platform::SocketHandle a = platform::OpenUDPSocket();
    ASSERT_NE(platform::kInvalidSocket, a);
    EXPECT_EQ(0, platform::SocketLocalPort(a)) << "not bound yet";
    ASSERT_TRUE(platform::SetSocketReuseAddress(a));
    ASSERT_TRUE(platform::BindSocketAnyAddress(a, 0));
    const unsigned short port = platform::SocketLocalPort(a);
    EXPECT_NE(0, port);
    EXPECT_FALSE(platform::BindSocketAnyAddress(a, 0)) << "already bound";
    EXPECT_FALSE(TestInheritedByChildren(a));

    platform::SocketHandle b = platform::OpenUDPSocket();
    ASSERT_NE(platform::kInvalidSocket, b);
    ASSERT_TRUE(platform::SetSocketReuseAddress(b));
    EXPECT_TRUE(platform::BindSocketAnyAddress(b, port)) << "both asked for the reuse";
    EXPECT_EQ(port, platform::SocketLocalPort(b));

    platform::SocketHandle c = platform::OpenUDPSocket();
    ASSERT_NE(platform::kInvalidSocket, c);
    EXPECT_FALSE(platform::BindSocketAnyAddress(c, port)) << "no reuse asked: the port is in use";
    for (platform::SocketHandle s : {a, b, c})
        platform::CloseSocket(s);
}

TEST_F(SocketTest, ASocketThatIsNotThereFails)
{
    EXPECT_EQ(0, platform::SocketLocalPort(platform::kInvalidSocket));
    EXPECT_FALSE(platform::SetSocketReuseAddress(platform::kInvalidSocket));
    EXPECT_FALSE(platform::BindSocketAnyAddress(platform::kInvalidSocket, 0));
    platform::CloseSocket(platform::kInvalidSocket); // ignored
}

TEST_F(SocketTest, PortsInNetworkOrder)
{
    EXPECT_EQ(htons(915), platform::HostToNetwork16(915));
    EXPECT_EQ(915, platform::NetworkToHost16(htons(915)));
}

} // namespace
