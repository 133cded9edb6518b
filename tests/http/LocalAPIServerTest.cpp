// The local API over real loopback TCP, spoken to with raw bytes.
#include "common/EventBaseTest.h"
#include "common/LocalApiRawClient.h"
#include "common/TestDir.h"
#include "http/UserInteractSvr.h"
#include "platform/PlatformStream.h"
#include "protocol/URLCache.h"
#include "support/DebugLog.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace localapi_test;

namespace
{

// Refusals travel with the same "200 Client" status line as successes, so a client can tell them
// apart only by the two-digit field after "APIResult;": 00 for success, 01 and 02 for these two.
const char kUnimplemented[] = "APIResult;01;Un-implemented methods!";
const char kWrongParameters[] = "APIResult;02;Wrong parameters!";

// One server on a free port, with its cache and a clock the test moves by hand. Server and test
// share m_pBase and one thread, so the server answers only while a helper that is given the base
// runs its loop.
class LocalAPIServerTest : public CEventBaseTest
{
protected:
    void SetUp() override
    {
        CEventBaseTest::SetUp();
        // The cache reads m_tNow through the captured this at each call, so a test moves time
        // forward by adding to the member and needs no sleep.
        m_cache.SetClock([this] { return m_tNow; });
        const unsigned short port = FreeLoopbackPort();
        // Zero must be ruled out here: given port 0, the server would search from its default port
        // instead of using one known port.
        ASSERT_NE(0, port);
        m_pServer.reset(new CUserInteractSvr(m_pBase, port, &m_cache));
        ASSERT_TRUE(m_pServer->IsListening());
        ASSERT_EQ(port, m_pServer->GetPort());
    }
    void TearDown() override
    {
        // The server was built on m_pBase and has to be gone before the base class tears the base
        // down.
        m_pServer.reset();
        CEventBaseTest::TearDown();
    }

    CRawReply Ask(const std::string& target, const std::string& method = "GET")
    {
        return SplitReply(Exchange(m_pBase, m_pServer->GetPort(), Get(target, method)));
    }

    std::string AskBody(const std::string& target) { return Ask(target).strBody; }

