// The kept connection against a keep-alive peer written with plain sockets:
// reuse, every way the server can drop or spoil a kept connection, the
// time-out and the connection retries.
#include "http/KeptHTTPConnection.h"

#include "common/KeepAliveHTTPPeer.h"
#include "common/OpenDescriptors.h"
#include "common/TestDir.h"
#include "common/TestSocket.h"
#include "common/TestThreads.h"
#include "platform/PlatformStream.h"
#include "platform/PlatformThread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

typedef CKeepAliveHTTPPeer Peer;

std::string URL(const Peer& peer, const std::string& target)
{
    return "http://127.0.0.1:" + std::to_string(peer.Port()) + target;
}

// Every request answered with its own target, so that a reply can be told
// from one meant for another request.
Peer::Action Echo(int, int, const std::string& target)
{
    return Peer::Send(Peer::Reply("for " + target));
}

std::vector<unsigned> g_vecPauses;
void RecordPause(unsigned ms)
{
    g_vecPauses.push_back(ms);
}

// The waits here are platform::SleepMs: 32-bit mingw's std::this_thread::
// sleep_for hands winpthreads a 64-bit time_t it reads as 32-bit, and sleeps
// nothing below a second.
template <typename Predicate> bool Eventually(Predicate done)
{
    for (int i = 0; i < 2000 && !done(); ++i)
        platform::SleepMs(1);
    return done();
}

class KeptHTTPConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir.PointDebugLogHere();
        g_vecPauses.clear();
    }
    void TearDown() override { CTestDir::ForgetDebugLog(); }
    std::string Log() { return CTestDir::Read(m_dir.File("client.log")); }
    std::string Get(CKeptHTTPConnection& connection, const std::string& url)
    {
        std::string result = "stale";
        connection.Get(url, &result);
        return result;
    }

    CTestDir m_dir;
};

TEST_F(KeptHTTPConnectionTest, OneConnectionCarriesEveryRequest)
{
    Peer peer(Echo);
    CKeptHTTPConnection connection;
    for (int i = 0; i < 50; ++i)
    {
        std::string target = "/RequestURL?url=u" + std::to_string(i) + "&clientid=1";
        EXPECT_EQ("for " + target, Get(connection, URL(peer, target)));
    }
    EXPECT_EQ(1, peer.Accepted());
    EXPECT_TRUE(connection.IsOpen());
}

TEST_F(KeptHTTPConnectionTest, ConnectionClosedByTheServerIsReplaced)
{
    Peer peer(Echo);
    CKeptHTTPConnection connection;
    EXPECT_EQ("for /a?q", Get(connection, URL(peer, "/a?q")));
    peer.CloseAll(); // the server's idle time-out
    EXPECT_EQ("for /b?q", Get(connection, URL(peer, "/b?q")));
    EXPECT_EQ(2, peer.Accepted());
    EXPECT_EQ((std::vector<std::string>{"/a?q", "/b?q"}), peer.Targets());
}

// A request that goes out in more than one send would otherwise wait for the server's
// delayed acknowledgement of the first; the replacing connection is made the same way.
TEST_F(KeptHTTPConnectionTest, EveryConnectionSendsWithoutNaglesDelay)
{
    Peer peer(Echo);
    CKeptHTTPConnection connection;
    for (const char* target : {"/a?q", "/b?q"})
    {
        EXPECT_EQ(std::string("for ") + target, Get(connection, URL(peer, target)));
        ASSERT_TRUE(connection.IsOpen());
        EXPECT_TRUE(platform::StreamIsNoDelay(connection.Socket())) << target;
        peer.CloseAll();
    }
    EXPECT_EQ(2, peer.Accepted());
}

TEST_F(KeptHTTPConnectionTest, CloseRacingTheRequestIsAnsweredOnANewConnection)
{
    // The server closes the kept connection just as the second request
    // arrives on it (read, never answered): it is sent once more, on a new
    // connection, and answered there.
    Peer peer(
        [](int connection, int request, const std::string& target)
        {
            if (connection == 0 && request == 1)
                return Peer::CloseWithoutReply();
            return Echo(connection, request, target);
        });
    CKeptHTTPConnection connection;
    EXPECT_EQ("for /a?q", Get(connection, URL(peer, "/a?q")));
    EXPECT_EQ("for /b?q", Get(connection, URL(peer, "/b?q")));
    EXPECT_EQ("for /c?q", Get(connection, URL(peer, "/c?q")));
    EXPECT_EQ(2, peer.Accepted());
    EXPECT_EQ((std::vector<std::string>{"/a?q", "/b?q", "/b?q", "/c?q"}), peer.Targets());
}

