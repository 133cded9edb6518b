/*
 * Checks how the client's UDP socket picks its server address and whom it then talks to. Most
 * address tests replace name resolution with a script held in globals, which the fixture clears
 * before each test, and compare the chosen address and the log text. The traffic tests use plain
 * sockets on loopback as server or stranger and run the event loop by hand, so a datagram is
 * handled only when a test asks for it. The last test goes through the default resolver against a
 * scripted DNS server.
 */
#include "transport/ClientReliableUDPSocket.h"

#include "common/DnsmasqScriptedServer.h"
#include "common/EventBaseTest.h"
#include "common/TestDir.h"
#include "common/TestResolver.h"
#include "common/TestSocket.h"
#include "support/DebugLog.h"
#include "support/NameResolver.h"
#include "transport/MessageSink.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

using Addrs = std::vector<std::string>;

// Keeps the types of the delivered messages in order; an empty list shows that the socket passed
// nothing on.
class RecordingSink final : public CMessageSink
{
public:
    bool OnReceive(CKwMessage* msg) override
    {
        m_vecTypes.push_back(msg->GetType());
        return true;
    }
    void OnSendTimeout(CKwTxMessage*) override {}
    void OnAcked(CKwTxMessage*) override {}

    std::vector<int> m_vecTypes;
};

// The resolver the tests give the socket: call i answers g_script[i] (the
// last entry once the script is used up).
std::vector<Addrs> g_script;
// Serves as the index into g_script and as the call count the tests check, so it must go back to 0
// whenever a new script starts.
size_t g_nResolveCalls = 0;

// With an empty script it adds no address. The result is the size of the whole list, which
// includes entries that were there before when clearFirst is false.
int ScriptedResolve(const std::string&, std::vector<std::string>& addresses, bool clearFirst)
{
    if (clearFirst)
        addresses.clear();
    const Addrs& answer =
        g_script.empty() ? Addrs() : g_script[std::min(g_nResolveCalls, g_script.size() - 1)];
    ++g_nResolveCalls;
    addresses.insert(addresses.end(), answer.begin(), answer.end());
    return static_cast<int>(addresses.size());
}

// nAddr is already in network byte order, so it goes into in_addr unchanged.
std::string Dotted(const platform::SocketAddress& addr)
{
    in_addr in{};
    in.s_addr = addr.nAddr;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
}

// The search moves on by one character after a match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A plain UDP socket on 127.0.0.1 playing a peer, with bytes written by hand.
class CPlainPeer
{
public:
    // The port is left at 0 for the bind, so the system picks a free one, which is then read back
    // from the socket.
    CPlainPeer()
    {
        m_fd = TestOpenSocket(AF_INET, SOCK_DGRAM);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        TestBind(m_fd, a);
        m_nPort = LocalPortOf(m_fd);
    }
    ~CPlainPeer() { TestCloseSocket(m_fd); }
    unsigned short Port() const { return m_nPort; }
    // A failed assertion leaves only this helper; the calling test goes on.
    void SendTo(unsigned short port, const std::vector<unsigned char>& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(static_cast<long>(bytes.size()), TestSendTo(m_fd, bytes.data(), bytes.size(), to));
    }
    // The next datagram within timeoutMs, or an empty vector.
    std::vector<unsigned char> Receive(int timeoutMs)
    {
        if (!WaitReadable(m_fd, timeoutMs))
            return {};
        unsigned char buf[2048];
        long n = TestRecvNow(m_fd, buf, sizeof(buf));
        // A datagram without payload also gives an empty vector, so it looks the same as a
        // timeout.
        return n > 0 ? std::vector<unsigned char>(buf, buf + n) : std::vector<unsigned char>();
    }

private:
    TestSocketFd m_fd = -1;
    unsigned short m_nPort = 0;
};

