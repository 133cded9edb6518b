// kestrum-get's command line, run as a real process. Only cases that never
// start a client: those need a server and a namespace of their own (tests/e2e).
#include "common/TestDir.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

#ifdef KESTRUM_GET_PATH
// Each row of a table of argument strings is run through the shell, and its exit status and both
// output streams are compared with what the row expects. RunGet collects the three in a CResult,
// using a folder made for that one run. The environment variable has to be set before the first
// run, because the child processes inherit it. Without KESTRUM_GET_PATH the test is only skipped.
struct CResult
{
    int m_nStatus = -1;
    std::string m_strOut;
    std::string m_strErr;
};

CResult RunGet(const std::string& args)
{
    CTestDir dir;
    // args goes in unquoted so that the shell splits it: "--wait x URL" becomes three arguments,
    // and '' one empty argument. A run that hangs is ended after 20 s with status 124, which no
    // row expects.
    const std::string command = std::string("timeout 20 '") + KESTRUM_GET_PATH + "' " + args + " >'" +
                                dir.File("out") + "' 2>'" + dir.File("err") + "'";
    CResult result;
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code; -1 stands for no normal exit and
    // matches no row.
    result.m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.m_strOut = CTestDir::Read(dir.File("out"));
    result.m_strErr = CTestDir::Read(dir.File("err"));
    return result;
}

TEST(KestrumGetTest, CommandLine)
{
    // A record name of this test alone: no client of the machine is found or disturbed.
    const std::string prefix = "kestrum-get-test-" + std::to_string(getpid()) + ".";
    setenv("KESTRUM_TEST_SHM_PREFIX", prefix.c_str(), 1);
    const struct
    {
        const char* args;
        int status;
        // Looked for as a substring; an empty text is found in any output, so it does not demand a
        // silent stream.
        const char* stdoutHas;
        const char* stderrHas;
    } cases[] = {
        {"--help", 0, "Usage: kestrum-get", ""},
        {"--version", 0, "kestrum-get " KESTRUM_VERSION "\n", ""},
        {"", 2, "", "Usage: kestrum-get"},
        {"--wait", 2, "", "missing value"},
        {"--wait x URL", 2, "", "--wait needs a number"},
        {"--wait -1 URL", 2, "", "--wait needs a number"},
        {"--bogus URL", 2, "", "unknown option"},
        {"''", 2, "", "empty URL"},
        {"--serve URL", 2, "", "take no URLs"},
        {"--serve --stop", 2, "", "take no URLs"},
        {"--stop", 0, "", ""},
        {"--status", 2, "", "no Kestrum client answers"},
        {"--status --json", 2, "", "no Kestrum client answers"},
        {"--json", 2, "", "--json goes with --status"},
        {"--status URL", 2, "", "--status takes no URLs"},
        {"--status --serve", 2, "", "--status takes no URLs"},
        {"--status --timeout 0", 2, "", "--timeout needs a number of seconds"},
        {"--status --timeout -1", 2, "", "--timeout needs a number of seconds"},
        {"--status --timeout 5s", 2, "", "--timeout needs a number of seconds"},
        {"--status --timeout 3601", 2, "", "--timeout needs a number of seconds"},
        {"--status --timeout 0.5", 2, "", "no Kestrum client answers"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args);
        const CResult result = RunGet(c.args);
        EXPECT_EQ(c.status, result.m_nStatus);
        EXPECT_NE(std::string::npos, result.m_strOut.find(c.stdoutHas)) << result.m_strOut;
        EXPECT_NE(std::string::npos, result.m_strErr.find(c.stderrHas)) << result.m_strErr;
    }
    // The status query may have created the (empty) record, as a first RequestURL does.
    std::system(("rm -f /dev/shm/" + prefix + "*").c_str());
    // Later tests in this process would otherwise inherit the prefix.
    unsetenv("KESTRUM_TEST_SHM_PREFIX");
}
#else
TEST(KestrumGetTest, CommandLine)
{
    GTEST_SKIP() << "kestrum-get is not built (no libKestrumClient.so)";
}
#endif

} // namespace
