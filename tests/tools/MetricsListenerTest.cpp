// The /metrics listener against scrapers and clients that misbehave: requests
// too large or not HTTP get a 4xx, a connection is closed at its deadline, no
// more than the cap are open at once, and after each of these the next scraper
// is served. The clients are plain non-blocking sockets with bytes written
// here; the listener runs on the test's event loop, which the test turns
// between steps, and its clock is the test's, so the deadline passes without
// waiting for it.
#include "MetricsListener.h"

#include "common/EventBaseTest.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const char kPage[] = "# TYPE kestrum_test gauge\nkestrum_test 1\n";

class MetricsListenerTest : public CEventBaseTest
{
protected:
    void SetUp() override
    {
        CEventBaseTest::SetUp();
        m_pListener = std::make_unique<CMetricsListener>(
            m_pBase,
            [this]()
            {
                ++m_nPages;
                return m_strPage;
            },
            [this]() { return m_nNowMs; });
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string error;
        ASSERT_TRUE(m_pListener->Open(addr, &error)) << error;
        ASSERT_NE(0, m_pListener->Port());
    }
    void TearDown() override
    {
        for (int fd : m_vecFds)
            close(fd);
        m_pListener.reset();
        CEventBaseTest::TearDown();
    }

    // A connected, non-blocking client socket, closed at the end of the test.
    int Connect()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_pListener->Port());
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << std::strerror(errno);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        m_vecFds.push_back(fd);
        return fd;
    }
    void CloseClient(int fd)
    {
        close(fd);
        m_vecFds.erase(std::find(m_vecFds.begin(), m_vecFds.end(), fd));
    }

    void RunFor(int ms)
    {
        const timeval tv{0, ms * 1000};
        event_base_loopexit(m_pBase, &tv);
        event_base_dispatch(m_pBase);
    }

    // Turns the loop until done() holds; false when 5 s of real time pass first.
    template <typename F> bool RunUntil(F done)
    {
        for (int i = 0; i < 500 && !done(); ++i)
            RunFor(10);
        return done();
    }

    // Sends all of bytes, turning the loop while the socket is full; false
    // when the listener closed the connection first.
    bool Send(int fd, const std::string& bytes)
    {
        std::size_t sent = 0;
        for (int turns = 0; sent < bytes.size() && turns < 2000; ++turns)
        {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (errno == EAGAIN)
                RunFor(1);
            else
                return false;
        }
        return sent == bytes.size();
    }

    // Reads, turning the loop, until the listener ends the connection (or 5 s
    // of real time pass); what came, and whether it ended.
    std::pair<std::string, bool> ReadToEnd(int fd)
    {
        std::string got;
        char chunk[65536];
        for (int turns = 0; turns < 500; ++turns)
        {
            for (;;)
            {
                const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n > 0)
                {
                    got.append(chunk, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0 || errno != EAGAIN)
                    return {got, true};
                break;
            }
            RunFor(10);
        }
        return {got, false};
    }

    // Whether fd has been ended by the listener (no bytes wanted).
    bool Ended(int fd)
    {
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }

    // A scrape on a new connection: the page, as an ordinary scraper gets it.
    void ExpectServed(const char* version = "HTTP/1.1")
    {
        const int fd = Connect();
        ASSERT_TRUE(Send(fd, std::string("GET /metrics ") + version + "\r\nHost: x\r\nAccept: */*\r\n\r\n"));
        const auto reply = ReadToEnd(fd);
        EXPECT_TRUE(reply.second) << "the connection is closed after the reply";
        EXPECT_EQ(std::string(version) + " 200 OK\r\n", reply.first.substr(0, reply.first.find('\n') + 1));
        EXPECT_NE(std::string::npos,
                  reply.first.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
        EXPECT_NE(std::string::npos,
                  reply.first.find("\r\nContent-Length: " + std::to_string(sizeof kPage - 1) + "\r\n"));
        EXPECT_EQ(std::string("\r\n\r\n") + kPage,
                  reply.first.substr(reply.first.size() - 4 - (sizeof kPage - 1)));
        CloseClient(fd);
    }

    static std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

    std::unique_ptr<CMetricsListener> m_pListener;
    std::string m_strPage = kPage;
    int64_t m_nNowMs = 1000;
    int m_nPages = 0;
    std::vector<int> m_vecFds;
};

} // namespace

TEST_F(MetricsListenerTest, ServesThePageAndAnswersOtherPathsAndMethods)
{
    ExpectServed("HTTP/1.1");
    ExpectServed("HTTP/1.0");
    const struct
    {
        const char* m_szRequest;
        const char* m_szStatus;
    } cases[] = {
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"\r\nGET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK"}, // line feeds alone, a blank line first
        {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szRequest);
        const int fd = Connect();
        ASSERT_TRUE(Send(fd, c.m_szRequest));
        const auto reply = ReadToEnd(fd);
        EXPECT_TRUE(reply.second);
        EXPECT_EQ(c.m_szStatus, StatusLine(reply.first));
        if (std::string(c.m_szRequest).compare(0, 4, "HEAD") == 0)
        {
            EXPECT_EQ(reply.first.size() - 4, reply.first.find("\r\n\r\n")) << "a head, no body";
        }
        CloseClient(fd);
    }
}