TEST_F(KeptHTTPConnectionTest, NewConnectionClosedWithoutReplyIsNotSentAgain)
{
    Peer peer([](int, int, const std::string&) { return Peer::CloseWithoutReply(); });
    CKeptHTTPConnection connection;
    EXPECT_EQ("", Get(connection, URL(peer, "/a?q")));
    EXPECT_EQ(1, peer.Accepted());
    EXPECT_NE(std::string::npos, Log().find("HTTP request failed!\n"));
}

TEST_F(KeptHTTPConnectionTest, ReusedConnectionClosedInsideTheReplyIsNotSentAgain)
{
    // Part of the reply came before the close: the server has taken the
    // request, so it is not sent again (as it is after a close before any
    // byte of a reply), and the call answers empty.
    Peer peer(
        [](int connection, int request, const std::string& target)
        {
            if (connection == 0 && request == 1)
            {
                const std::string reply = Peer::Reply("for " + target);
                Peer::Action half = Peer::Send(reply.substr(0, reply.size() - 4));
                half.close = true;
                return half;
            }
            return Echo(connection, request, target);
        });
    CKeptHTTPConnection connection;
    EXPECT_EQ("for /a?q", Get(connection, URL(peer, "/a?q")));
    EXPECT_EQ("", Get(connection, URL(peer, "/b?q")));
    EXPECT_FALSE(connection.IsOpen());
    EXPECT_EQ(1, peer.Accepted());
    EXPECT_EQ((std::vector<std::string>{"/a?q", "/b?q"}), peer.Targets());
    EXPECT_NE(std::string::npos, Log().find("HTTP reply refused: connection closed inside the reply\n"));
    EXPECT_NE(std::string::npos, Log().find("HTTP request failed!\n"));
}

TEST_F(KeptHTTPConnectionTest, BytesNobodyAskedForAreNeverTakenAsTheNextAnswer)
{
    // A second reply to the first request, in the same write as the first
    // (it comes with the reply) or in a later one (it waits on the kept
    // connection for the next request): it must not answer the next request.
    for (bool later : {false, true})
    {
        Peer peer(
            [later](int connection, int request, const std::string& target)
            {
                if (connection == 0 && request == 0 && !later)
                    return Peer::Send(Peer::Reply("for " + target) + Peer::Reply("stale"));
                return Echo(connection, request, target);
            });
        CKeptHTTPConnection connection;
        EXPECT_EQ("for /a?q", Get(connection, URL(peer, "/a?q")));
        if (later)
        {
            peer.SendToAll(Peer::Reply("stale"));
            ASSERT_TRUE(WaitReadable(static_cast<TestSocketFd>(connection.Socket()), 2000));
        }
        EXPECT_EQ("for /b?q", Get(connection, URL(peer, "/b?q"))) << "later " << later;
        EXPECT_EQ("for /c?q", Get(connection, URL(peer, "/c?q"))) << "later " << later;
        EXPECT_EQ(2, peer.Accepted()) << "later " << later;
    }
}

TEST_F(KeptHTTPConnectionTest, LateReplyAfterATimeOutIsNeverTakenAsTheNextAnswer)
{
    // The first request is answered only after the client gave up on it.
    Peer peer(
        [](int connection, int request, const std::string& target)
        {
            if (connection == 0 && request == 0)
            {
                platform::SleepMs(400);
                return Peer::Send(Peer::Reply("late"));
            }
            return Echo(connection, request, target);
        });
    CHTTPClientSettings settings;
    settings.nTimeoutMs = 250; // the second request waits about 150 ms
    CKeptHTTPConnection connection(settings);
    EXPECT_EQ("", Get(connection, URL(peer, "/a?q")));
    EXPECT_FALSE(connection.IsOpen());
    EXPECT_EQ("for /b?q", Get(connection, URL(peer, "/b?q")));
    EXPECT_EQ(2, peer.Accepted());
}

TEST_F(KeptHTTPConnectionTest, SilentServerTimesOut)
{
    Peer peer([](int, int, const std::string&) { return Peer::Silent(); });
    CHTTPClientSettings settings;
    settings.nTimeoutMs = 200;
    CKeptHTTPConnection connection(settings);
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    EXPECT_EQ("", Get(connection, URL(peer, "/a?q")));
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    EXPECT_GE(ms, 190);
    EXPECT_FALSE(connection.IsOpen());
    EXPECT_TRUE(Eventually([&] { return peer.ClosedByClient() == 1; }));
    EXPECT_EQ(1, peer.Accepted()); // a time-out is not retried
    EXPECT_NE(std::string::npos, Log().find("HTTP request failed!\n"));
}

