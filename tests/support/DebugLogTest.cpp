/*
 * Checks the debug log from the outside: environment variables name a marker file, whose presence
 * turns logging on, and the log file, which the tests read back as raw bytes. The fixture points
 * both into its test directory and drops the cached on/off answer around each test. A case that
 * wants output therefore creates the marker first and then resets the switch again. The FIFO case
 * sets up its own directory for each round and makes the call under a time limit, because a
 * blocking open would otherwise hang the whole run.
 */
#include "support/DebugLog.h"

#include "common/Prompt.h"
#include "common/TestDir.h"
#include "common/TestProcess.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <stdlib.h>

namespace
{

class DebugLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSetEnv("KESTRUM_DEBUG_MARKER", m_dir.File("marker").c_str());
        TestSetEnv("KESTRUM_LOG_FILE", m_dir.File("client.log").c_str());
        // The answer is cached for the process, so one left by an earlier test would decide this
        // one. The marker does not exist yet, which makes logging start switched off.
        ResetDebugLogSwitchForTest();
    }
    void TearDown() override
    {
        TestSetEnv("KESTRUM_DEBUG_MARKER", nullptr);
        TestSetEnv("KESTRUM_LOG_FILE", nullptr);
        ResetDebugLogSwitchForTest();
    }
    void SwitchOn()
    {
        CTestDir::Write(m_dir.File("marker"), "");
        // The reset has to follow the write: an answer already cached as off would outlast the new
        // marker.
        ResetDebugLogSwitchForTest();
    }
    std::string Log() { return CTestDir::Read(m_dir.File("client.log")); }

    CTestDir m_dir;
};

TEST_F(DebugLogTest, OffWithoutMarkerCreatesNoFile)
{
    EXPECT_FALSE(IsDebugLogEnabled());
    DebugLog("hello %d\n", 1);
    // Absence is checked, not emptiness: a switched-off log may not even create its file.
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("client.log")));
}

TEST_F(DebugLogTest, SwitchIsCachedForTheProcess)
{
    EXPECT_FALSE(IsDebugLogEnabled());
    // Written directly and not through SwitchOn(), whose reset would throw away the cached answer
    // under test.
    CTestDir::Write(m_dir.File("marker"), "");
    EXPECT_FALSE(IsDebugLogEnabled()); // the marker appearing later changes nothing
}

TEST_F(DebugLogTest, PrefixAndLeadingLineEnds)
{
    SwitchOn();
    DebugLog("\n\nDLL_PROCESS_ATTACH   %d\n\n", 1);
    // No line end is added to a message without one, so the prefix of the next call follows on the
    // same line.
    DebugLog("no end");
    DebugLog("next\n");
    std::string log = Log();
    // Leading line ends stay behind the prefix. regex_match must consume the whole log, so one
    // extra byte anywhere fails the test.
    std::regex shape("^\\([0-9A-F]{8}\\)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: \n\nDLL_PROCESS_ATTACH   1\n\n"
                     "\\([0-9A-F]{8}\\)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: no end"
                     "\\([0-9A-F]{8}\\)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: next\n$");
    EXPECT_TRUE(std::regex_match(log, shape)) << log;
    char tid[16];
    // Zero-padded uppercase hex: thread 0x1A2B gives "(00001A2B)". The pattern above would accept
    // the number of a wrong thread.
    snprintf(tid, sizeof(tid), "(%.8lX)", TestThreadId());
    EXPECT_EQ(0u, log.find(tid));
}

TEST_F(DebugLogTest, LongMessageCutTo1023Bytes)
{
    SwitchOn();
    std::string big(2000, 'x');
    DebugLog("%s", big.c_str());
    std::string log = Log();
    // Must stop here on an empty log, where find() returns npos and adding 2 would wrap around.
    ASSERT_GT(log.size(), 1023u);
    // The colons inside the time are followed by digits, so the first ": " ends the prefix. The
    // limit counts the message alone: 1023 of the 2000 bytes remain after it.
    size_t prefix = log.find(": ") + 2;
    EXPECT_EQ(1023u, log.size() - prefix);
}

