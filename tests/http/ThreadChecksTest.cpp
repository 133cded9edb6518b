// The thread rule of the client thread's objects, checked: each object made on
// one thread aborts with "<class> used on thread X, made on thread Y" when
// another thread (a host thread, a loop run elsewhere) calls in. Every case
// runs in a death-test child, which makes the object and the second thread.
#include "events/EasyTimerHolder.h"
#include "events/SignalHandler.h"
#include "events/TimerEvent.h"
#include "events/UDPEvent.h"
#include "http/HTTPServer.h"
#include "http/UserInteractSvr.h"
#include "platform/PlatformSocket.h"
#include "protocol/KestrumClientMsgHandler.h"
#include "protocol/MessageHandler.h"
#include "protocol/URLCache.h"
#include "transport/ClientReliableUDPSocket.h"
#include "transport/ReliableUDPSocket.h"

#include <csignal>
#include <cstdlib>
#include <event2/event.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace
{

// Whether OnAnotherThread runs its call where the object was made instead:
// the same statements, which must then pass.
bool g_bOnTheMakingThread = false;

// Runs call on a thread of its own and waits for it: the host thread that
// reaches into an object of another thread.
void OnAnotherThread(const std::function<void()>& call)
{
    if (g_bOnTheMakingThread)
    {
        call();
        return;
    }
    std::thread other(call);
    other.join();
}

// A UDP event of the plain class, destroyed through its own type.
class CPlainUDPEvent final : public CUDPEvent
{
public:
    using CUDPEvent::CUDPEvent;
};

// A base for the child, with the socket library started (signal events need
// a socket pair, and Windows hands out sockets only after that).
event_base* NewBaseWithSockets()
{
    platform::StartSocketLibrary();
    return event_base_new();
}

// What one case does in the child: makes an object on base on this thread,
// then uses it from another.
struct SCrossThreadCase
{
    const char* szName;
    const char* szClass; // as the message names it
    std::function<void(event_base*)> run;
};

void PrintTo(const SCrossThreadCase& c, std::ostream* os)
{
    *os << c.szName;
}

class ThreadChecksTest : public ::testing::TestWithParam<SCrossThreadCase>
{
protected:
    void SetUp() override
    {
#ifndef KESTRUM_THREAD_CHECKS
        GTEST_SKIP() << "built without KESTRUM_THREAD_CHECKS";
#endif
    }
};

TEST_P(ThreadChecksTest, ACallFromAnotherThreadAbortsNamingBothThreads)
{
    const SCrossThreadCase& c = GetParam();
    const std::string expected = std::string(c.szClass) + " used on thread .*, made on thread ";
    EXPECT_DEATH(
        {
            event_base* base = NewBaseWithSockets();
            c.run(base);
        },
        expected);
}

TEST_P(ThreadChecksTest, TheSameCallsOnTheMakingThreadPass)
{
    const SCrossThreadCase& c = GetParam();
    EXPECT_EXIT(
        {
            g_bOnTheMakingThread = true;
            event_base* base = NewBaseWithSockets();
            c.run(base);
            event_base_free(base); // the exit's leak check sees everything freed
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ThreadChecksTest,
    ::testing::Values(SCrossThreadCase{"URLCache", "CURLCache",
                                       [](event_base* base)
                                       {
                                           CURLCache cache(base);
                                           OnAnotherThread([&] { cache.AddRequest("http://a/", "1"); });
                                       }},
                      SCrossThreadCase{"EasyTimerHolder", "CEasyTimerHolder",
                                       [](event_base* base)
                                       {
                                           CEasyTimerHolder holder(base);
                                           OnAnotherThread([&]
                                                           { holder.AddTimer(1, nullptr, nullptr, false); });
                                       }},
                      SCrossThreadCase{"MessageHandler", "CMessageHandler",
                                       [](event_base* base)
                                       {
                                           CMessageHandler handler(base);
                                           OnAnotherThread([&] { handler.OnReceive(nullptr); });
                                       }},
                      SCrossThreadCase{"SubscriptionHandlerStart", "CMessageHandler",
                                       [](event_base* base)
                                       {
                                           CKestrumClientMsgHandler handler(base);
                                           OnAnotherThread([&] { handler.Start(); });
                                       }},
                      SCrossThreadCase{"SubscriptionHandlerStatus", "CMessageHandler",
                                       [](event_base* base)
                                       {
                                           CKestrumClientMsgHandler handler(base);
                                           OnAnotherThread([&] { handler.GetLinkState(); });
                                       }},
                      SCrossThreadCase{"HTTPServer", "CHTTPServer",
                                       [](event_base*)
                                       {
                                           CHTTPServer server(nullptr, "127.0.0.1", 0);
                                           OnAnotherThread([&] { server.OnRequest(nullptr); });
                                       }},
                      SCrossThreadCase{"LocalAPIServer", "CUserInteractSvr",
                                       [](event_base*)
                                       {
                                           CURLCache cache(nullptr);
                                           CUserInteractSvr server(nullptr, 0, &cache);
                                           OnAnotherThread([&] { server.SetStatusSource(nullptr); });
                                       }},
                      SCrossThreadCase{"ReliableUDPSocket", "CReliableUDPSocket",
                                       [](event_base* base)
                                       {
                                           CReliableUDPSocket socket(base, nullptr, 0);
                                           OnAnotherThread([&] { socket.ForgetReceived(); });
                                       }},
                      SCrossThreadCase{"ClientSocket", "CReliableUDPSocket",
                                       [](event_base* base)
                                       {
                                           CClientReliableUDPSocket socket(base, nullptr, "127.0.0.1");
                                           OnAnotherThread([&] { socket.UpdateServerAddress(); });
                                       }},
                      // The loop of the base run on another thread than the one that made the
                      // event: the first firing stops it.
                      SCrossThreadCase{"TimerEventLoopRunElsewhere", "CTimerEvent",
                                       [](event_base* base)
                                       {
                                           const timeval now = {0, 0};
                                           CTimerEvent timer(base, &now, nullptr, nullptr, false);
                                           OnAnotherThread([&] { event_base_loop(base, EVLOOP_ONCE); });
                                       }},
                      SCrossThreadCase{"SignalHandlerDestroyedElsewhere", "CSignalHandler",
                                       [](event_base* base)
                                       {
                                           std::unique_ptr<CSignalHandler> handler(
                                               new CSignalHandler(base, SIGINT));
                                           OnAnotherThread([&] { handler.reset(); });
                                       }},
                      SCrossThreadCase{"UDPEventDestroyedElsewhere", "CUDPEvent",
                                       [](event_base* base)
                                       {
                                           std::unique_ptr<CPlainUDPEvent> event(new CPlainUDPEvent(base, 0));
                                           OnAnotherThread([&] { event.reset(); });
                                       }}),
    [](const ::testing::TestParamInfo<SCrossThreadCase>& info) { return std::string(info.param.szName); });

} // namespace
