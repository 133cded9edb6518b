// The exports compiled into this program with their test seams (the shared
// library has none), so that a test can hold a host thread at a chosen point
// inside RequestURL. The load and unload hooks are called by the test itself,
// as the library's entry point would call them. Each test has its own
// listen-port record and log.
#include "KestrumClient.h"
#include "api/ExportsTestSeams.h"
#include "api/ResponseTablePublisher.h"
#include "api/SharedMemInt.h"
#include "common/KeepAliveHTTPPeer.h"
#include "common/TestDir.h"
#include "common/TestProcess.h"
#include "common/TestSharedMem.h"
#include "common/TestUsers.h"
#include "platform/PlatformLibrary.h"
#include "protocol/URLCache.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <thread>

namespace
{

typedef CKeepAliveHTTPPeer Peer;

const char kRecordName[] = "KestrumClientListenPort";

// Holds the host threads that reach the seam until released.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_bHeld = false;
bool g_bRelease = false;

void HoldAfterExchange()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_bHeld = true;
    g_cv.notify_all();
    g_cv.wait(lock, [] { return g_bRelease; });
}

std::atomic<int> g_nExchanges{0};

void CountExchange()
{
    ++g_nExchanges;
}

// RequestURL answers from the shared response table once its thread has
// asked the local API for the URL: no exchange then, and each change of the
// table reaches the next call. The table's publisher here is the test
// thread, over a store of its own; the local API is a peer that answers
// every request alike.
// Run in a process of its own (below): the exports' state is the process's.
TEST(ExportsSeamsHelper, DISABLED_HitsFromTheTable)
{
    CTestDir dir;
    const std::string prefix = "kestrum-seams-table-" + std::to_string(TestProcessId()) + ".";
    TestSetEnv("KESTRUM_TEST_SHM_PREFIX", prefix.c_str());
    {
        Peer peer([](int, int, const std::string&)
                  { return Peer::Send(Peer::Reply("APIResult;00;from the local API")); });
        CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
        ASSERT_TRUE(record.Write(peer.Port()));
        CURLCache cache(nullptr);
        cache.AddRequest("u", "1");
        cache.SetResponse("u", "from the table");
        CResponseTablePublisher table(&cache, 1 << 20, peer.Port());
        ASSERT_TRUE(table.Publish(false));

        platform::OnLibraryAttach();
        g_pfnTestAfterExchange = CountExchange;
        g_nExchanges = 0;
        EXPECT_STREQ("from the local API", RequestURL("u")) << "the thread's first call";
        EXPECT_STREQ("from the local API", RequestURL("u")) << "its first call that finds the table";
        for (int i = 0; i < 100; ++i)
            ASSERT_STREQ("from the table", RequestURL("u")) << "call " << i;
        EXPECT_EQ(2, g_nExchanges.load());

        cache.SetResponse("u", "pushed");
        EXPECT_STREQ("pushed", RequestURL("u"));
        EXPECT_STREQ("from the local API", RequestURL("not in the table"));
        EXPECT_EQ(3, g_nExchanges.load());

        // Another thread counts its own exchanges with the local API.
        std::thread other(
            []
            {
                RequestURL("u");
                RequestURL("u");
                EXPECT_STREQ("pushed", RequestURL("u"));
            });
        other.join();
        EXPECT_EQ(5, g_nExchanges.load());

        // A child forked without exec is another client id: its first call of
        // the URL is an exchange, whatever its parent's thread noted.
        if (TestSystemForks())
        {
            const int before = g_nExchanges.load();
            EXPECT_EQ(0, TestInForkedChild(
                             [before]
                             {
                                 RequestURL("u");
                                 return g_nExchanges.load() == before + 1 ? 0 : 1;
                             }))
                << "a forked child answered from its parent's notes";
        }

        // A withdrawn table answers nothing.
        table.Withdraw();
        EXPECT_STREQ("from the local API", RequestURL("u"));
        EXPECT_EQ(6, g_nExchanges.load());
        g_pfnTestAfterExchange = nullptr;
        platform::OnLibraryDetach(false);
    }
    TestRemoveSharedMemory(CSharedMemInt::GlobalName(kRecordName));
    TestRemoveSharedMemory(CSharedMemInt::LocalName(kRecordName));
    TestRemoveSharedMemory(CSharedMemInt::GlobalName(kResponseTableName));
    TestRemoveSharedMemory(CSharedMemInt::LocalName(kResponseTableName));
    TestSetEnv("KESTRUM_TEST_SHM_PREFIX", nullptr);
}

TEST(ExportsSeamsTest, HitsFromTheTableNeedNoExchange)
{
    CTestChild child;
    ASSERT_TRUE(child.Start("ExportsSeamsHelper.DISABLED_HitsFromTheTable"));
    ASSERT_TRUE(child.Wait(60000));
    EXPECT_EQ(0, child.ExitCode()) << child.Output();
    EXPECT_NE(std::string::npos, child.Output().find("[       OK ]")) << child.Output();
}

// The library is unloaded while a host thread is inside RequestURL, past its
// exchange (its record no longer locked) but not yet done with its record:
// the record is not freed under it, and the call ends with its answer.
TEST(ExportsSeamsTest, UnloadWhileACallIsJustPastItsExchangeLeavesItsRecord)
{
    CTestDir dir;
    const std::string prefix = "kestrum-seams-" + std::to_string(TestProcessId()) + ".";
    TestSetEnv("KESTRUM_TEST_SHM_PREFIX", prefix.c_str());
    CTestDir::Write(dir.File("marker"), "");
    TestSetEnv("KESTRUM_DEBUG_MARKER", dir.File("marker").c_str());
    TestSetEnv("KESTRUM_LOG_FILE", dir.File("client.log").c_str());
    {
        Peer peer([](int, int, const std::string&)
                  { return Peer::Send(Peer::Reply("APIResult;00;answer")); });
        CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kRecordName, false);
        ASSERT_TRUE(record.Write(peer.Port()));

        platform::OnLibraryAttach();
        g_pfnTestAfterExchange = HoldAfterExchange;
        std::string result = "stale";
        std::thread caller([&] { result = RequestURL("held"); });
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            g_cv.wait(lock, [] { return g_bHeld; });
        }
        platform::OnLibraryDetach(false);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_bRelease = true;
            g_cv.notify_all();
        }
        caller.join();
        g_pfnTestAfterExchange = nullptr;

        EXPECT_EQ("answer", result);
        // The caller's record outlives the unload (its thread never comes
        // back for it once the library has gone): one text still alive.
        const std::string log = CTestDir::Read(dir.File("client.log"));
        EXPECT_NE(std::string::npos, log.find("\n\nDLL_PROCESS_DETACH   1\n\n")) << log;
        // A call made after the unload answers empty at once.
        EXPECT_STREQ("", RequestURL("after"));
        EXPECT_EQ(1u, peer.Targets().size());
    }
    TestRemoveSharedMemory(CSharedMemInt::GlobalName(kRecordName));
    TestRemoveSharedMemory(CSharedMemInt::LocalName(kRecordName));
    TestSetEnv("KESTRUM_TEST_SHM_PREFIX", nullptr);
    TestSetEnv("KESTRUM_DEBUG_MARKER", nullptr);
    TestSetEnv("KESTRUM_LOG_FILE", nullptr);
}

} // namespace