class ClientReliableUDPSocketTest : public CEventBaseTest
{
protected:
    // The script and its counter are globals and would otherwise carry over from the test before.
    void SetUp() override
    {
        m_dir.PointDebugLogHere();
        CEventBaseTest::SetUp();
        g_script.clear();
        g_nResolveCalls = 0;
    }
    // The environment, the log switch and the module directory belong to the process, not to the
    // fixture, so they are put back here for the tests that follow.
    void TearDown() override
    {
        CEventBaseTest::TearDown();
        TestSetEnv("KESTRUM_DEBUG_MARKER", nullptr);
        TestSetEnv("KESTRUM_LOG_FILE", nullptr);
        TestSetEnv("KESTRUM_RESOLV_CONF", nullptr);
        ResetDebugLogSwitchForTest();
        SetModuleDirectoryForTest("");
    }
    std::string Log() const { return CTestDir::Read(m_dir.File("client.log")); }

    // Waits (bounded) until the socket has a datagram, then runs the loop once.
    void DeliverOne(const CClientReliableUDPSocket& sock)
    {
        ASSERT_TRUE(WaitReadable(sock.GetFd(), 2000)) << "no datagram reached the socket";
        event_base_loop(m_pBase, EVLOOP_NONBLOCK);
        EXPECT_FALSE(WaitReadable(sock.GetFd(), 0)) << "the datagram was not taken off the socket";
    }

    static unsigned short LocalPort(const CClientReliableUDPSocket& sock)
    {
        return LocalPortOf(sock.GetFd());
    }

    // The length is 10 because a heartbeat is the bare header without a body; the send calls are
    // expected to return this number.
    static std::unique_ptr<CKwTxMessage> Heartbeat()
    {
        std::unique_ptr<CKwTxMessage> msg(new CKwTxMessage(MSG_Heartbeat, 0, 0, NextSeq(), 0, nullptr));
        msg->SetSendLen(10);
        return msg;
    }

    CTestDir m_dir;
    RecordingSink m_sink;
};

TEST_F(ClientReliableUDPSocketTest, RotatesThroughTheResolvedAddresses)
{
    const std::string a = "192.0.2.1", b = "192.0.2.2", c = "192.0.2.3";
    // In the second case a comes twice: after a list of one the turn is back at the first entry,
    // and the longer list starts there. In the third case the empty answers leave the earlier list
    // in use, so the rotation goes on over a and b.
    struct Case
    {
        const char* what;
        std::vector<Addrs> script;
        Addrs expected; // the choice at construction, then one per update
    } cases[] = {
        {"a, b, c on every call", {{a, b, c}}, {a, b, c, a, b, c}},
        {"a alone, later a and b", {{a}, {a, b}}, {a, a, b, a, b}},
        {"a and b once, then nothing", {{a, b}, {}}, {a, b, a, b, a}},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        g_script = k.script;
        g_nResolveCalls = 0;
        CClientReliableUDPSocket sock(m_pBase, &m_sink, "cache.kestrum.test", 915, &ScriptedResolve);
        Addrs chosen = {Dotted(sock.GetServerAddr())};
        // Starts at 1 because the constructor has already made the first choice.
        for (size_t i = 1; i < k.expected.size(); ++i)
        {
            EXPECT_TRUE(sock.UpdateServerAddress());
            chosen.push_back(Dotted(sock.GetServerAddr()));
        }
        EXPECT_EQ(k.expected, chosen);
        // Each choice costs one resolver call, the constructor's included, even while the answers
        // are empty.
        EXPECT_EQ(k.expected.size(), g_nResolveCalls);
        EXPECT_EQ(915, ntohs(sock.GetServerAddr().wPort));
    }
    EXPECT_NE(std::string::npos, Log().find(": Now set server address to: 192.0.2.3\n"));
    EXPECT_EQ(std::string::npos, Log().find("Wrong server address given!"));
}

TEST_F(ClientReliableUDPSocketTest, DottedHostIsUsedWithoutResolution)
{
    // The scripted address differs from the host, so a resolved answer would show up in the
    // comparison below.
    g_script = {{"192.0.2.99"}};
    CClientReliableUDPSocket sock(m_pBase, &m_sink, "192.0.2.10", 915, &ScriptedResolve);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(sock.UpdateServerAddress());
        EXPECT_EQ("192.0.2.10", Dotted(sock.GetServerAddr()));
        EXPECT_EQ(915, ntohs(sock.GetServerAddr().wPort));
    }
    EXPECT_EQ(0u, g_nResolveCalls);
    // One line from the constructor and one from each of the three updates, though the address
    // stays the same.
    EXPECT_EQ(4u, CountOf(Log(), ": Now set server address to: 192.0.2.10\n"));
}

