// The local API when accepting fails for want of descriptors: it pauses instead
// of retrying at once (which spun the loop and printed a libevent warning on the
// host's standard error for every attempt), and accepts again once descriptors
// are free. Found by the hostile-client fault test with a low descriptor limit.
#include "common/EventBaseTest.h"
#include "common/LocalApiRawClient.h"
#include "http/HTTPServer.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace localapi_test;

namespace
{

std::vector<std::string> g_vecWarnings;

void CaptureLibeventLog(int, const char* msg)
{
    g_vecWarnings.push_back(msg != nullptr ? msg : "");
}

// Runs the loop, without waiting, for about ms milliseconds; the number of rounds.
unsigned Pump(event_base* base, int ms)
{
    unsigned rounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline)
    {
        event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        ++rounds;
        usleep(1000);
    }
    return rounds;
}

} // namespace

using AcceptPauseTest = CEventBaseTest;

TEST_F(AcceptPauseTest, DescriptorsUsedUpPauseAcceptingAndItResumes)
{
    event_base* base = m_pBase;
    {
        CHTTPServer server(base, "127.0.0.1", 0);
        ASSERT_TRUE(server.IsListening());

        // Connections queued at the listener before the limit is lowered.
        std::vector<int> clients;
        for (int i = 0; i < 30; ++i)
        {
            int fd = ConnectTo("127.0.0.1", server.GetPort());
            ASSERT_GE(fd, 0);
            clients.push_back(fd);
        }
        // Room for a few accepted connections only.
        rlimit saved{};
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
        int probe = dup(0);
        ASSERT_GE(probe, 0);
        close(probe);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(probe + 5);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));

        g_vecWarnings.clear();
        event_set_log_callback(CaptureLibeventLog);
        Pump(base, 300);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
        event_set_log_callback(nullptr);
        for (const std::string& warning : g_vecWarnings)
            EXPECT_EQ(std::string::npos, warning.find("accept")) << warning;

        // Descriptors free again: the queued connections are taken in and served.
        const std::string reply = [&]
        {
            SendAll(clients.back(), Get("/any"));
            return PumpUntilClosed(base, clients.back(), std::chrono::seconds(5));
        }();
        EXPECT_EQ(0u, reply.find("HTTP/1.1 200")) << reply;
        EXPECT_NE(std::string::npos, reply.find("APIResult;01;")) << reply;
        for (int fd : clients)
            close(fd);
        Pump(base, 50);
    }
}
