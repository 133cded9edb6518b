// Reading a client's status from another process: QueryClientStatus and the
// real kestrum-get --status, against a scripted HTTP server whose port this
// test publishes in a listen-port record of its own. Each reply form gives its
// exit status without waiting for any sign-in.
#include "api/StatusQuery.h"

#include "api/ClientServices.h"
#include "api/SharedMemInt.h"
#include "common/LoopbackTcp.h"
#include "common/ScriptedHTTPServer.h"
#include "common/TestDir.h"
#include "common/TestProcess.h"
#include "common/TestSharedMem.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

const char kOnline[] =
    "{\"ClientId\":66,\"LastListSeconds\":3,\"LastOfflineReason\":\"None\",\"LinkState\":\"Online\","
    "\"LinkStateSeconds\":40,\"NextStepSeconds\":null,\"Now\":1700000075,\"ResolvedAddresses\":"
    "[\"192.0.2.7\",\"192.0.2.8\"],\"ServerId\":7,\"Started\":1700000000,\"Version\":\"1.0.0\"}\n";
const char kFailed[] =
    "{\"LastOfflineReason\":\"MessageGivenUp\",\"LinkState\":\"Failed\",\"NextStepSeconds\":12,"
    "\"NewerMember\":5}\n";
const char kSigningIn[] = "{\"LinkState\":\"GotRand\",\"NextStepSeconds\":42}\n";

// A client whose process is stopped: its listener's queue takes the
// connection, and nothing ever reads or answers it.
class CHungClient
{
public:
    CHungClient() : m_fd(loopback::ListenOn(0)) {}
    ~CHungClient() { loopback::Close(m_fd); }
    int Port() const { return m_fd >= 0 ? LocalPortOf(m_fd) : 0; }

private:
    TestSocketFd m_fd;
};

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class StatusQueryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strPrefix = "kestrum-status-" + std::to_string(TestProcessId()) + ".";
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", m_strPrefix.c_str());
        m_pServer.reset(new CScriptedHTTPServer(
            [this](const std::string& target)
            {
                // The HTTP client always joins path and query with "?".
                if (target != "/Status" && target != "/Status?")
                    return CScriptedHTTPServer::Reply(404, "Not Found", "");
                return CScriptedHTTPServer::Reply(200, "Client", m_strBody);
            }));
        ASSERT_NE(0, m_pServer->Port());
        m_pRecord.reset(new CSharedMemInt(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false));
        ASSERT_TRUE(m_pRecord->Write(m_pServer->Port()));
    }
    void TearDown() override
    {
        m_pRecord.reset();
        m_pServer.reset();
        TestRemoveSharedMemory(CSharedMemInt::GlobalName(kListenPortRecordName));
        TestRemoveSharedMemory(CSharedMemInt::LocalName(kListenPortRecordName));
        TestSetEnv("KESTRUM_TEST_SHM_PREFIX", nullptr);
    }

    struct CRun
    {
        int m_nStatus = -1;
        std::string m_strOut;
        std::string m_strErr;
    };
    // Runs kestrum-get with the arguments (separated by blanks), killed
    // after 20 s. Line ends as Linux writes them: a Windows program's text
    // mode writes CRLF.
    CRun RunGet(const std::string& args)
    {
        CTestDir dir;
        std::vector<std::string> argv;
        for (size_t at = 0; at < args.size();)
        {
            const size_t end = std::min(args.find(' ', at), args.size());
            argv.push_back(args.substr(at, end - at));
            at = end + 1;
        }
        STestChildOptions options;
        options.bWithStandardError = false;
        options.strStandardErrorFile = dir.File("err");
        CRun run;
        CTestChild get;
        if (!get.StartProgram(KESTRUM_GET_PATH, argv, options))
            return run;
        if (!get.Wait(20000))
            get.Kill();
        run.m_nStatus = get.ExitCode();
        run.m_strOut = LinuxLineEnds(get.Output());
        run.m_strErr = LinuxLineEnds(CTestDir::Read(dir.File("err")));
        return run;
    }
    static std::string LinuxLineEnds(std::string text)
    {
        for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
            text.erase(at, 1);
        return text;
    }

    std::string m_strPrefix;
    std::string m_strBody;
    std::unique_ptr<CScriptedHTTPServer> m_pServer;
    std::unique_ptr<CSharedMemInt> m_pRecord;
};

TEST_F(StatusQueryTest, QueryReturnsTheDocumentAfterThePrefix)
{
    m_strBody = std::string("APIResult;00;") + kOnline;
    std::string doc;
    EXPECT_EQ(STATUSQ_Answered, QueryClientStatus(doc));
    EXPECT_EQ(kOnline, doc);
    ASSERT_EQ(1u, m_pServer->Targets().size());
    EXPECT_EQ("/Status?", m_pServer->Targets()[0]);

    m_strBody = "APIResult;01;Un-implemented methods!";
    EXPECT_EQ(STATUSQ_NotUnderstood, QueryClientStatus(doc));
    EXPECT_EQ("", doc);

    m_pRecord->Write(0);
    EXPECT_EQ(STATUSQ_NoClient, QueryClientStatus(doc));
    EXPECT_EQ(2u, m_pServer->Targets().size()) << "nothing asked without a published port";
}