    // The start value is not 0, so GetLastChange() == 0 can stand for "nothing was ever changed"
    // in the tests below.
    int64_t m_tNow = 5000;
    // Declared before m_pServer, which holds a pointer to it: members are destroyed in reverse
    // order, so the cache outlives the server even if TearDown did not reset it.
    CURLCache m_cache{nullptr};
    std::unique_ptr<CUserInteractSvr> m_pServer;
};

TEST_F(LocalAPIServerTest, FirstRequestRegistersAndAnswersEmpty)
{
    const std::string raw = Exchange(m_pBase, m_pServer->GetPort(), Get("/RequestURL?url=u&clientid=7"));
    const CRawReply reply = SplitReply(raw);
    EXPECT_EQ("HTTP/1.1 200 Client", reply.strStatusLine);
    EXPECT_EQ("APIResult;00;", reply.strBody);
    // 13 is the length of "APIResult;00;": nine letters, two digits and two semicolons, with
    // nothing stored for the URL yet.
    EXPECT_NE(std::string::npos, reply.strHeaders.find("Content-Length: 13"));

    const CURLCacheEntry* entry = m_cache.FindEntry("u");
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(1u, entry->m_mapClients.count("7"));
    EXPECT_EQ(5000, m_cache.GetLastChange());
}

TEST_F(LocalAPIServerTest, StoredResponseComesBackUnchanged)
{
    EXPECT_EQ("APIResult;00;", AskBody("/RequestURL?url=u&clientid=7"));
    // The stored text holds the protocol's own separator, line breaks and something that looks
    // like a second result header. It has to come back byte for byte after the prefix, neither
    // escaped nor cut.
    const std::string pushed = "a;b;\r\nline two\nAPIResult;01;x\n";
    m_cache.SetResponse("u", pushed);
    const CRawReply reply = Ask("/RequestURL?url=u&clientid=7");
    EXPECT_EQ("HTTP/1.1 200 Client", reply.strStatusLine);
    EXPECT_EQ("APIResult;00;" + pushed, reply.strBody);
}

TEST_F(LocalAPIServerTest, EveryRequestRefreshesTheCallersTime)
{
    AskBody("/RequestURL?url=u&clientid=7");
    m_tNow += 400;
    AskBody("/RequestURL?url=u&clientid=7");
    m_tNow += 400; // 800 s after the first request, 400 s after the last
    // Without the refresh by the second request the entry would be 800 s old here; with it, 400 s.
    // The test tells the two apart only while the sweep's age limit lies between those values.
    m_cache.Sweep();
    EXPECT_NE(nullptr, m_cache.FindEntry("u"));
}

// The reply of a plain evhttp server, which writes its own "Date", is the reference.
void ReplyLikeLibevent(evhttp_request* req, void*)
{
    // The buffer stays the caller's: evhttp_send_reply moves its contents into the reply but does
    // not free it, hence the evbuffer_free at the end.
    evbuffer* body = evbuffer_new();
    evbuffer_add(body, "APIResult;00;", 13);
    evhttp_send_reply(req, 200, "Client", body);
    evbuffer_free(body);
}

// One exchange that ends with the reply's body, whether or not the server then closes.
std::string ExchangeOne(event_base* base, unsigned short port, const std::string& request)
{
    const TestSocketFd fd = ConnectTo("127.0.0.1", port);
    if (fd < 0)
        return "<connect failed>";
    // A kept connection is not closed after the reply, so waiting for the close would use up the
    // whole 5 seconds. The reply counts as complete once it ends with the blank line and the
    // 13-byte body that both servers send for this request.
    const auto complete = [](const std::string& got)
    {
        const std::string end = "\r\n\r\nAPIResult;00;";
        return got.size() >= end.size() && got.compare(got.size() - end.size(), end.size(), end) == 0;
    };
    std::string answer =
        SendAll(fd, request) ? PumpUntilClosed(base, fd, std::chrono::seconds(5), complete) : "";
    TestCloseSocket(fd);
    return answer;
}

// A date as "Sun, 06 Nov 1994 08:49:37 GMT" (the weekday the date's own) into
// seconds since 1970; false for anything else.
bool ParseRFC1123(const std::string& text, int64_t* seconds)
{
    static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"}; // from 1970-01-01
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Room for the three characters that %3s may store and the terminating NUL.
    char day[4] = {};
    char month[4] = {};
    int mday = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    // sscanf returns 7 for the seven stored fields; %n is not counted. If "GMT" is missing the
    // result is still 7, but used stays 0 and fails the comparison with the length. That
    // comparison also rejects text after the date.
    if (text.size() != 29 ||
        std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", day, &mday, month, &year, &hour,
                    &minute, &second, &used) != 7 ||
        static_cast<size_t>(used) != text.size())
        return false;
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(month, kMonths[i]) == 0)
            mon = i;
    // Second 60 is let through because a leap second is written that way.
    if (mon < 0 || mday < 1 || mday > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    // Days since 1970-01-01 of a proleptic Gregorian date.
    const int y = year - (mon < 2 ? 1 : 0);
    // The year is counted from March, which puts the leap day at its end, and split into 400-year
    // eras of 146097 days. For 6 Nov 1994: y 1994, era 4, yoe 394. Taking 399 off a negative y
    // makes the division round down instead of towards zero.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // March becomes month 0 and February month 11. November (mon 10) gives mp 8, and doy is (153 *
    // 8 + 2) / 5 + 6 - 1 = 250 days after 1 March.
    const int mp = (mon + 10) % 12;
    const int doy = (153 * mp + 2) / 5 + mday - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is what the same sum gives for 1970-01-01, so that day becomes 0. For 6 Nov 1994, doe
    // is 144155 and days is 4 * 146097 + 144155 - 719468 = 9075.
    const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    // The weekday in the text has to agree with the computed date: 9075 % 7 is 3, which is "Sun".
    // Adding 7 and taking the remainder again keeps the index from going negative for days before
    // 1970.
    if (std::strcmp(day, kDays[((days % 7) + 7) % 7]) != 0)
        return false;
    *seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

// Puts "-" in place of the Date value, so that two replies made in different seconds can be
// compared as whole strings. A reply without the header comes back unchanged and *date is left
// alone, so a Date that only one of the two servers sends still shows as a difference.
std::string MaskDate(const std::string& raw, std::string* date)
{
    const size_t at = raw.find("\r\nDate: ");
    if (at == std::string::npos)
        return raw;
    // The search starts two characters in, past the line break that begins the match; otherwise it
    // would find that one again and not the end of the Date line. The 8 used below is the length
    // of "\r\nDate: ".
    const size_t end = raw.find("\r\n", at + 2);
    if (date != nullptr)
        *date = raw.substr(at + 8, end - at - 8);
    return raw.substr(0, at) + "\r\nDate: -" + raw.substr(end);
}

TEST_F(LocalAPIServerTest, RepliesCarryTheHeadersLibeventWouldWrite)
{
    // The reference runs on the same base as the server under test, so pumping that one loop
    // serves both.
    evhttp* reference = evhttp_new(m_pBase);
    const unsigned short referencePort = FreeLoopbackPort();
    ASSERT_EQ(0, evhttp_bind_socket(reference, "127.0.0.1", referencePort));
    evhttp_set_gencb(reference, ReplyLikeLibevent, nullptr);

    const std::string target = "/RequestURL?url=u&clientid=7";
    // HTTP version and keep-alive decide which of Date, Connection and Content-Length libevent
    // adds by itself, so the requests vary both.
    for (const std::string& request : {"GET " + target + " HTTP/1.0\r\n\r\n",
                                       "GET " + target + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                                       Get(target), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"})
    {
        SCOPED_TRACE(request);
        // The clock is read before and after the exchange because the reply may be made in a later
        // second than the request; the stamp must fall between the two, both included.
        const time_t before = time(nullptr);
        std::string date;
        const std::string ours = MaskDate(ExchangeOne(m_pBase, m_pServer->GetPort(), request), &date);
        const time_t after = time(nullptr);
        EXPECT_EQ(MaskDate(ExchangeOne(m_pBase, referencePort, request), nullptr), ours);
        // libevent adds no Date to a reply to HTTP/1.0, so there is no stamp to parse; the
        // comparison above has already covered the rest of the reply.
        if (request.find("HTTP/1.1") == std::string::npos)
            continue;
        // RFC 1123, of the second the reply was made in.
        int64_t stamped = 0;
        ASSERT_TRUE(ParseRFC1123(date, &stamped)) << date;
        EXPECT_GE(stamped, before);
        EXPECT_LE(stamped, after);
    }
    // Freed here because the reference server uses m_pBase, which TearDown takes down.
    evhttp_free(reference);
}

TEST_F(LocalAPIServerTest, OtherPathsAreUnimplemented)
{
    // Paths are matched whole and with regard to case, unlike the query keys. Most of these
    // targets carry usable parameters, so the empty cache at the end shows that neither handler
    // ran for a near miss.
    for (const char* target :
         {"/", "/requesturl?url=u&clientid=7", "/RequestURL/x?url=u&clientid=7",
          "/DeleteURLs?url=u&clientid=7", "/index.html", "/RequestURL%2F?url=u&clientid=7"})
    {
        const CRawReply reply = Ask(target);
        EXPECT_EQ("HTTP/1.1 200 Client", reply.strStatusLine) << target;
        EXPECT_EQ(kUnimplemented, reply.strBody) << target;
    }
    EXPECT_EQ(0u, m_cache.GetURLCount());
}

TEST_F(LocalAPIServerTest, UnusableParametersAreRefusedAndTouchNothing)
{
    const char* queries[] = {
        "",                      // no query at all
        "?url=u",                // no clientid
        "?clientid=7",           // no url
        "?url=&clientid=7",      // empty url
        "?url=u&clientid=",      // empty clientid
        "?url=u&clientid=7&x",   // a parameter without "="
        "?url=u&&clientid=7",    // an empty parameter
        "?=u&url=u&clientid=7",  // an empty key
        "?url=a%zzb&clientid=7", // escape without hex digits
        "?url=a%4&clientid=7",   // escape cut short
        "?url=a%&clientid=7",    // bare "%"
        "?url=a\"b&clientid=7",  // raw character outside the allowed set
        "?url=a|b&clientid=7",   // raw character outside the allowed set
        "?url=a\x80&clientid=7", // raw byte outside ASCII
        "?url=a\x01&clientid=7", // raw control byte
        "?url=a b&clientid=7",   // raw space (the library keeps it in the target)
        "?url=a%00b&clientid=7", // an escaped NUL would cut the URL short
        "?url=u#&clientid=7",    // clientid is in the fragment, not the query
        "?uri=u&clientid=7",     // near-miss key
    };
    for (const char* query : queries)
    {
        for (const char* path : {"/RequestURL", "/DeleteURL"})
        {
            const CRawReply reply = Ask(std::string(path) + query);
            EXPECT_EQ("HTTP/1.1 200 Client", reply.strStatusLine) << path << query;
            EXPECT_EQ(kWrongParameters, reply.strBody) << path << query;
        }
    }
    EXPECT_EQ(0u, m_cache.GetURLCount());
    // The clock stands at 5000, so a stamp left by a refused request would show here as something
    // other than 0.
    EXPECT_EQ(0, m_cache.GetLastChange());
}

TEST_F(LocalAPIServerTest, KeysMatchWithoutRegardToCaseAndTheFirstWins)
{
    EXPECT_EQ("APIResult;00;", AskBody("/RequestURL?URL=u&CLIENTID=7"));
    // Both keys come twice, in different spellings. URL "a" with client "8" is registered, and "b"
    // must not appear at all.
    EXPECT_EQ("APIResult;00;", AskBody("/RequestURL?Url=a&url=b&ClientId=8&clientid=9"));
    ASSERT_NE(nullptr, m_cache.FindEntry("u"));
    EXPECT_EQ(1u, m_cache.FindEntry("u")->m_mapClients.count("7"));
    ASSERT_NE(nullptr, m_cache.FindEntry("a"));
    EXPECT_EQ(1u, m_cache.FindEntry("a")->m_mapClients.count("8"));
    EXPECT_EQ(nullptr, m_cache.FindEntry("b"));
}

TEST_F(LocalAPIServerTest, ValuesArePercentAndPlusDecoded)
{
    // The query is split before it is decoded: %26 and %3D become part of the value, and only the
    // first "=" of a parameter separates key from value. The decoded URLs must differ from one
    // another, because the count after the loop expects one cache entry per case.
    struct
    {
        const char* pszQueryValue;
        std::string strURL;
    } cases[] = {
        {"a+b", "a b"},
        {"a%2Bb", "a+b"},
        {"x%2bc", "x+c"},
        {"http%3A%2F%2Fh%2Fp%3Fq%3D1%26r%3D2", "http://h/p?q=1&r=2"},
        {"http://h/p?q", "http://h/p?q"},
        {"a=b", "a=b"},
        {"%0D%0A%3B", "\r\n;"},
        {"%C3%A9%FF", "\xc3\xa9\xff"},
        {"~-._!$'()*,;:@", "~-._!$'()*,;:@"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ("APIResult;00;", AskBody(std::string("/RequestURL?url=") + c.pszQueryValue + "&clientid=7"))
            << c.pszQueryValue;
        EXPECT_NE(nullptr, m_cache.FindEntry(c.strURL)) << c.pszQueryValue;
    }
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), m_cache.GetURLCount());

    // The client id is decoded the same way.
    AskBody("/RequestURL?url=z&clientid=1+2%33");
    // "1+2%33" becomes "1 23": the plus turns into a space and %33 into the digit 3.
    ASSERT_NE(nullptr, m_cache.FindEntry("z"));
    EXPECT_EQ(1u, m_cache.FindEntry("z")->m_mapClients.count("1 23"));
}

TEST_F(LocalAPIServerTest, MethodIsNotExamined)
{
    const CRawReply reply = Ask("/RequestURL?url=u&clientid=7", "POST");
    EXPECT_EQ("HTTP/1.1 200 Client", reply.strStatusLine);
    EXPECT_EQ("APIResult;00;", reply.strBody);
    EXPECT_NE(nullptr, m_cache.FindEntry("u"));
}

// A reply to HEAD has no body (libevent 2.1 would send one after headers without a
// length), so a request that follows on the same connection is answered in step.
TEST_F(LocalAPIServerTest, HeadIsServedLikeGetWithoutTheBody)
{
    // Both requests go out in one write on one connection, so a stray body after the HEAD reply
    // would land in front of the second reply.
    const std::string raw = Exchange(m_pBase, m_pServer->GetPort(),
                                     "HEAD /RequestURL?url=u&clientid=7 HTTP/1.1\r\nHost: x\r\n\r\n" +
                                         Get("/RequestURL?url=u&clientid=8"));
    EXPECT_EQ(0u, raw.find("HTTP/1.1 200 Client\r\n")) << raw;
    const size_t headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, headEnd) << raw;
    // What follows the first blank line must be the second reply itself. Had the HEAD reply
    // carried its body, the status line found here would start with "APIResult;00;".
    const CRawReply second = SplitReply(raw.substr(headEnd + 4));
    EXPECT_EQ("HTTP/1.1 200 Client", second.strStatusLine) << raw;
    EXPECT_EQ("APIResult;00;", second.strBody);
    const CURLCacheEntry* entry = m_cache.FindEntry("u");
    ASSERT_NE(nullptr, entry);
    // Clients 7 and 8 are both there: HEAD registers its caller just as GET does.
    EXPECT_EQ(2u, entry->m_mapClients.size());
}

TEST_F(LocalAPIServerTest, DeleteWithdrawsOneClientAtATime)
{
    // Withdrawing from a URL the cache has never seen answers success and leaves the time of the
    // last change at 0.
    EXPECT_EQ("APIResult;00;", AskBody("/DeleteURL?url=never&clientid=7"));
    EXPECT_EQ(0, m_cache.GetLastChange());

    AskBody("/RequestURL?url=u&clientid=7");
    AskBody("/RequestURL?url=u&clientid=8");
    m_cache.SetResponse("u", "abc");
    // Moves the clock so that a stamp made by the deletes (5010) differs from one made by the
    // requests (5000).
    m_tNow += 10;

    const CRawReply first = Ask("/DeleteURL?url=u&clientid=7");
    EXPECT_EQ("HTTP/1.1 200 Client", first.strStatusLine);
    EXPECT_EQ("APIResult;00;", first.strBody);
    // Client 8 still wants the URL, so the entry and its response survive the first delete; the
    // second one removes the entry.
    EXPECT_EQ("abc", m_cache.GetResponse("u"));

    EXPECT_EQ("APIResult;00;", AskBody("/DeleteURL?url=u&clientid=8"));
    EXPECT_EQ(nullptr, m_cache.FindEntry("u"));
    EXPECT_EQ(5010, m_cache.GetLastChange());
}

TEST_F(LocalAPIServerTest, HostileClientsDoNotStopTheServer)
{
    // A half-sent request holds its connection but not the loop.
    const TestSocketFd idle = ConnectTo("127.0.0.1", m_pServer->GetPort());
    ASSERT_GE(idle, 0);
    // The request line has no end, so the server has to keep waiting for more on this connection
    // while it answers the others.
    ASSERT_TRUE(SendAll(idle, "GET /RequestURL?url=slow"));

    // A request line beyond the header limit is refused by the HTTP library.
    const std::string huge(CHTTPServer::kMaxHeadersSize + 1024, 'a');
    const CRawReply tooLong = Ask("/RequestURL?url=" + huge + "&clientid=7");
    EXPECT_EQ("HTTP/1.1 400 Bad Request", tooLong.strStatusLine);

    // A body beyond the body limit is refused too.
    const std::string bigBody(CHTTPServer::kMaxBodySize + 1, 'b');
    const std::string post =
        "POST /RequestURL?url=body&clientid=7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody;
    const CRawReply tooBig = SplitReply(Exchange(m_pBase, m_pServer->GetPort(), post));
    EXPECT_EQ("HTTP/1.1 413 Request Entity Too Large", tooBig.strStatusLine);
    // Both oversized requests carried usable parameters, so an empty cache means they were refused
    // before a handler saw them.
    EXPECT_EQ(0u, m_cache.GetURLCount());

    EXPECT_EQ("APIResult;00;", AskBody("/RequestURL?url=u&clientid=7"));
    // Closed only now, so that the normal request above is answered while the half-sent one is
    // still pending.
    TestCloseSocket(idle);
}

// The sockets of the events on base: a server's listener and the connections it has
// accepted and not closed (the test's own client sockets are not on the base).
std::vector<evutil_socket_t> SocketsOnBase(event_base* base)
{
    std::vector<evutil_socket_t> sockets;
    // The callback returns 0 to go on to the next event. It captures nothing, as a C function
    // pointer requires, and gets the list through arg. One connection can have several events with
    // the same descriptor, hence the check for duplicates.
    event_base_foreach_event(
        base,
        [](const event_base*, const event* ev, void* arg)
        {
            auto* found = static_cast<std::vector<evutil_socket_t>*>(arg);
            const evutil_socket_t fd = event_get_fd(ev);
            if (fd != -1 && std::find(found->begin(), found->end(), fd) == found->end())
                found->push_back(fd);
            return 0;
        },
        &sockets);
    return sockets;
}

// libevent writes a reply in parts; with Nagle's delay on the accepted socket, each part
// after the first would wait for the client's delayed acknowledgement (40 ms and more).
TEST_F(LocalAPIServerTest, ListenerAndAcceptedConnectionsSendWithoutNaglesDelay)
{
    const std::string large(40000, 'x');
    m_cache.AddRequest("large", "7");
    m_cache.SetResponse("large", large);
    const std::string request = "GET /RequestURL?url=large&clientid=7 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The connections stay open, so the end of the reply is recognised by size: 13 bytes of prefix
    // and 40000 of response make 40013. The body is split off only once the blank line after the
    // headers has arrived.
    const auto whole = [](const std::string& got)
    { return got.find("\r\n\r\n") != std::string::npos && SplitReply(got).strBody.size() >= 40013; };

    // Two kept connections, each answered once and left open.
    std::vector<TestSocketFd> clients;
    for (int i = 0; i < 2; ++i)
    {
        const TestSocketFd fd = ConnectTo("127.0.0.1", m_pServer->GetPort());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(SendAll(fd, request));
        EXPECT_EQ("APIResult;00;" + large,
                  SplitReply(PumpUntilClosed(m_pBase, fd, std::chrono::seconds(5), whole)).strBody);
    }

    const std::vector<evutil_socket_t> sockets = SocketsOnBase(m_pBase);
    // The count guards the loop below: with a connection already closed, fewer sockets would be
    // checked and the test would still pass.
    EXPECT_EQ(3u, sockets.size()) << "the listener and the two connections";
    for (evutil_socket_t fd : sockets)
        EXPECT_TRUE(platform::StreamIsNoDelay(static_cast<platform::SocketHandle>(fd))) << "socket " << fd;
    for (TestSocketFd fd : clients)
        TestCloseSocket(fd);
}

TEST_F(LocalAPIServerTest, ListensOnLoopbackOnly)
{
    const std::vector<std::string> listeners = ListenerAddresses(m_pServer->GetPort());
    ASSERT_EQ(1u, listeners.size());
    EXPECT_EQ("0100007F", listeners[0]);
    EXPECT_EQ(-1, ConnectTo("127.0.0.2", m_pServer->GetPort()));
}

// Port search on the fixed ports. Where the test may have a network namespace of its own,
// those ports are known free except for the ones the test holds; elsewhere the test
// works around whoever holds them.
class LocalAPIPortSearchTest : public CEventBaseTest
{
protected:
    void SetUp() override
    {
        // Comes first because a socket belongs to the network namespace it was created in; a
        // socket opened earlier would stay in the old one.
        m_bPrivateNetwork = EnterPrivateLoopbackNetwork();
        m_dir.PointDebugLogHere("log");
        CEventBaseTest::SetUp();
    }
    void TearDown() override
    {
        CEventBaseTest::TearDown();
        ReleaseHeld();
        CTestDir::ForgetDebugLog();
    }
    // A port that cannot be taken is passed over without failing the test, so callers check
    // m_vecHeld.size() or PortIsFree() afterwards.
    void Hold(const char* address, int port)
    {
        const TestSocketFd fd = ListenOn(address, static_cast<unsigned short>(port), true);
        if (fd >= 0)
            m_vecHeld.push_back(fd);
    }
    void ReleaseHeld()
    {
        for (TestSocketFd fd : m_vecHeld)
            TestCloseSocket(fd);
        m_vecHeld.clear();
    }
    // Checks that the server listens on 127.0.0.1 alone and serves a request.
    void ExpectServing(CUserInteractSvr& server, CURLCache& cache)
    {
        const std::vector<std::string> listeners = ListenerAddresses(server.GetPort());
        ASSERT_EQ(1u, listeners.size());
        EXPECT_EQ("0100007F", listeners[0]);
        EXPECT_EQ(-1, ConnectTo("127.0.0.2", server.GetPort()));
        const CRawReply reply =
            SplitReply(Exchange(m_pBase, server.GetPort(), Get("/RequestURL?url=u&clientid=7")));
        EXPECT_EQ("APIResult;00;", reply.strBody);
        EXPECT_NE(nullptr, cache.FindEntry("u"));
    }
    std::string Log() const { return CTestDir::Read(m_dir.File("log")); }

    bool m_bPrivateNetwork = false;
    CTestDir m_dir;
    std::vector<TestSocketFd> m_vecHeld;
};

TEST_F(LocalAPIPortSearchTest, FirstFreePortOfTheSearchIsTaken)
{
    if (!m_bPrivateNetwork)
    {
        // Shared network: whoever holds the default port, it is taken for this test.
        std::cout << "[ NOTE     ] no private network namespace; other programs may hold the ports\n";
        Hold("127.0.0.1", CHTTPServer::kDefaultPort);
        ASSERT_FALSE(PortIsFree(CHTTPServer::kDefaultPort));
        // 0 means "none found yet" and also ends the loop, which leaves the lowest free port above
        // the default one: the port the server should reach first.
        unsigned short expected = 0;
        for (int port = CHTTPServer::kDefaultPort + 1;
             port <= CHTTPServer::kDefaultPort + CHTTPServer::kPortRetries && expected == 0; ++port)
            if (PortIsFree(static_cast<unsigned short>(port)))
                expected = static_cast<unsigned short>(port);
        if (expected == 0)
            GTEST_SKIP() << "every port of the search is in use on this machine";
        CURLCache cache(nullptr);
        CUserInteractSvr server(m_pBase, 0, &cache);
        ASSERT_TRUE(server.IsListening());
        EXPECT_EQ(expected, server.GetPort());
        ExpectServing(server, cache);
        return;
    }

    struct
    {
        std::vector<int> vecHeld;
        const char* pszHeldAddress;
        int nExpected;
    } cases[] = {
        {{}, "127.0.0.1", 28324},
        {{28324}, "127.0.0.1", 28325},
        {{28324}, "0.0.0.0", 28325},
        {{28324, 28325, 28327}, "127.0.0.1", 28326},
        {{28324, 28325, 28326, 28327, 28328, 28329, 28330, 28331, 28332, 28333}, "127.0.0.1", 28334},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.nExpected);
        for (int port : c.vecHeld)
            Hold(c.pszHeldAddress, port);
        ASSERT_EQ(c.vecHeld.size(), m_vecHeld.size());
        {
            // The inner scope ends the server before the next case, so that its port is free again
            // by then.
            CURLCache cache(nullptr);
            CUserInteractSvr server(m_pBase, 0, &cache);
            ASSERT_TRUE(server.IsListening());
            EXPECT_EQ(c.nExpected, server.GetPort());
            ExpectServing(server, cache);
        }
        ReleaseHeld();
    }
}