// A listener whose accept queue is full: a further connect gets no answer
// (its SYN is dropped), as with a server that stopped accepting.
class CFullListener
{
public:
    CFullListener()
    {
        m_nListen = TestListenLoopback(0);
        m_nPort = LocalPortOf(m_nListen);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_nPort);
        for (int i = 0; i < 16 && !m_bFull; ++i)
        {
            TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_STREAM);
            TestStartConnect(fd, addr);
            m_vecClients.push_back(fd);
            m_bFull = !WaitWritable(fd, 200);
        }
    }
    ~CFullListener()
    {
        for (TestSocketFd fd : m_vecClients)
            TestCloseSocket(fd);
        TestCloseSocket(m_nListen);
    }
    bool Full() const { return m_bFull; }
    unsigned short Port() const { return m_nPort; }

private:
    TestSocketFd m_nListen;
    unsigned short m_nPort;
    bool m_bFull = false;
    std::vector<TestSocketFd> m_vecClients;
};

// The descriptor's time-out starts again with every call: signals that keep
// interrupting a wait must not stretch the time-out of the whole wait, neither
// for the reply nor for a connect that gets no answer. (On the real clock:
// the signals are real, and the bound is what is tested.)
TEST_F(KeptHTTPConnectionTest, SignalsDoNotStretchTheTimeOut)
{
    if (!TestThreadsTakeSignals())
        GTEST_SKIP() << "sends POSIX signals to the waiting thread";
    Peer peer([](int, int, const std::string&) { return Peer::Silent(); });
    CFullListener full;
    ASSERT_TRUE(full.Full());
    struct Case
    {
        const char* name;
        std::string url;
    } cases[] = {
        {"reply", URL(peer, "/a?q")},
        {"connect", "http://127.0.0.1:" + std::to_string(full.Port()) + "/a?q"},
    };
    for (const Case& c : cases)
    {
        CHTTPClientSettings settings;
        settings.nTimeoutMs = 300;
        settings.nRetries = 0;
        std::string result = "stale";
        long ms = MsUnderSignals(
            [&]
            {
                CKeptHTTPConnection connection(settings);
                connection.Get(c.url, &result);
            });
        EXPECT_NE(-1, ms) << c.name << ": still waiting after 3 s of signals";
        EXPECT_GE(ms, 290) << c.name;
        EXPECT_LT(ms, 1500) << c.name;
        EXPECT_EQ("", result) << c.name;
    }
    EXPECT_EQ(1, peer.Accepted());
}

TEST_F(KeptHTTPConnectionTest, DefaultSettings)
{
    CHTTPClientSettings settings;
    EXPECT_EQ(30000u, settings.nTimeoutMs);
    EXPECT_EQ(5, settings.nRetries);
    EXPECT_EQ(2000u, settings.nFirstRetryPauseMs);
}

// A port that refuses connections: bound, not listening.
class CRefusingPort
{
public:
    CRefusingPort()
    {
        m_nFd = TestOpenSocket(AF_INET, SOCK_STREAM);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        TestBind(m_nFd, addr);
        m_nPort = LocalPortOf(m_nFd);
    }
    ~CRefusingPort() { Release(); }
    void Release()
    {
        TestCloseSocket(m_nFd);
        m_nFd = -1;
    }
    unsigned short Port() const { return m_nPort; }

private:
    TestSocketFd m_nFd;
    unsigned short m_nPort;
};

TEST_F(KeptHTTPConnectionTest, NothingListeningIsRetriedFiveTimesWithDoublingPauses)
{
    CRefusingPort port;
    CHTTPClientSettings settings;
    settings.pfnPause = RecordPause;
    CKeptHTTPConnection connection(settings);
    std::string result = "stale";
    connection.Get("http://127.0.0.1:" + std::to_string(port.Port()) + "/a?q", &result);
    EXPECT_EQ("", result);
    EXPECT_EQ((std::vector<unsigned>{2000, 4000, 8000, 16000, 32000}), g_vecPauses);
    EXPECT_NE(std::string::npos, Log().find("Got HTTP response from server\n"));
    EXPECT_EQ(std::string::npos, Log().find("HTTP OK"));
}

CRefusingPort* g_pRefusing = nullptr;
std::unique_ptr<Peer> g_pLatePeer;
void StartPeerAtSecondPause(unsigned ms)
{
    g_vecPauses.push_back(ms);
    if (g_vecPauses.size() == 2)
    {
        unsigned short port = g_pRefusing->Port();
        g_pRefusing->Release();
        g_pLatePeer.reset(new Peer(Echo, port));
    }
}