// Each request is refused with its 4xx as soon as it shows what it is, the
// listener keeps at most its head limit of it, and the next scraper is served.
TEST_F(MetricsListenerTest, OversizedAndBadRequestsAreRefusedAndTheNextScrapeIsServed)
{
    std::string manyHeaders = "GET /metrics HTTP/1.1\r\n";
    for (int i = 0; i < 200; ++i)
        manyHeaders += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'h') + "\r\n";
    manyHeaders += "\r\n";
    const struct
    {
        const char* m_szName;
        std::string m_strRequest;
        const char* m_szStatus;
    } cases[] = {
        // 8 MB of one header line that never ends
        {"endless header line", "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(8 << 20, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"endless request line", "GET /" + std::string(1 << 20, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"too many headers", manyHeaders, "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a body with its length",
         "GET /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'),
         "HTTP/1.1 413 Content Too Large"},
        {"a chunked body",
         "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 413 Content Too Large"},
        {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"another version", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a header without a name", "GET /metrics HTTP/1.1\r\n: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a folded header line", "GET /metrics HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        const int fd = Connect();
        Send(fd, c.m_strRequest); // the listener may close before the last bytes
        const auto reply = ReadToEnd(fd);
        EXPECT_TRUE(reply.second) << "still open";
        EXPECT_EQ(c.m_szStatus, StatusLine(reply.first));
        CloseClient(fd);
        EXPECT_TRUE(RunUntil([&] { return m_pListener->Connections() == 0; }))
            << "not closed after the client";
        ExpectServed();
    }
    EXPECT_EQ(int(sizeof cases / sizeof cases[0]), m_nPages) << "only the scrapes built the page";
}

// A client that goes on sending after its request (here: while it reads a
// large page slowly) still gets the whole page: the listener reads and drops
// what comes until the client closes, where closing with bytes unread would
// reset the connection and lose the part of the reply still queued.
TEST_F(MetricsListenerTest, ReplyIsWholeWhileTheClientGoesOnSending)
{
    m_strPage.assign(1 << 20, 'p');
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_pListener->Port());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_vecFds.push_back(fd);
    ASSERT_TRUE(Send(fd, "GET /metrics HTTP/1.1\r\n\r\n"));

    const std::string junk(1024, 'j');
    std::string got;
    char chunk[65536];
    bool ended = false;
    for (int turns = 0; turns < 5000 && !ended; ++turns)
    {
        (void)!send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        for (;;)
        {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n > 0)
            {
                got.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            ended = n == 0 || errno != EAGAIN;
            break;
        }
        RunFor(1);
    }
    ASSERT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n"));
    const std::size_t body = got.find("\r\n\r\n") + 4;
    EXPECT_EQ(m_strPage.size(), got.size() - body) << "the page was cut";
}

// A client that sends its request a byte at a time, or nothing, is closed at
// the deadline, not before.
TEST_F(MetricsListenerTest, ConnectionsAreClosedAtTheirDeadline)
{
    const int silent = Connect();
    const int trickling = Connect();
    const std::string request = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
    for (std::size_t i = 0; i < request.size(); i += 10)
    {
        ASSERT_TRUE(Send(trickling, request.substr(i, 10)));
        RunFor(1);
    }
    RunFor(20);
    ASSERT_EQ(2u, m_pListener->Connections());

    m_nNowMs += CMetricsListener::kDeadlineMs - 1;
    m_pListener->CloseOverdue();
    RunFor(20);
    EXPECT_FALSE(Ended(silent));
    EXPECT_FALSE(Ended(trickling));

    m_nNowMs += 1;
    m_pListener->CloseOverdue();
    EXPECT_EQ(0u, m_pListener->Connections());
    RunFor(20);
    EXPECT_TRUE(Ended(silent));
    EXPECT_TRUE(Ended(trickling));
    ExpectServed();
}

// Past the cap, new connections wait in the listen queue; each is taken when
// an open one closes, by its client or at its deadline.
TEST_F(MetricsListenerTest, OpenConnectionsAreCappedAndTheWaitingScraperIsServedNext)
{
    std::vector<int> idle;
    for (std::size_t i = 0; i < CMetricsListener::kMaxConnections; ++i)
        idle.push_back(Connect());
    RunFor(50);
    ASSERT_EQ(CMetricsListener::kMaxConnections, m_pListener->Connections());

    const int scraper = Connect(); // the kernel completes the connection in the queue
    ASSERT_TRUE(Send(scraper, "GET /metrics HTTP/1.1\r\n\r\n"));
    RunFor(50);
    EXPECT_EQ(CMetricsListener::kMaxConnections, m_pListener->Connections());
    char byte;
    EXPECT_EQ(-1, recv(scraper, &byte, 1, MSG_PEEK)) << "answered past the cap";
    EXPECT_EQ(0, m_nPages);

    // One idle client leaves: the scraper takes its place.
    CloseClient(idle.back());
    idle.pop_back();
    const auto reply = ReadToEnd(scraper);
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(reply.first));
    CloseClient(scraper);

    // The cap holds again; at the deadline the idle ones go, and a scraper
    // that waited behind them is served.
    const int filler = Connect();
    const int late = Connect();
    ASSERT_TRUE(Send(late, "GET /metrics HTTP/1.1\r\n\r\n"));
    RunFor(50);
    EXPECT_EQ(CMetricsListener::kMaxConnections, m_pListener->Connections());
    EXPECT_EQ(-1, recv(late, &byte, 1, MSG_PEEK));
    m_nNowMs += CMetricsListener::kDeadlineMs;
    m_pListener->CloseOverdue();
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(ReadToEnd(late).first));
    EXPECT_TRUE(Ended(filler));
}
