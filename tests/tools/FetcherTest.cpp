// The fetcher against origins that misbehave: one that trickles its reply
// holds a slot only until the fetch's deadline, and a reply whose head or body
// is too large fails at once; neither replaces what was fetched before. The
// origin is written here with plain sockets, one thread per connection; the
// fetcher runs on the test's event loop, and its clock (the nowMs given to
// Update) is the test's, so the 15 s deadline passes without waiting for it.
#include "Fetcher.h"

#include "ResponseStore.h"
#include "ServerLog.h"
#include "common/EventBaseTest.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

// An origin on 127.0.0.1 that answers by the first part of the path:
//   /drip-head/...  a status line, then a header line every 20 ms, never ending
//   /drip-body/...  a head with Content-Length 1000, then a byte every 20 ms
//   /big-head/...   a 200 with 70,000 bytes of header lines and the body "ok"
//   /big-body/...   a 200 with a 60,000-byte body, ended by closing
//   /big-chunked/.. a 200 with a chunked body of 60,000 bytes
//   /big-length/... a 200 with a Content-Length of 60,000 and that body
//   anything else   a 200 with the body "fine"
// Each connection's thread ends when the fetcher closes its end.
class CTrickleOrigin
{
public:
    CTrickleOrigin()
    {
        m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_nFd, 32);
        socklen_t len = sizeof addr;
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        m_acceptThread = std::thread([this]() { Accept(); });
    }
    ~CTrickleOrigin()
    {
        m_bStop = true;
        m_acceptThread.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_vecThreads);
        }
        for (std::thread& t : threads)
            t.join();
        close(m_nFd);
    }

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_nPort) + path;
    }
    // Connections whose other end the fetcher has not closed yet.
    int Open() const { return m_nOpen; }
    // How many requests came for path.
    int Requests(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mapRequests[path];
    }

