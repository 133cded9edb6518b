/*
 * Runs two HTTP GET clients, the one-shot HTTPGetOnce and the reusable CKeptHTTPConnection,
 * against scripted servers on loopback and holds both to the same expectations. Each server gets a
 * handler that turns a request target into a reply, and keeps the targets and request heads it
 * received; the tests compare these once the calls have returned. The parameterized fixture's Get
 * sends a URL through the client under test and hands back the result string. Failures show up
 * there as an empty string, so some tests also look in the debug log for the reason.
 */
#include "http/HTTPClient.h"

#include "common/ScriptedHTTPServer.h"
#include "common/TestDir.h"
#include "http/KeptHTTPConnection.h"
#include "support/DebugLog.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Both clients are held to the same results: the one-shot client on a
// private event base, and the kept connection that RequestURL uses (one
// connection object for all the calls of a test, so that it is reused).
enum ClientKind
{
    kOneShot,
    kKept,
};

class HTTPClientTest : public ::testing::TestWithParam<ClientKind>
{
protected:
    void SetUp() override { m_dir.PointDebugLogHere(); }
    void TearDown() override { CTestDir::ForgetDebugLog(); }
    std::string Log() { return CTestDir::Read(m_dir.File("client.log")); }
    static std::string Base(const CScriptedHTTPServer& server)
    {
        return "http://127.0.0.1:" + std::to_string(server.Port());
    }
    // The result starts as "stale" so that a client which fails without clearing it is caught: the
    // failure tests expect an empty string, not an untouched one.
    std::string Get(const std::string& url)
    {
        std::string result = "stale";
        if (GetParam() == kOneShot)
            HTTPGetOnce(url, &result);
        else
            m_kept.Get(url, &result);
        return result;
    }

    // gtest builds a new fixture for each test, so m_kept is reused among the Get calls of one
    // test but never carried into the next.
    CTestDir m_dir;
    CKeptHTTPConnection m_kept;
};

TEST_P(HTTPClientTest, EmptyOrUnusableURLGivesEmptyAtOnce)
{
    for (const char* url : {"", "not a url", "http://", "/only/a/path"})
        EXPECT_EQ("", Get(url)) << url;
    // The empty URL logs nothing: no request was even begun.
    EXPECT_EQ(std::string::npos, Log().find("sURL=\"\""));
}