TEST_F(DebugLogTest, PlantedSymlinkIsNotFollowed)
{
    if (!TestUsersMayPlantSymlinks())
        GTEST_SKIP() << "plants a symbolic link, which an ordinary user may not make here";
    SwitchOn();
    std::string victim = m_dir.File("victim");
    CTestDir::Write(victim, "keep");
    ASSERT_TRUE(TestMakeSymlink(victim, m_dir.File("client.log")));
    // The fallback log is made in the current directory, so the process enters the test directory
    // for this one call and leaves it before the contents are checked.
    const std::string cwd = TestCurrentDirectory();
    ASSERT_FALSE(cwd.empty());
    ASSERT_TRUE(TestChangeDirectory(m_dir.Path()));
    DebugLog("through the link?\n");
    ASSERT_TRUE(TestChangeDirectory(cwd));
    EXPECT_EQ("keep", CTestDir::Read(victim));
    // The line went to the fallback file in the current directory instead.
    EXPECT_NE(std::string::npos, CTestDir::Read(m_dir.File("KestrumClient.log")).find("through the link?"));
}

TEST_F(DebugLogTest, NewLogFileIsNotWorldWritable)
{
    if (!TestFilesHaveModeBits())
        GTEST_SKIP() << "Windows files have no mode bits";
    SwitchOn();
    DebugLog("x\n");
    ASSERT_TRUE(TestPathExists(m_dir.File("client.log")));
    EXPECT_FALSE(TestOthersMayWrite(m_dir.File("client.log")));
}

// A FIFO planted as the log, as the fallback log in the current directory or
// as the marker, with nobody at its other end: each call returns at once.
TEST_F(DebugLogTest, PlantedFifosNeverHoldTheCaller)
{
    if (!TestSystemHasFifos())
        GTEST_SKIP() << "plants FIFOs, which Windows file systems do not have";
    struct Case
    {
        const char* what;
        const char* fifo;    // name of the FIFO in the test directory
        const char* logFile; // the configured log, in the test directory
        // False only where the FIFO itself takes the marker's name.
        bool bMarker;        // the marker is a regular file
        const char* lineIn;  // the file the line goes to, or null
    };
    const Case cases[] = {
        {"log file", "client.log", "client.log", true, "KestrumClient.log"},
        // The configured log cannot be opened (no such directory): the fallback.
        {"fallback log", "KestrumClient.log", "missing/client.log", true, nullptr},
        {"marker", "marker", "client.log", false, nullptr},
    };
    for (const Case& c : cases)
    {
        // Shadows the fixture's directory in purpose: a fallback log or FIFO from one round must
        // not be found by the next.
        CTestDir dir;
        if (c.bMarker)
            CTestDir::Write(dir.File("marker"), "");
        ASSERT_TRUE(TestMakeFifo(dir.File(c.fifo))) << c.what;
        TestSetEnv("KESTRUM_DEBUG_MARKER", dir.File("marker").c_str());
        TestSetEnv("KESTRUM_LOG_FILE", dir.File(c.logFile).c_str());
        ResetDebugLogSwitchForTest();
        // The callback's result arrives as the status, so 2 means the directory change failed and
        // DebugLog was not reached.
        int status = ExitStatusWithin(5,
                                      [&dir]
                                      {
                                          if (!TestChangeDirectory(dir.Path()))
                                              return 2;
                                          DebugLog("held?\n");
                                          return 0;
                                      });
        EXPECT_EQ(0, status) << c.what << ": the call waited";
        EXPECT_TRUE(TestIsFifo(dir.File(c.fifo))) << c.what;
        // Null skips the reading. In the fallback row the FIFO is the destination itself, and
        // opening it to read could wait for a writer.
        if (c.lineIn != nullptr)
        {
            EXPECT_NE(std::string::npos, CTestDir::Read(dir.File(c.lineIn)).find("held?")) << c.what;
        }
    }
}

} // namespace