TEST_F(LocalAPIPortSearchTest, SearchGivesUpAfterTenRetries)
{
    // The bound is included: 28324 to 28334 are eleven ports, the first try and ten retries.
    for (int port = CHTTPServer::kDefaultPort; port <= CHTTPServer::kDefaultPort + CHTTPServer::kPortRetries;
         ++port)
    {
        Hold("127.0.0.1", port);
        // On a shared network another program may already hold the port, in which case Hold adds
        // nothing; what matters is that the port is taken. With a private network all eleven must
        // be the test's own.
        ASSERT_FALSE(PortIsFree(static_cast<unsigned short>(port)));
    }
    if (m_bPrivateNetwork)
    {
        ASSERT_EQ(11u, m_vecHeld.size());
    }
    CURLCache cache(nullptr);
    CUserInteractSvr server(m_pBase, 0, &cache);
    EXPECT_FALSE(server.IsListening());
    // After a failed search GetPort() reports the last port tried, while the log line also names
    // the port that was asked for, 0.
    EXPECT_EQ(28334, server.GetPort());
    EXPECT_NE(std::string::npos,
              Log().find("Bind to port 28334(given port: 0) failed when creating HTTP server!\n"));
}

TEST_F(LocalAPIPortSearchTest, GivenPortIsTriedOnce)
{
    const unsigned short port = FreeLoopbackPort();
    Hold("127.0.0.1", port);
    ASSERT_EQ(1u, m_vecHeld.size());
    CURLCache cache(nullptr);
    CUserInteractSvr server(m_pBase, port, &cache);
    EXPECT_FALSE(server.IsListening());
    EXPECT_EQ(port, server.GetPort());
    const std::string line = "Bind to port " + std::to_string(port) + "(given port: " + std::to_string(port) +
                             ") failed when creating HTTP server!\n";
    EXPECT_NE(std::string::npos, Log().find(line));
    // The next port has no listener either, so a port given by the caller does not start a search.
    EXPECT_TRUE(ListenerAddresses(static_cast<unsigned short>(port + 1)).empty());
}

