// The server's log: levels, and lines gathered in a buffer that is written in
// blocks, never once per line.
#include "ServerLog.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

class ServerLogTest : public ::testing::Test
{
protected:
    ServerLogTest()
    {
        SetLogWriter([this](const char* p, std::size_t n) { m_vecWrites.emplace_back(p, n); });
    }
    ~ServerLogTest() override
    {
        SetLogWriter(nullptr);
        SetLogLevel(ELogLevel::Debug);
    }

    // Everything written so far, after a flush.
    std::string Written()
    {
        ServerLogFlush();
        std::string all;
        for (const std::string& w : m_vecWrites)
            all += w;
        return all;
    }

    std::vector<std::string> m_vecWrites;
};

TEST_F(ServerLogTest, LevelKeepsTheLinesAtOrAboveIt)
{
    struct
    {
        const char* level;
        std::vector<bool> kept; // error, warning, info, debug
    } cases[] = {
        {"error", {true, false, false, false}},
        {"warning", {true, true, false, false}},
        {"info", {true, true, true, false}},
        {"debug", {true, true, true, true}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        ELogLevel level;
        ASSERT_TRUE(ParseLogLevel(c.level, &level));
        SetLogLevel(level);
        m_vecWrites.clear();
        ServerLog(ELogLevel::Error, "line e");
        ServerLog(ELogLevel::Warning, "line w");
        ServerLog(ELogLevel::Info, "line i");
        int evaluated = 0;
        SERVER_DEBUG("line d %d", ++evaluated);
        const std::string text = Written();
        EXPECT_EQ(c.kept[0], text.find("error: line e\n") != std::string::npos);
        EXPECT_EQ(c.kept[1], text.find("warning: line w\n") != std::string::npos);
        EXPECT_EQ(c.kept[2], text.find(" line i\n") != std::string::npos);
        EXPECT_EQ(c.kept[3], text.find(" line d 1\n") != std::string::npos);
        EXPECT_EQ(c.kept[3] ? 1 : 0, evaluated) << "a dropped debug line costs no formatting";
    }
    ELogLevel level;
    for (const char* bad : {"", "Info", "verbose", "3"})
        EXPECT_FALSE(ParseLogLevel(bad, &level)) << bad;
}

TEST_F(ServerLogTest, LinesAreWrittenInBlocks)
{
    SetLogLevel(ELogLevel::Debug);
    for (int i = 0; i < 100; ++i)
        SERVER_DEBUG("client %d signed in", i);
    EXPECT_TRUE(m_vecWrites.empty()) << "nothing written per line";
    const std::string text = Written();
    EXPECT_EQ(1u, m_vecWrites.size()) << "one write for a hundred lines";
    EXPECT_NE(std::string::npos, text.find(" client 99 signed in\n"));
    // Each line: date, time with milliseconds, the text.
    EXPECT_TRUE(text.size() > 24 && text[4] == '-' && text[10] == ' ' && text[19] == '.' && text[23] == ' ')
        << text.substr(0, 40);

    // A full buffer is written without waiting for a flush; an error at once.
    m_vecWrites.clear();
    const std::string filler(1000, 'x');
    for (int i = 0; i < 100; ++i)
        SERVER_DEBUG("%s", filler.c_str());
    EXPECT_FALSE(m_vecWrites.empty());
    Written();
    m_vecWrites.clear();
    ServerLog(ELogLevel::Error, "cannot listen");
    ASSERT_EQ(1u, m_vecWrites.size());
    EXPECT_NE(std::string::npos, m_vecWrites[0].find("error: cannot listen\n"));
}

} // namespace
