#include "http/HTTPClient.h"

#include "common/ScriptedHTTPServer.h"
#include "common/TestDir.h"
#include "support/DebugLog.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

class HTTPClientTest : public ::testing::Test
{
protected:
    void SetUp() override { m_dir.PointDebugLogHere(); }
    void TearDown() override { CTestDir::ForgetDebugLog(); }
    std::string Log() { return CTestDir::Read(m_dir.File("client.log")); }
    static std::string Base(const CScriptedHTTPServer& server)
    {
        return "http://127.0.0.1:" + std::to_string(server.Port());
    }
    static std::string Get(const std::string& url)
    {
        std::string result = "stale";
        HTTPGetOnce(url, &result);
        return result;
    }

    CTestDir m_dir;
};

TEST_F(HTTPClientTest, EmptyOrUnusableURLGivesEmptyAtOnce)
{
    for (const char* url : {"", "not a url", "http://", "/only/a/path"})
        EXPECT_EQ("", Get(url)) << url;
    // The empty URL logs nothing: no request was even begun.
    EXPECT_EQ(std::string::npos, Log().find("sURL=\"\""));
}

TEST_F(HTTPClientTest, StatusCodesAndBodies)
{
    CScriptedHTTPServer server(
        [](const std::string& target)
        {
            if (target == "/ok?")
                return CScriptedHTTPServer::Reply(200, "OK", "APIResult;00;abc");
            if (target == "/client?")
                return CScriptedHTTPServer::Reply(200, "Client", std::string("a;b\r\nc\0d", 8));
            if (target == "/empty?")
                return CScriptedHTTPServer::Reply(200, "OK", "");
            if (target == "/moved?")
                return CScriptedHTTPServer::Redirect(301, "/ok");
            if (target == "/found-nowhere?")
                return CScriptedHTTPServer::Reply(302, "Found", "body");
            if (target == "/error?")
                return CScriptedHTTPServer::Reply(500, "Server Error", "oops");
            return CScriptedHTTPServer::Reply(404, "Not Found", "missing");
        });
    ASSERT_NE(0, server.Port());
    struct Case
    {
        const char* path;
        std::string body;
    } cases[] = {
        {"/ok", "APIResult;00;abc"},
        {"/client", std::string("a;b\r\nc\0d", 8)},
        {"/empty", ""},
        {"/missing", ""},
        {"/moved", ""}, // 301 is not followed
        {"/found-nowhere", ""},
        {"/error", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.body, Get(Base(server) + c.path)) << c.path;
    // The 301 was not followed: no request for its target arrived.
    std::vector<std::string> targets = server.Targets();
    EXPECT_EQ(1, std::count(targets.begin(), targets.end(), "/ok?"));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("HTTP OK, Result:\n\"APIResult;00;abc\"\n"));
    EXPECT_NE(std::string::npos, log.find("The uri moved permanently\n"));
    EXPECT_NE(std::string::npos, log.find("Got HTTP response from server\n"));
}

TEST_F(HTTPClientTest, RequestTargetAndHostHeader)
{
    CScriptedHTTPServer server([](const std::string&)
                               { return CScriptedHTTPServer::Reply(200, "OK", "fine"); });
    ASSERT_NE(0, server.Port());
    struct Case
    {
        std::string suffix;
        std::string target;
    } cases[] = {
        {"", "/"},         {"/", "/?"},
        {"/x", "/x?"},     {"/RequestURL?url=a+b%26c&clientid=42", "/RequestURL?url=a+b%26c&clientid=42"},
        {"?q=1", "/?q=1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ("fine", Get(Base(server) + c.suffix)) << c.suffix;
    std::vector<std::string> targets = server.Targets();
    ASSERT_EQ(5u, targets.size());
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(cases[i].target, targets[i]) << cases[i].suffix;
    std::string head = server.Heads()[0];
    EXPECT_EQ(0u, head.find("GET / HTTP/1.1\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nHost: 127.0.0.1\r\n")) << head;
}

TEST_F(HTTPClientTest, ChainOf302IsFollowedToTheFinalBody)
{
    CScriptedHTTPServer* pSelf = nullptr;
    CScriptedHTTPServer server(
        [&pSelf](const std::string& target)
        {
            // /hop/5 -> /hop/4 -> ... -> /hop/0, absolute URLs on the same server
            if (target.compare(0, 5, "/hop/") == 0)
            {
                int n = std::atoi(target.c_str() + 5);
                if (n > 0)
                    return CScriptedHTTPServer::Redirect(302,
                                                         "http://127.0.0.1:" + std::to_string(pSelf->Port()) +
                                                             "/hop/" + std::to_string(n - 1));
                return CScriptedHTTPServer::Reply(200, "OK", "the end");
            }
            return CScriptedHTTPServer::Reply(404, "Not Found", "");
        });
    pSelf = &server;
    EXPECT_EQ("the end", Get(Base(server) + "/hop/5"));
    EXPECT_EQ(6u, server.Targets().size());
}

TEST_F(HTTPClientTest, EndlessRedirectLoopEndsEmpty)
{
    CScriptedHTTPServer* pSelf = nullptr;
    CScriptedHTTPServer server(
        [&pSelf](const std::string&)
        {
            return CScriptedHTTPServer::Redirect(302, "http://127.0.0.1:" + std::to_string(pSelf->Port()) +
                                                          "/again");
        });
    pSelf = &server;
    EXPECT_EQ("", Get(Base(server) + "/again"));
    EXPECT_EQ(static_cast<size_t>(kMaxHTTPRedirects + 1), server.Targets().size());
    EXPECT_NE(std::string::npos, Log().find("HTTP redirect chain longer than"));
}

TEST_F(HTTPClientTest, ServerThatClosesWithoutReplyGivesEmpty)
{
    CScriptedHTTPServer server([](const std::string&) { return std::string(); });
    EXPECT_EQ("", Get(Base(server) + "/x"));
}

TEST_F(HTTPClientTest, ConcurrentCallersGetTheirOwnReplies)
{
    CScriptedHTTPServer server([](const std::string& target)
                               { return CScriptedHTTPServer::Reply(200, "OK", "reply for " + target); });
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { HTTPGetOnce(Base(server) + "/t" + std::to_string(i), &results[i]); });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ("reply for /t" + std::to_string(i) + "?", results[i]);
}

} // namespace