TEST_P(HTTPClientTest, StatusCodesAndBodies)
{
    // The handler's targets end in "?" because the clients add one to a path that has no query: a
    // request for /ok arrives as "/ok?". Without it, each row would fall through to the 404.
    CScriptedHTTPServer server(
        [](const std::string& target)
        {
            if (target == "/ok?")
                return CScriptedHTTPServer::Reply(200, "OK", "APIResult;00;abc");
            // The body holds a NUL, so its length 8 is given explicitly; built from the literal
            // alone, the string would stop after the 6 bytes before the NUL.
            if (target == "/client?")
                return CScriptedHTTPServer::Reply(200, "Client", std::string("a;b\r\nc\0d", 8));
            if (target == "/empty?")
                return CScriptedHTTPServer::Reply(200, "OK", "");
            if (target == "/moved?")
                return CScriptedHTTPServer::Redirect(301, "/ok");
            // This 302 is built with Reply, not Redirect, and has a body of its own; that body
            // must not be handed out as a result.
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
    // The one hit is the first table row's own request; following the 301 as well would make it
    // two.
    EXPECT_EQ(1, std::count(targets.begin(), targets.end(), "/ok?"));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("HTTP OK, Result:\n\"APIResult;00;abc\"\n"));
    EXPECT_NE(std::string::npos, log.find("The uri moved permanently\n"));
    EXPECT_NE(std::string::npos, log.find("Got HTTP response from server\n"));
}

TEST_P(HTTPClientTest, RequestTargetAndHostHeader)
{
    CScriptedHTTPServer server([](const std::string&)
                               { return CScriptedHTTPServer::Reply(200, "OK", "fine"); });
    ASSERT_NE(0, server.Port());
    // A URL with no path is sent as a bare "/", a path without a query gains a "?", and an
    // existing query goes out unchanged, escapes and "+" included. With "?q=1" straight after the
    // port, the missing "/" is put in front.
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
    // An assertion rather than an expectation, since the loop below indexes five targets and would
    // run past a shorter vector.
    ASSERT_EQ(5u, targets.size());
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(cases[i].target, targets[i]) << cases[i].suffix;
    // The first head belongs to the empty suffix, hence "GET /". The Host header carries no port
    // even though the URL names one.
    std::string head = server.Heads()[0];
    EXPECT_EQ(0u, head.find("GET / HTTP/1.1\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nHost: 127.0.0.1\r\n")) << head;
}

TEST_P(HTTPClientTest, ChainOf302IsFollowedToTheFinalBody)
{
    // The redirect URL needs the server's port, known only once the server exists. The handler
    // therefore captures this pointer by reference, and it must be set before the first request,
    // because the handler dereferences it.
    CScriptedHTTPServer* pSelf = nullptr;
    CScriptedHTTPServer server(
        [&pSelf](const std::string& target)
        {
            // /hop/5 -> /hop/4 -> ... -> /hop/0, absolute URLs on the same server
            if (target.compare(0, 5, "/hop/") == 0)
            {
                // atoi stops at the first non-digit, so the "?" that ends "/hop/5?" does no harm.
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
    // Six requests for five redirects: hops 5, 4, 3, 2, 1 and 0.
    EXPECT_EQ(6u, server.Targets().size());
}

TEST_P(HTTPClientTest, EndlessRedirectLoopEndsEmpty)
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
    // The first request plus kMaxHTTPRedirects followed ones; the 302 that answers the last of
    // them is not followed.
    EXPECT_EQ(static_cast<size_t>(kMaxHTTPRedirects + 1), server.Targets().size());
    EXPECT_NE(std::string::npos, Log().find("HTTP redirect chain longer than"));
}

TEST_P(HTTPClientTest, ServerThatClosesWithoutReplyGivesEmpty)
{
    CScriptedHTTPServer server([](const std::string&) { return std::string(); });
    EXPECT_EQ("", Get(Base(server) + "/x"));
}

TEST_P(HTTPClientTest, ConcurrentCallersGetTheirOwnReplies)
{
    CScriptedHTTPServer server([](const std::string& target)
                               { return CScriptedHTTPServer::Reply(200, "OK", "reply for " + target); });
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back(
            [&, i]
            {
                std::string url = Base(server) + "/t" + std::to_string(i);
                // Each thread makes its own kept connection here; m_kept is not shared between the
                // threads.
                if (GetParam() == kOneShot)
                    HTTPGetOnce(url, &results[i]);
                else
                    CKeptHTTPConnection().Get(url, &results[i]);
            });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ("reply for /t" + std::to_string(i) + "?", results[i]);
}

// The generator names the variants, giving for example
// Clients/HTTPClientTest.StatusCodesAndBodies/Kept, which can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(Clients, HTTPClientTest, ::testing::Values(kOneShot, kKept),
                         [](const ::testing::TestParamInfo<ClientKind>& info)
                         { return info.param == kOneShot ? "OneShot" : "Kept"; });

// The kept connection sends the very bytes the one-shot client sends.
TEST(HTTPClientWireTest, BothClientsSendTheSameRequest)
{
    // A plain TEST under another suite name, since gtest does not let one suite mix TEST with
    // fixture tests.
    CScriptedHTTPServer server([](const std::string&) { return CScriptedHTTPServer::Reply(200, "OK", "x"); });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) +
                            "/RequestURL?url=http%3A%2F%2Fexample.com%2Fa+b&clientid=4242";
    std::string oneShot, kept;
    HTTPGetOnce(url, &oneShot);
    CKeptHTTPConnection().Get(url, &kept);
    EXPECT_EQ("x", oneShot);
    EXPECT_EQ("x", kept);
    std::vector<std::string> heads = server.Heads();
    ASSERT_EQ(2u, heads.size());
    // Compares the whole heads, so a header that differs in order, spelling or value between the
    // clients fails here. The check after it pins the request line itself, with its escapes and
    // "+" untouched.
    EXPECT_EQ(heads[0], heads[1]);
    EXPECT_EQ("GET /RequestURL?url=http%3A%2F%2Fexample.com%2Fa+b&clientid=4242 HTTP/1.1\r\n",
              heads[0].substr(0, heads[0].find('\n') + 1));
}

} // namespace