TEST_F(ClientReliableUDPSocketTest, PortZeroNeverChoosesAnAddress)
{
    g_script = {{"192.0.2.1"}};
    // One dotted host and one name, so both ways to an address are tried with port 0.
    for (const char* host : {"192.0.2.10", "cache.kestrum.test"})
    {
        SCOPED_TRACE(host);
        CClientReliableUDPSocket sock(m_pBase, &m_sink, host, 0, &ScriptedResolve);
        EXPECT_FALSE(sock.UpdateServerAddress());
        EXPECT_EQ(0u, sock.GetServerAddr().nAddr);
        EXPECT_EQ(0, sock.GetServerAddr().wPort);
    }
    // Two sockets are each built and updated once, yet the line is expected once per socket, not
    // once per attempt.
    EXPECT_EQ(2u, CountOf(Log(), ": Wrong server address given!\n"));
    EXPECT_EQ(std::string::npos, Log().find("Now set server address"));
}

TEST_F(ClientReliableUDPSocketTest, NameThatNeverResolvesSendsNothingAndAcceptsNothing)
{
    // The last script entry repeats, so every call answers with no address.
    g_script = {{}};
    CPlainPeer peer;
    CClientReliableUDPSocket sock(m_pBase, &m_sink, "never.kestrum.test", peer.Port(), &ScriptedResolve);
    EXPECT_NE(std::string::npos, Log().find(": Wrong server address given!\n"));
    EXPECT_FALSE(sock.UpdateServerAddress());
    // Both sends fail without a server, but only the reliable message is kept, which is why the
    // pending count is 1 and not 2.
    EXPECT_EQ(-1, sock.SendUnreliable(Heartbeat()));
    EXPECT_EQ(-1, sock.SendReliable(Heartbeat()));
    EXPECT_EQ(1u, sock.GetPendingCount()); // a failed first transmission stays pending

    // A heartbeat with the acknowledgement bit and sequence number 0x1234. It comes from the very
    // port the socket was given, so only the missing server address can tell it apart.
    peer.SendTo(LocalPort(sock), {0xAF, 0x10, 0, 0, 0, 0, 0, 0, 0x12, 0x34});
    DeliverOne(sock);
    EXPECT_TRUE(m_sink.m_vecTypes.empty());
    EXPECT_TRUE(peer.Receive(200).empty()) << "nothing may be acknowledged";
}

TEST_F(ClientReliableUDPSocketTest, ResolvedTextThatIsNoAddressKeepsTheServer)
{
    // The constructor takes the first entry and the first update fails on the second. The third
    // entry then serves two updates: its first address is accepted, its second fails because 256
    // does not fit in a byte. After each failure the address chosen before must still stand.
    g_script = {{"192.0.2.1"}, {"not-an-address"}, {"192.0.2.1", "192.0.2.256"}};
    CClientReliableUDPSocket sock(m_pBase, &m_sink, "cache.kestrum.test", 915, &ScriptedResolve);
    EXPECT_EQ("192.0.2.1", Dotted(sock.GetServerAddr()));
    EXPECT_FALSE(sock.UpdateServerAddress());
    EXPECT_EQ("192.0.2.1", Dotted(sock.GetServerAddr()));
    EXPECT_TRUE(sock.UpdateServerAddress());
    EXPECT_FALSE(sock.UpdateServerAddress()); // 192.0.2.256 is its turn
    EXPECT_EQ("192.0.2.1", Dotted(sock.GetServerAddr()));
}

TEST_F(ClientReliableUDPSocketTest, KeepsTheClientId)
{
    // Without a port argument the socket uses 915, as checked below.
    CClientReliableUDPSocket sock(m_pBase, &m_sink, "192.0.2.10");
    EXPECT_EQ(0u, sock.GetClientId());
    EXPECT_EQ(915, ntohs(sock.GetServerAddr().wPort));
    sock.SetClientId(0xDEADBEEF);
    EXPECT_EQ(0xDEADBEEFu, sock.GetClientId());
}