TEST(LocalAPIServerInert, NoBaseNoListener)
{
    CURLCache cache(nullptr);
    CUserInteractSvr server(nullptr, 0, &cache);
    EXPECT_FALSE(server.IsListening());
    // Without an event base not even the port search starts: the port stays 0 instead of the last
    // one tried.
    EXPECT_EQ(0, server.GetPort());
}

TEST(LocalAPIServerInert, NullRequestsAndArgumentsAreIgnored)
{
    std::string url = "stale";
    std::string client = "stale";
    // The output strings are emptied even when there is no request, so a caller that ignores the
    // result does not go on with old values.
    EXPECT_FALSE(GetURLParams(nullptr, url, client));
    EXPECT_EQ("", url);
    EXPECT_EQ("", client);
    SendReply(nullptr, "x");
    CUserInteractSvr::OnRequestURL(nullptr, nullptr);
    CUserInteractSvr::OnDeleteURL(nullptr, nullptr);
    CHTTPServer::GenericRequestCallback(nullptr, nullptr);

    // A request that carries no URI is refused (the library consumes the request).
    evhttp_request* bare = evhttp_request_new(nullptr, nullptr);
    ASSERT_NE(nullptr, bare);
    EXPECT_FALSE(GetURLParams(bare, url, client));
}

} // namespace