private:
    void Accept()
    {
        while (!m_bStop)
        {
            pollfd pfd{m_nFd, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0)
                continue;
            const int conn = accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            ++m_nOpen;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecThreads.emplace_back([this, conn]() { Serve(conn); });
        }
    }

    // Waits up to ms for the fetcher to close its end; true when it did.
    static bool ClosedWithin(int conn, int ms)
    {
        pollfd pfd{conn, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0)
            return false;
        char byte;
        return recv(conn, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    static bool Send(int conn, const std::string& bytes)
    {
        return send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    void Serve(int conn)
    {
        std::string request;
        char chunk[4096];
        while (request.find("\r\n\r\n") == std::string::npos && !m_bStop)
        {
            pollfd pfd{conn, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0)
                continue;
            const ssize_t n = recv(conn, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        const std::size_t start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_mapRequests[path];
        }
        const std::string kind = path.substr(0, path.find('/', 1) + 1);
        const std::string ok = "HTTP/1.1 200 OK\r\n";
        if (kind == "/drip-head/" || kind == "/drip-body/")
        {
            Send(conn, kind == "/drip-head/" ? ok : ok + "Content-Length: 1000\r\n\r\n");
            while (!m_bStop && !ClosedWithin(conn, 20) &&
                   Send(conn, kind == "/drip-head/" ? std::string("X-Drip: 1\r\n") : std::string("a")))
            {
            }
        }
        else
        {
            std::string reply;
            if (kind == "/big-head/")
            {
                reply = ok;
                for (int i = 0; i < 1000; ++i)
                    reply += "X-Pad-" + std::to_string(i) + ": " + std::string(60, 'p') + "\r\n";
                reply += "Content-Length: 2\r\n\r\nok";
            }
            else if (kind == "/big-body/")
                reply = ok + "Connection: close\r\n\r\n" + std::string(60000, 'b');
            else if (kind == "/big-chunked/")
            {
                reply = ok + "Transfer-Encoding: chunked\r\n\r\n";
                for (int i = 0; i < 6; ++i)
                    reply += "2710\r\n" + std::string(10000, 'c') + "\r\n";
                reply += "0\r\n\r\n";
            }
            else if (kind == "/big-length/")
                reply = ok + "Content-Length: 60000\r\n\r\n" + std::string(60000, 'l');
            else
                reply = ok + "Content-Length: 4\r\nConnection: close\r\n\r\nfine";
            Send(conn, reply);
            if (kind == "/big-body/")
                shutdown(conn, SHUT_WR);
            while (!m_bStop && !ClosedWithin(conn, 20))
            {
            }
        }
        close(conn);
        --m_nOpen;
    }

    int m_nFd = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nOpen{0};
    std::mutex m_mutex;
    std::map<std::string, int> m_mapRequests;
    std::vector<std::thread> m_vecThreads;
    std::thread m_acceptThread;
};

class FetcherTest : public CEventBaseTest
{
protected:
    void SetUp() override
    {
        CEventBaseTest::SetUp();
        SetLogWriter([this](const char* p, std::size_t n) { m_strLog.append(p, n); });
        m_pFetcher = std::make_unique<CFetcher>(m_pBase, &m_store, kRefreshSec, kMaxBody,
                                                [](const CResponseChanges&) {});
    }
    void TearDown() override
    {
        m_pFetcher.reset();
        SetLogWriter(nullptr);
        CEventBaseTest::TearDown();
    }

    // Runs the loop until done() holds; false when 5 s of real time pass first.
    template <typename F> bool RunUntil(F done)
    {
        for (int i = 0; i < 500; ++i)
        {
            if (done())
                return true;
            const timeval tick{0, 10000};
            event_base_loopexit(m_pBase, &tick);
            event_base_dispatch(m_pBase);
        }
        return done();
    }
    void RunFor(int ms)
    {
        const timeval tv{0, ms * 1000};
        event_base_loopexit(m_pBase, &tv);
        event_base_dispatch(m_pBase);
    }
    // The lines logged since the last call.
    std::string TakeLog()
    {
        ServerLogFlush();
        std::string log;
        log.swap(m_strLog);
        return log;
    }
    std::string Stored(const std::string& url) const
    {
        // Cut, so that a failure does not print a whole large body.
        const CStoredResponse* pFound = m_store.Find(url);
        if (pFound == nullptr)
            return "(none)";
        const std::string& text = pFound->m_strText;
        return text.size() <= 40 ? text
                                 : text.substr(0, 40) + "... (" + std::to_string(text.size()) + " bytes)";
    }

    static constexpr uint32_t kRefreshSec = 300;
    static constexpr std::size_t kMaxBody = 48000;
    CTrickleOrigin m_origin;
    CResponseStore m_store;
    std::unique_ptr<CFetcher> m_pFetcher;
    std::string m_strLog;
};

} // namespace

// Eight URLs whose origin never finishes its reply take every slot; at their
// deadline they end, their connections close, and the ninth URL is fetched.
TEST_F(FetcherTest, DeadlineEndsTricklingFetchesAndFreesTheirSlots)
{
    std::set<std::string> listed;
    for (int i = 0; i < 4; ++i)
    {
        listed.insert(m_origin.Url("/drip-head/" + std::to_string(i)));
        listed.insert(m_origin.Url("/drip-body/" + std::to_string(i)));
    }
    const std::string good = m_origin.Url("/good"); // listed after them
    listed.insert(good);
    ASSERT_EQ(CFetcher::kMaxConcurrent + 1, listed.size());

    const int64_t start = 1000;
    m_pFetcher->Update(listed, start);
    ASSERT_TRUE(RunUntil([&] { return m_origin.Open() == 8; })) << m_origin.Open();
    EXPECT_EQ(8u, m_pFetcher->InFlight());

    // Just before the deadline all eight still trickle and hold their slots.
    m_pFetcher->Update(listed, start + CFetcher::kDeadlineMs - 1);
    RunFor(200); // for a wrong close to show
    EXPECT_EQ(8, m_origin.Open());
    EXPECT_EQ(0, m_origin.Requests("/good"));

    m_pFetcher->Update(listed, start + CFetcher::kDeadlineMs);
    EXPECT_TRUE(RunUntil([&] { return Stored(good) == "fine"; })) << Stored(good);
    EXPECT_TRUE(RunUntil([&] { return m_origin.Open() == 0; }))
        << "connections left open: " << m_origin.Open();
    EXPECT_EQ(0u, m_pFetcher->InFlight());
    const std::string log = TakeLog();
    for (const std::string& url : listed)
    {
        if (url == good)
            continue;
        EXPECT_EQ("(none)", Stored(url)) << url;
        EXPECT_NE(
            std::string::npos,
            log.find("fetch: \"" + url + "\" took longer than 15 s; ended, keeping what was fetched before"))
            << log;
    }

    // An ended fetch is tried again at its refresh, not at once.
    m_pFetcher->Update(listed, start + CFetcher::kDeadlineMs + 1000);
    EXPECT_EQ(0u, m_pFetcher->InFlight());
    m_pFetcher->Update(listed, start + kRefreshSec * 1000);
    EXPECT_EQ(8u, m_pFetcher->InFlight());
}

// A reply over a limit fails as soon as it is read, long before any deadline,
// and the response fetched before stays.
TEST_F(FetcherTest, OversizedRepliesFailAtOnceAndKeepWhatWasFetched)
{
    const struct
    {
        const char* m_szPath;
        const char* m_szWhy; // as logged
    } cases[] = {
        // a head over the limit, with a small valid body after it
        {"/big-head/1", "an invalid head, or one over the limit"},
        {"/big-body/1", "a body over the limit"},    // without a length, read to the close
        {"/big-chunked/1", "a body over the limit"}, // chunked
        {"/big-length/1", "a body over the limit"},  // with its length
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szPath);
        const std::string url = m_origin.Url(c.m_szPath);
        m_store.SetFetched(url, "before");
        m_pFetcher->Update({url}, 1000);
        ASSERT_EQ(1u, m_pFetcher->InFlight());
        EXPECT_TRUE(RunUntil([&] { return m_pFetcher->InFlight() == 0; })) << "still fetching";
        EXPECT_EQ("before", Stored(url));
        const std::string log = TakeLog();
        EXPECT_NE(std::string::npos, log.find("fetch: \"" + url + "\" failed (" + c.m_szWhy + "; ")) << log;
        EXPECT_TRUE(RunUntil([&] { return m_origin.Open() == 0; })) << "the connection stays open";
        m_pFetcher->Update({}, 1000);
    }
}