TEST_F(ClientReliableUDPSocketTest, TalksOnlyWithTheServersAddressAndPort)
{
    CPlainPeer server;
    CPlainPeer stranger; // same address, other port
    CClientReliableUDPSocket sock(m_pBase, &m_sink, "127.0.0.1", server.Port());
    const unsigned short local = LocalPort(sock);
    ASSERT_NE(0, local);

    EXPECT_EQ(10, sock.SendUnreliable(Heartbeat()));
    std::vector<unsigned char> got = server.Receive(2000);
    ASSERT_EQ(10u, got.size());
    EXPECT_EQ(0xAF, got[0]);
    EXPECT_EQ(0x00, got[1]); // heartbeat, no acknowledgement asked
    // The same kind of message as before; sending it reliably is what sets the 0x10 bit.
    EXPECT_EQ(10, sock.SendReliable(Heartbeat()));
    got = server.Receive(2000);
    ASSERT_EQ(10u, got.size());
    EXPECT_EQ(0x10, got[1]);

    // A heartbeat asking for an acknowledgement, from the wrong port: dropped.
    const std::vector<unsigned char> heartbeat = {0xAF, 0x10, 0, 0, 0, 7, 0, 1, 0x12, 0x34};
    stranger.SendTo(local, heartbeat);
    DeliverOne(sock);
    EXPECT_TRUE(m_sink.m_vecTypes.empty());
    EXPECT_TRUE(stranger.Receive(200).empty()) << "a stranger's message must not be acknowledged";

    // The same bytes from the server: acknowledged and delivered.
    server.SendTo(local, heartbeat);
    DeliverOne(sock);
    // Exactly one entry, so the stranger's copy was not delivered late either.
    EXPECT_EQ(std::vector<int>{MSG_Heartbeat}, m_sink.m_vecTypes);
    std::vector<unsigned char> ack = server.Receive(2000);
    // Only the sequence number is echoed. The client id 7 and server id 1 of the heartbeat come
    // back as zeros.
    EXPECT_EQ((std::vector<unsigned char>{0xAF, 0x01, 0, 0, 0, 0, 0, 0, 0x12, 0x34}), ack);
}

TEST_F(ClientReliableUDPSocketTest, ResolvesThroughTheConfiguredNameServer)
{
    // The real resolution with the log off: DNS answers two addresses, the
    // socket rotates over them and the list lands in host.ini.
    if (!TestResolverAsksServersOnAnyPort())
        GTEST_SKIP() << kResolverPortReason;
    // All of this setup must come before the socket is built, because the constructor already
    // resolves the name.
    TestSetEnv("KESTRUM_DEBUG_MARKER", m_dir.File("no-marker").c_str());
    ResetDebugLogSwitchForTest();
    using R = ScriptedDnsRecord;
    CScriptedDnsServer dns({R::A(R::Answer, "127.0.0.2"), R::A(R::Answer, "127.0.0.3")});
    CTestDir::Write(m_dir.File("resolv.conf"), "nameserver " + dns.Server() + "\n");
    TestSetEnv("KESTRUM_RESOLV_CONF", m_dir.File("resolv.conf").c_str());
    SetModuleDirectoryForTest(m_dir.Path());

    CClientReliableUDPSocket sock(m_pBase, &m_sink, "cache.kestrum.test", 915);
    EXPECT_EQ("127.0.0.2", Dotted(sock.GetServerAddr()));
    EXPECT_TRUE(sock.UpdateServerAddress());
    EXPECT_EQ("127.0.0.3", Dotted(sock.GetServerAddr()));
    // The third choice wraps round to the first of the two addresses.
    EXPECT_TRUE(sock.UpdateServerAddress());
    EXPECT_EQ("127.0.0.2", Dotted(sock.GetServerAddr()));
    // After three choices the file still holds a single line for the host, with the addresses in
    // the order of the DNS answer and a semicolon after each.
    EXPECT_EQ("[DNSNames]\ncache.kestrum.test=127.0.0.2;127.0.0.3;\n",
              CTestDir::Read(m_dir.File("host.ini")));
}

} // namespace