TEST_F(KeptHTTPConnectionTest, RetryReachesAServerThatStartedMeanwhile)
{
    CRefusingPort port;
    g_pRefusing = &port;
    CHTTPClientSettings settings;
    settings.pfnPause = StartPeerAtSecondPause;
    CKeptHTTPConnection connection(settings);
    std::string result;
    connection.Get("http://127.0.0.1:" + std::to_string(port.Port()) + "/a?q", &result);
    ASSERT_TRUE(g_pLatePeer);
    EXPECT_NE(0, g_pLatePeer->Port());
    EXPECT_EQ("for /a?q", result);
    EXPECT_EQ((std::vector<unsigned>{2000, 4000}), g_vecPauses);
    connection.Close();
    g_pLatePeer.reset();
}

TEST_F(KeptHTTPConnectionTest, AnotherPortGetsItsOwnConnection)
{
    Peer a([](int, int, const std::string&) { return Peer::Send(Peer::Reply("a")); });
    Peer b([](int, int, const std::string&) { return Peer::Send(Peer::Reply("b")); });
    CKeptHTTPConnection connection;
    EXPECT_EQ("a", Get(connection, URL(a, "/")));
    EXPECT_EQ("b", Get(connection, URL(b, "/")));
    EXPECT_EQ("a", Get(connection, URL(a, "/")));
    EXPECT_EQ(2, a.Accepted());
    EXPECT_EQ(1, b.Accepted());
    EXPECT_TRUE(Eventually([&] { return a.ClosedByClient() == 1 && b.ClosedByClient() == 1; }));
}

TEST_F(KeptHTTPConnectionTest, ServerRestartedOnTheSamePortIsReached)
{
    std::unique_ptr<Peer> first(
        new Peer([](int, int, const std::string&) { return Peer::Send(Peer::Reply("1")); }));
    unsigned short port = first->Port();
    CKeptHTTPConnection connection;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ("1", Get(connection, url));
    first.reset();
    Peer second([](int, int, const std::string&) { return Peer::Send(Peer::Reply("2")); }, port);
    ASSERT_EQ(port, second.Port());
    EXPECT_EQ("2", Get(connection, url));
    EXPECT_EQ(1, second.Accepted());
}

TEST_F(KeptHTTPConnectionTest, RepliesThatEndTheConnectionAreNotKept)
{
    struct Case
    {
        const char* name;
        std::string reply;
        std::string body;
    } cases[] = {
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", "x"},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", "x"},
        {"malformed", "HTTP/1.1 2 OK\r\n\r\n", ""},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", ""},
    };
    for (const Case& c : cases)
    {
        Peer peer([&](int, int, const std::string&) { return Peer::Send(c.reply); });
        CKeptHTTPConnection connection;
        EXPECT_EQ(c.body, Get(connection, URL(peer, "/"))) << c.name;
        EXPECT_FALSE(connection.IsOpen()) << c.name;
    }
}

TEST_F(KeptHTTPConnectionTest, CancelledWhileWaitingClosesTheConnection)
{
    if (!TestThreadsCanBeCancelled())
        GTEST_SKIP() << "cancels a POSIX thread (Windows threads are never cancelled inside the library)";
    Peer peer([](int, int, const std::string&) { return Peer::Silent(); });
    const int before = OpenDescriptors();
    const std::string url = URL(peer, "/a?q");
    {
        CTestCancellableThread thread(
            [url]
            {
                CKeptHTTPConnection connection;
                std::string result;
                connection.Get(url, &result);
            });
        ASSERT_TRUE(thread.Started());
        ASSERT_TRUE(Eventually([&] { return peer.Targets().size() == 1; }));
        EXPECT_TRUE(thread.CancelAndJoin());
    }
    EXPECT_TRUE(Eventually([&] { return peer.ClosedByClient() == 1; }));
    EXPECT_EQ(0, ConnectionsTo(peer.Port()));
    EXPECT_EQ(before, OpenDescriptors());
}

TEST_F(KeptHTTPConnectionTest, CloseAndDestructionLeaveNoDescriptor)
{
    Peer peer(Echo);
    const int before = OpenDescriptors(true);
    {
        CKeptHTTPConnection connection;
        EXPECT_EQ("for /a?q", Get(connection, URL(peer, "/a?q")));
        EXPECT_EQ(1, ConnectionsTo(peer.Port()));
        connection.Close();
        EXPECT_EQ(0, ConnectionsTo(peer.Port()));
        EXPECT_EQ("for /b?q", Get(connection, URL(peer, "/b?q")));
        EXPECT_EQ(1, ConnectionsTo(peer.Port()));
    }
    EXPECT_EQ(0, ConnectionsTo(peer.Port()));
    // The peer's ends go too, once it has seen the closes.
    EXPECT_TRUE(Eventually([&] { return peer.ClosedByClient() == 2; }));
    EXPECT_EQ(before, OpenDescriptors(true));
}

} // namespace