// On the real clock: what is tested is that the wait ends, and when. The
// query's time-out runs on its own event loop, which has no clock to drive.
TEST_F(StatusQueryTest, QueryGivesUpOnAHungClientAndDoesNotRetryARefusal)
{
    CHungClient hung;
    ASSERT_NE(0, hung.Port());
    ASSERT_TRUE(m_pRecord->Write(hung.Port()));
    std::string doc = "previous";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(STATUSQ_TimedOut, QueryClientStatus(doc, 300));
    const double waited = SecondsSince(start);
    EXPECT_EQ("", doc);
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 3.0) << "the query's own time-out, not the HTTP client's 30 s";

    // A port on which nothing listens any more is refused at once: no retry
    // (libevent's first one would come after 2 s).
    int freed = 0;
    {
        CHungClient gone;
        freed = gone.Port();
    }
    ASSERT_TRUE(m_pRecord->Write(freed));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(STATUSQ_NoClient, QueryClientStatus(doc));
    EXPECT_LT(SecondsSince(start), 1.5);

    // An answer in time is taken as ever.
    ASSERT_TRUE(m_pRecord->Write(m_pServer->Port()));
    m_strBody = std::string("APIResult;00;") + kOnline;
    EXPECT_EQ(STATUSQ_Answered, QueryClientStatus(doc, 300));
    EXPECT_EQ(kOnline, doc);
}

#ifdef KESTRUM_GET_PATH
// Every line of the online document, in the program's order, and nothing
// else: "Now" is a member but no line of its own (it is shown in "started").
TEST_F(StatusQueryTest, KestrumGetPrintsEachKnownMemberOnceInItsOrder)
{
    m_strBody = std::string("APIResult;00;") + kOnline;
    const CRun run = RunGet("--status");
    EXPECT_EQ(0, run.m_nStatus) << run.m_strErr;
    EXPECT_EQ("version              1.0.0\n"
              "started              75 s ago\n"
              "link state           Online (online, URL list sent 3 s ago)\n"
              "in this state since  40 s ago\n"
              "next step            none\n"
              "resolved addresses   192.0.2.7, 192.0.2.8\n"
              "client id            00000042\n"
              "server id            0007\n"
              "last offline reason  None\n"
              "last URL list sent   3 s ago\n",
              run.m_strOut);
    EXPECT_EQ("", run.m_strErr);
}

// On the real clock, for the same reason as the query's test above.
TEST_F(StatusQueryTest, KestrumGetStatusEndsWithinItsTimeout)
{
    CHungClient hung;
    ASSERT_TRUE(m_pRecord->Write(hung.Port()));
    const auto start = std::chrono::steady_clock::now();
    const CRun run = RunGet("--status --timeout 0.3");
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_EQ(2, run.m_nStatus);
    EXPECT_EQ("", run.m_strOut);
    EXPECT_EQ(
        "kestrum-get: the Kestrum client of this machine did not answer within 0.3 s (its process may be "
        "hung or stopped)\n",
        run.m_strErr);
}

TEST_F(StatusQueryTest, KestrumGetExitStatusAndLinesForEachReply)
{
    const struct
    {
        const char* name;
        std::string body;
        const char* args;
        int status;
        std::vector<std::string> out;
        const char* err;
    } cases[] = {
        {"online",
         std::string("APIResult;00;") + kOnline,
         "--status",
         0,
         {"link state           Online (online, URL list sent 3 s ago)\n", "client id            00000042\n",
          "server id            0007\n", "started              75 s ago\n", "in this state since  40 s ago\n",
          "next step            none\n", "resolved addresses   192.0.2.7, 192.0.2.8\n",
          "last URL list sent   3 s ago\n"},
         ""},
        {"online, JSON as it came",
         std::string("APIResult;00;") + kOnline,
         "--status --json",
         0,
         {kOnline},
         ""},
        {"failed",
         std::string("APIResult;00;") + kFailed,
         "--status",
         1,
         {"link state           Failed (offline (MessageGivenUp), retry in 12 s)\n",
          "next step            in 12 s\n", "NewerMember          5\n"},
         ""},
        {"signing in",
         std::string("APIResult;00;") + kSigningIn,
         "--status",
         1,
         {"GotRand (signing in, request due in 42 s)"},
         ""},
        {"signing in, JSON",
         std::string("APIResult;00;") + kSigningIn,
         "--status --json",
         1,
         {kSigningIn},
         ""},
        {"a client without the path",
         "APIResult;01;Un-implemented methods!",
         "--status",
         1,
         {""},
         "a client runs, but it sent no status document"},
        {"not JSON",
         "APIResult;00;not json\n",
         "--status --json",
         1,
         {""},
         "a client runs, but it sent no status document"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_strBody = c.body;
        const CRun run = RunGet(c.args);
        EXPECT_EQ(c.status, run.m_nStatus) << run.m_strErr;
        for (const std::string& line : c.out)
            EXPECT_NE(std::string::npos, run.m_strOut.find(line)) << "[" << line << "] in\n" << run.m_strOut;
        EXPECT_NE(std::string::npos, run.m_strErr.find(c.err)) << run.m_strErr;
        if (std::string(c.args).find("--json") != std::string::npos && c.status == 0)
        {
            EXPECT_EQ(c.out[0], run.m_strOut) << "the document exactly";
        }
    }

    m_pRecord->Write(0);
    const CRun none = RunGet("--status");
    EXPECT_EQ(2, none.m_nStatus);
    EXPECT_EQ("", none.m_strOut);
    EXPECT_NE(std::string::npos, none.m_strErr.find("no Kestrum client answers on this machine"));
}
#endif

} // namespace
