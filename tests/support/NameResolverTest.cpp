/*
 * Runs host name lookups against DNS servers the tests start themselves: dnsmasq where real server
 * behaviour matters, a scripted server where exact records do. The fixture redirects the resolver
 * file, host.ini and the log into its test directory. ResolveByNetwork asks the servers listed in
 * the resolver file, while ResolveHostName also saves a successful result to host.ini and falls
 * back to it when the network gives nothing. Tests that check log lines must call LogOn() first,
 * and doing so also changes how the hosts file is treated. Dead servers and planted FIFOs are used
 * to check that the waiting stays bounded.
 */
#include "support/NameResolver.h"

#include "common/Dnsmasq.h"
#include "common/DnsmasqScriptedServer.h"
#include "common/Prompt.h"
#include "common/TestDir.h"
#include "common/TestResolver.h"
#include "common/TestSocket.h"
#include "support/DebugLog.h"

#include <chrono>
#include <event2/dns.h>
#include <event2/event.h>
#include <functional>
#include <gtest/gtest.h>

namespace
{

using Addrs = std::vector<std::string>;

// Has to stand directly in the test body: GTEST_SKIP returns from the function it is expanded in,
// so within a helper it would end the helper and let the test run on.
#define REQUIRE_DNSMASQ()                                                                                    \
    if (!CDnsmasq::Available())                                                                              \
    GTEST_SKIP() << "dnsmasq is not installed (" << CDnsmasq::kBinary << ", Debian package dnsmasq-base)"

// The cases whose DNS server is the test's own, on a port of its choosing.
#define REQUIRE_OWN_DNS_SERVER()                                                                             \
    if (!TestResolverAsksServersOnAnyPort())                                                                 \
    GTEST_SKIP() << kResolverPortReason

// The file as Linux writes it: the Windows profile functions write CRLF (the
// Linux writer's own bytes are pinned in linux/ProfileFileLinuxTest.cpp).
std::string LinuxLineEnds(std::string text)
{
    // After the erase, the line feed sits at the same position, so the search can go on from
    // there: "a\r\n\r\n" is cut at 1 and the next pair is found at 2.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.erase(at, 1);
    return text;
}

::testing::AssertionResult Started(CDnsmasq& server, const std::vector<std::string>& config)
{
    // Returning an AssertionResult carries dnsmasq's own error text into the message of the
    // ASSERT_TRUE around the call.
    std::string error;
    if (server.Start(config, &error))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "dnsmasq did not start: " << error;
}

class NameResolverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSetEnv("KESTRUM_DEBUG_MARKER", m_dir.File("marker").c_str());
        TestSetEnv("KESTRUM_LOG_FILE", m_dir.File("client.log").c_str());
        TestSetEnv("KESTRUM_RESOLV_CONF", m_dir.File("resolv.conf").c_str());
        ResetDebugLogSwitchForTest();
        // host.ini is looked up in the module directory, so this is what makes the resolver use
        // the file at IniPath().
        SetModuleDirectoryForTest(m_dir.Path());
    }
    void TearDown() override
    {
        TestSetEnv("KESTRUM_DEBUG_MARKER", nullptr);
        TestSetEnv("KESTRUM_LOG_FILE", nullptr);
        TestSetEnv("KESTRUM_RESOLV_CONF", nullptr);
        ResetDebugLogSwitchForTest();
        SetModuleDirectoryForTest("");
    }
    void LogOn()
    {
        CTestDir::Write(m_dir.File("marker"), "");
        ResetDebugLogSwitchForTest();
        // A fatal assertion leaves only this function. The test that called it is marked as failed
        // but still runs on.
        ASSERT_TRUE(IsDebugLogEnabled());
    }
    void NameServers(const Addrs& servers)
    {
        std::string conf = "# generated for the test\nsearch kestrum.test\n";
        for (const std::string& s : servers)
            conf += "nameserver " + s + "\n";
        CTestDir::Write(m_dir.File("resolv.conf"), conf);
    }
    std::string Log() const { return CTestDir::Read(m_dir.File("client.log")); }
    std::string IniPath() const { return m_dir.File("host.ini"); }
    // Normalised line ends let one expected text serve on both systems.
    std::string Ini() const { return LinuxLineEnds(CTestDir::Read(IniPath())); }

    CTestDir m_dir;
};

TEST_F(NameResolverTest, OnlyAnswerSectionARecordsCountEachOnce)
{
    REQUIRE_OWN_DNS_SERVER();
    using R = ScriptedDnsRecord;
    // Of these six records two addresses may survive: the repeat, the AAAA record and the two
    // records outside the answer section all have to drop out.
    CScriptedDnsServer server({R::A(R::Answer, "192.0.2.7"),
                               R::A(R::Answer, "192.0.2.7"),
                               {R::Answer, 28, std::vector<uint8_t>(16, 0x20)}, // AAAA
                               R::A(R::Answer, "192.0.2.8"),
                               R::A(R::Authority, "192.0.2.20"),
                               R::A(R::Additional, "192.0.2.9")});
    NameServers({server.Server()});
    Addrs addrs = {"stale"};
    EXPECT_EQ(2, ResolveByNetwork("dup.kestrum.test", addrs, true));
    EXPECT_EQ((Addrs{"192.0.2.7", "192.0.2.8"}), addrs);

    // Without clearing, an address already held is not added again.
    addrs = {"192.0.2.8"};
    EXPECT_EQ(2, ResolveByNetwork("dup.kestrum.test", addrs, false));
    EXPECT_EQ((Addrs{"192.0.2.8", "192.0.2.7"}), addrs);
}

TEST_F(NameResolverTest, StopsAtTheFirstServerThatAnswers)
{
    REQUIRE_DNSMASQ();
    CDnsmasq second;
    CDnsmasq third;
    ASSERT_TRUE(Started(second, {"host-record=svc.kestrum.test,192.0.2.7"}));
    // A different address for the same name shows which of the two servers supplied the result.
    ASSERT_TRUE(Started(third, {"host-record=svc.kestrum.test,192.0.2.99"}));

    CScriptedDnsServer silent({}, true);
    // Nobody listens on this port, so a refusal may come back at once, whereas the silent server
    // can only be given up on after a wait.
    uint16_t closedPort = dnstest::FreeUdpPort();
    struct Case
    {
        const char* what;
        std::string first;
    } cases[] = {{"silent server", silent.Server()},
                 {"closed port", "127.0.0.1:" + std::to_string(closedPort)}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        NameServers({c.first, second.Server(), third.Server()});
        // The steady clock does not jump when the system time is changed during the wait.
        auto start = std::chrono::steady_clock::now();
        Addrs addrs;
        EXPECT_EQ(1, ResolveByNetwork("svc.kestrum.test", addrs, true));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ((Addrs{"192.0.2.7"}), addrs);
        EXPECT_LT(seconds, 10.0) << "an unanswering server must cost a bounded wait";
    }
    // At least one, since a query may be repeated. Without this check the test would also pass if
    // the first server were skipped.
    EXPECT_GE(silent.Queries(), 1);
    ASSERT_TRUE(second.FlushQueryLog());
    EXPECT_TRUE(second.WasAskedFor("svc.kestrum.test"));
    // Flushing must succeed before the log is searched: a name missing from an incomplete log
    // would prove nothing. The check covers both rounds, as the third server ran through both.
    ASSERT_TRUE(third.FlushQueryLog());
    EXPECT_FALSE(third.WasAskedFor("svc.kestrum.test")) << third.QueryLog();
}

TEST_F(NameResolverTest, HostsFileBypassedWithLogOffFollowedWithLogOn)
{
    REQUIRE_DNSMASQ();
    // The hosts file maps localhost to 127.0.0.1; the DNS server says otherwise.
    CDnsmasq dns;
    ASSERT_TRUE(Started(dns, {"address=/localhost/192.0.2.50"}));
    NameServers({dns.Server()});

    Addrs addrs;
    // With the log off the DNS server's answer wins over the hosts file.
    EXPECT_EQ(1, ResolveByNetwork("localhost", addrs, true));
    EXPECT_EQ((Addrs{"192.0.2.50"}), addrs);

    LogOn();
    // Only the log switch has changed since the last call, so it alone explains the different
    // answer. The old address is dropped because the list is cleared again.
    EXPECT_EQ(1, ResolveByNetwork("localhost", addrs, true));
    EXPECT_EQ((Addrs{"127.0.0.1"}), addrs);
}

TEST_F(NameResolverTest, SavedAddressesComeBackWhenTheNetworkFails)
{
    REQUIRE_OWN_DNS_SERVER();
    using R = ScriptedDnsRecord;
    // A comment and a foreign section, which saving must leave byte for byte in front of its own
    // section.
    std::string before = "; kept\n[Other]\nx=1\n";
    CTestDir::Write(IniPath(), before);
    {
        // Lives only to the end of this block, so the second lookup cannot reach it.
        CScriptedDnsServer server({R::A(R::Answer, "192.0.2.7"), R::A(R::Answer, "192.0.2.8")});
        NameServers({server.Server()});
        Addrs addrs;
        EXPECT_EQ(2, ResolveHostName("two.kestrum.test", addrs, true));
        EXPECT_EQ((Addrs{"192.0.2.7", "192.0.2.8"}), addrs);
    }
    // The section is added at the end of the file, and each address is followed by a separator,
    // the last one included.
    std::string saved = before + "[DNSNames]\ntwo.kestrum.test=192.0.2.7;192.0.2.8;\n";
    EXPECT_EQ(saved, Ini());

    // Now the only server answers without any address.
    CScriptedDnsServer empty({});
    NameServers({empty.Server()});
    Addrs addrs = {"previous"};
    // The network gives no address, so the two saved ones replace "previous".
    EXPECT_EQ(2, ResolveHostName("two.kestrum.test", addrs, true));
    EXPECT_EQ((Addrs{"192.0.2.7", "192.0.2.8"}), addrs);
    EXPECT_EQ(saved, Ini()) << "a failed resolution must leave the file as it was";
    // Shows that the network was asked before the saved list was used.
    EXPECT_GE(empty.Queries(), 1);

    // A name never resolved has nothing saved; the file stays as it was.
    addrs = {"previous"};
    // Neither source knows the name: the result is 0, the caller's list is still cleared, and no
    // entry without addresses is written to the file.
    EXPECT_EQ(0, ResolveHostName("never.kestrum.test", addrs, true));
    EXPECT_TRUE(addrs.empty());
    EXPECT_EQ(0, ResolveHostName("", addrs, true));
    EXPECT_EQ(saved, Ini());
}

TEST_F(NameResolverTest, FileValuesSplitAtSemicolons)
{
    struct Case
    {
        const char* value;
        Addrs expected;
    } cases[] = {
        {"192.0.2.7;;192.0.2.8", {"192.0.2.7", "192.0.2.8"}},
        {"192.0.2.7;192.0.2.8", {"192.0.2.7", "192.0.2.8"}},
        {";192.0.2.7;", {"192.0.2.7"}},
        {";;", {}},
        {"", {}},
    };
    for (const Case& c : cases)
    {
        // Section and key are spelled in another case than the reader's "DNSNames" and "host", so
        // the lookup has to ignore case.
        CTestDir::Write(IniPath(), std::string("[dnsnames]\nHOST.kestrum.test=") + c.value + "\n");
        Addrs addrs = {"previous"};
        EXPECT_EQ(static_cast<int>(c.expected.size()), LoadHostFromIni("host.kestrum.test", addrs, true))
            << c.value;
        EXPECT_EQ(c.expected, addrs) << c.value;
    }
    // Without clearing, the file's addresses are appended as they are.
    CTestDir::Write(IniPath(), "[DNSNames]\nh=192.0.2.7;\n");
    Addrs addrs = {"192.0.2.7"};
    // Unlike ResolveByNetwork, loading does not drop repeats. The file holds one address but the
    // result is 2, the length of the list afterwards.
    EXPECT_EQ(2, LoadHostFromIni("h", addrs, false));
    EXPECT_EQ((Addrs{"192.0.2.7", "192.0.2.7"}), addrs);
    // The old value is replaced under the same key; no second line for "h" may appear.
    EXPECT_EQ(1, SaveHostToIni("h", Addrs{"192.0.2.9"}));
    EXPECT_EQ("[DNSNames]\nh=192.0.2.9;\n", Ini());
}

// Lists whose value ("a;b;...;") ends just below, at and just above the 255
// characters a reader takes: 22 addresses of 10 characters (242 with their
// separators), then one more whose length moves the end across the limit, and
// a list far over it. Saving keeps only whole addresses that fit; a value an
// older client wrote whole comes back without an address the cut ends.
TEST_F(NameResolverTest, LongListsKeepOnlyWholeAddresses)
{
    const struct
    {
        const char* name;
        Addrs list;
        // Saving counts the separator too. With 13 more characters and their ";" the value is 242
        // + 14 = 256 long, one over the limit, so the last address is left out.
        int saved;  // addresses written by SaveHostToIni
        int loaded; // addresses read back from the whole list as an older client wrote it
    } cases[] = {
        {"value 254 long", {"10.9.99.123"}, 23, 23},
        {"value 255 long", {"10.99.99.123"}, 23, 23},
        {"value 256 long: the cut falls on the last separator", {"100.99.99.123"}, 22, 23},
        {"value 257 long: the last address loses one digit", {"100.199.99.123"}, 22, 22},
        {"value 258 long", {"100.199.199.123"}, 22, 22},
        {"thirty more", Addrs(30, "10.9.8.123"), 23, 23},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Addrs list;
        for (int i = 0; i < 22; ++i)
            list.push_back("10.9.9." + std::to_string(100 + i));
        list.insert(list.end(), c.list.begin(), c.list.end());
        std::string whole;
        for (const std::string& a : list)
            whole += a + ";";

        EXPECT_EQ(c.saved, SaveHostToIni("many.kestrum.test", list));
        // The file holds a single key, so everything behind the first "=" is the value and its
        // line feed.
        const std::string value = Ini().substr(Ini().find('=') + 1);
        EXPECT_LE(value.size(), 256u) << "255 characters and the line feed";
        // Compares with the start of the full list at the saved length, so a skipped, reordered or
        // shortened address shows up here.
        EXPECT_EQ(whole.substr(0, value.size() - 1) + "\n", value) << "whole addresses, in order";
        Addrs got;
        EXPECT_EQ(c.saved, LoadHostFromIni("many.kestrum.test", got, true));
        EXPECT_EQ(Addrs(list.begin(), list.begin() + c.saved), got);

        // Written past SaveHostToIni, which would shorten the list, so that the reader meets the
        // value at full length.
        CTestDir::Write(IniPath(), "[DNSNames]\nmany.kestrum.test=" + whole + "\n");
        got.clear();
        EXPECT_EQ(c.loaded, LoadHostFromIni("many.kestrum.test", got, true));
        EXPECT_EQ(Addrs(list.begin(), list.begin() + c.loaded), got);
        // The same without the final separator, as another writer may leave it.
        whole.pop_back();
        // Each value is now one character shorter. The 256 case becomes exactly 255 and must load
        // in full, while the 257 case becomes 256 and still loses a digit. The reader therefore
        // cannot judge by a missing final separator alone; it has to know whether the cut fell
        // inside an address.
        CTestDir::Write(IniPath(), "[DNSNames]\nmany.kestrum.test=" + whole + "\n");
        got.clear();
        EXPECT_EQ(c.loaded, LoadHostFromIni("many.kestrum.test", got, true));
    }
}

TEST_F(NameResolverTest, NameServersComeFromTheResolverFile)
{
    LogOn();
    // Three lines qualify. Blanks around the entry are dropped and a tab separates as well as a
    // space, but comments, the longer word "nameservers" and a line without a value are passed
    // over.
    CTestDir::Write(m_dir.File("resolv.conf"), "# comment\n"
                                               "; nameserver 192.0.2.3\n"
                                               "domain kestrum.test\n"
                                               "nameserver 127.0.0.1:5353\n"
                                               "  nameserver\t192.0.2.1  \n"
                                               "nameservers 192.0.2.2\n"
                                               "nameserver\n"
                                               "nameserver [::1]:5353\n");
    Addrs servers = {"stale"};
    EXPECT_EQ(3, GetNameServers(servers));
    EXPECT_EQ((Addrs{"127.0.0.1:5353", "192.0.2.1", "[::1]:5353"}), servers);
    std::string log = Log();
    // The heading and the servers are separate log lines, each with its own prefix, and a tab
    // marks the servers.
    EXPECT_NE(std::string::npos, log.find(": DNS Servers:\n"));
    EXPECT_NE(std::string::npos, log.find(": \t127.0.0.1:5353\n"));
    EXPECT_NE(std::string::npos, log.find(": \t192.0.2.1\n"));

    // A file without servers gives the one empty entry, which nslookup refuses.
    CTestDir::Write(m_dir.File("resolv.conf"), "search kestrum.test\n");
    EXPECT_EQ(1, GetNameServers(servers));
    EXPECT_EQ((Addrs{""}), servers);
    Addrs addrs;
    EXPECT_EQ(0, ResolveByNetwork("", addrs, true)); // an empty name asks nobody
    LogOn();
    EXPECT_EQ(0, nslookup("", "h.kestrum.test", addrs, true));
    EXPECT_EQ(0, nslookup("127.0.0.1:5353", "", addrs, true));
    EXPECT_NE(std::string::npos, Log().find(": \t\n"));
    size_t first = Log().find(": Invalid parameters for nslookup\n");
    ASSERT_NE(std::string::npos, first);
    // Searching on from behind the first hit makes sure that two lines exist, as a missing server
    // and a missing name are each refused.
    EXPECT_NE(std::string::npos, Log().find(": Invalid parameters for nslookup\n", first + 1));

    TestRemoveFile(m_dir.File("resolv.conf"));
    // A missing file is told apart from one without servers: here the list is empty and the result
    // 0, not one empty entry.
    EXPECT_EQ(0, GetNameServers(servers));
    EXPECT_TRUE(servers.empty());
    // 2 is the system's error code for a file that does not exist.
    EXPECT_NE(std::string::npos, Log().find(": GetNetworkParams failed with error: 2\n"));
}

TEST_F(NameResolverTest, QueriesAreLogged)
{
    REQUIRE_DNSMASQ();
    CDnsmasq dns;
    // The local= entry makes dnsmasq answer for this domain by itself without forwarding, so an
    // unknown name in it is reported as not existing and needs no outside server.
    ASSERT_TRUE(Started(dns, {"local=/kestrum.test/", "host-record=svc.kestrum.test,192.0.2.7"}));
    CScriptedDnsServer empty({});
    LogOn();
    Addrs addrs;
    EXPECT_EQ(1, nslookup(dns.Server(), "svc.kestrum.test", addrs, true));
    EXPECT_EQ(0, nslookup(dns.Server(), "nothere.kestrum.test", addrs, true));
    EXPECT_EQ(0, nslookup(empty.Server(), "svc.kestrum.test", addrs, true));
    std::string log = Log();
    EXPECT_NE(std::string::npos,
              log.find(": Try to resolve: svc.kestrum.test from name server:" + dns.Server() + "\n"));
    EXPECT_NE(std::string::npos,
              log.find(": Try to resolve: nothere.kestrum.test from name server:" + dns.Server() + "\n"));
    EXPECT_NE(std::string::npos, log.find(": DnsQuery Failed: name does not exist\n")) << log;
    // An answer without addresses is no failure: only its "Try to resolve" line.
    size_t emptyTry = log.find("from name server:" + empty.Server() + "\n");
    // The search for a failure starts at this line because the failed lookup before it has already
    // logged one. The query to the empty server was the last, so nothing later can disturb the
    // check.
    ASSERT_NE(std::string::npos, emptyTry);
    EXPECT_EQ(std::string::npos, log.find("DnsQuery Failed", emptyTry));
}

// Global because libevent's log callback is a plain function that receives no user pointer.
std::vector<std::string> g_vecLibeventLog;

void CaptureLibeventLog(int severity, const char* msg)
{
    g_vecLibeventLog.push_back(std::to_string(severity) + " " + msg);
}

// The resolver sets none of libevent's process-wide logging: a host's evdns
// messages reach the host's libevent log before and after our lookups, and our
// lookups (a server that never answers, a server given by name) put
// nothing there.
TEST_F(NameResolverTest, LookupsLeaveTheProcessLibeventLogAlone)
{
    REQUIRE_OWN_DNS_SERVER();
    // Bound but not read, so queries are accepted by the system and stay without a reply. A closed
    // port could be reported back and end the lookup early.
    TestSocketFd silent = TestOpenSocket(AF_INET, SOCK_DGRAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(TestBind(silent, addr));
    const std::string silentServer = "127.0.0.1:" + std::to_string(LocalPortOf(silent));

    g_vecLibeventLog.clear();
    // Installed before the first lookup, so a resolver that set its own callback would displace
    // this one and the host's message further down would be missing.
    event_set_log_callback(CaptureLibeventLog);
    LogOn();
    Addrs addrs;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, nslookup(silentServer, "svc.kestrum.test", addrs, true));
    auto waited = std::chrono::steady_clock::now() - start;
    // The result does not matter and depends on the machine; only what the lookup logs through
    // libevent is checked.
    nslookup("localhost", "svc.kestrum.test", addrs, true); // a name, through the system resolver
    // A copy taken before the process's own evdns use, which keeps the messages of the two apart.
    std::vector<std::string> ours = g_vecLibeventLog;

    // The process's own evdns use still logs through libevent's log.
    event_base* base = event_base_new();
    // The 0 keeps evdns from loading the system's name servers, so the bad one added next is the
    // only cause for a message.
    evdns_base* dns = evdns_base_new(base, 0);
    evdns_base_nameserver_ip_add(dns, "hosts-own-bad-server");
    // The evdns base works on the event base and has to be freed before it.
    evdns_base_free(dns, 0);
    event_base_free(base);
    std::vector<std::string> all = g_vecLibeventLog;
    // Null gives logging back to libevent's default, so that later tests do not write into the
    // vector.
    event_set_log_callback(nullptr);
    TestCloseSocket(silent);

    for (const std::string& line : ours)
        ADD_FAILURE() << "our lookup logged through libevent: " << line;
    // Exactly one more line: the callback is still in place after the lookups, and the host's
    // message arrived once.
    ASSERT_EQ(ours.size() + 1, all.size());
    EXPECT_NE(std::string::npos, all.back().find("hosts-own-bad-server")) << all.back();
    EXPECT_NE(std::string::npos, Log().find(": DnsQuery Failed: request timed out\n")) << Log();
    EXPECT_LT(waited, std::chrono::seconds(4));
}

TEST_F(NameResolverTest, NameServerMayBeAnIPv6AddressWithAPort)
{
    REQUIRE_DNSMASQ();
    if (!TestHasIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback address here";
    CDnsmasq dns;
    ASSERT_TRUE(Started(dns, {"listen-address=::1", "host-record=svc.kestrum.test,192.0.2.7"}));
    // The brackets separate the port from the colons of the address itself.
    NameServers({"[::1]:" + std::to_string(dns.Port())});
    Addrs addrs;
    EXPECT_EQ(1, ResolveByNetwork("svc.kestrum.test", addrs, true));
    EXPECT_EQ((Addrs{"192.0.2.7"}), addrs);
}

// A FIFO planted as host.ini or as the resolver file, with nobody at its
// other end: each read and write returns at once with a logged refusal, and
// the FIFO stays as it was.
TEST_F(NameResolverTest, PlantedFifosAreRefusedAtOnce)
{
    if (!TestSystemHasFifos())
        GTEST_SKIP() << "plants FIFOs, which Windows file systems do not have";
    // Must come before the calls, since each refusal is recognised by its line in the log.
    LogOn();
    const std::string resolvConf = m_dir.File("resolv.conf");
    ASSERT_TRUE(TestMakeFifo(IniPath()));
    ASSERT_TRUE(TestMakeFifo(resolvConf));
    struct Case
    {
        const char* what;
        // The write case expects 1 although the FIFO takes nothing: SaveHostToIni's result does
        // not tell whether the file was written.
        std::function<bool()> call; // true when the result is the refusal's
        std::string line;
    };
    const Case cases[] = {
        {"host.ini read",
         []
         {
             Addrs addrs = {"previous"};
             return LoadHostFromIni("h.kestrum.test", addrs, true) == 0 && addrs.empty();
         },
         "Profile file " + IniPath() + " not read: not a regular file\n"},
        {"host.ini write", [] { return SaveHostToIni("h.kestrum.test", Addrs{"192.0.2.7"}) == 1; },
         "Profile file " + IniPath() + " not written: not a regular file\n"},
        {"resolver file",
         []
         {
             Addrs servers = {"stale"};
             return GetNameServers(servers) == 0 && servers.empty();
         },
         "Resolver file " + resolvConf + " not read: not a regular file\n"},
    };
    for (const Case& c : cases)
    {
        // A true result is turned into status 0, so a wrong result and a call that does not return
        // in five seconds both fail the comparison.
        EXPECT_EQ(0, ExitStatusWithin(5, [&c] { return c.call() ? 0 : 1; })) << c.what;
        EXPECT_NE(std::string::npos, Log().find(c.line)) << c.what << "\n" << Log();
    }
    // Checked after all the calls, so a write that replaced the FIFO with a regular file is
    // noticed too.
    EXPECT_TRUE(TestIsFifo(IniPath()));
    EXPECT_TRUE(TestIsFifo(resolvConf));
}

TEST_F(NameResolverTest, ModuleDirectoryIsTheExecutablesDirectory)
{
    // SetUp() has redirected the module directory, which must be undone before the executable's
    // own can be seen.
    SetModuleDirectoryForTest("");
    std::string path = GetModulePath();
    ASSERT_FALSE(path.empty());
    std::string dir = GetModuleDirectory();
    const size_t cut = path.find_last_of("/\\");
    ASSERT_NE(std::string::npos, cut) << path;
    const char separator = path[cut]; // the system's: '/' on Linux, '\\' on Windows
    // The directory keeps its final separator: /opt/app/client would give /opt/app/.
    EXPECT_EQ(path.substr(0, cut + 1), dir);
    EXPECT_EQ(separator, dir.back());
    SetModuleDirectoryForTest(m_dir.Path());
    // The path was set without a final separator, and one is added, so callers can append a file
    // name in both cases.
    EXPECT_EQ(m_dir.Path() + separator, GetModuleDirectory());
}

} // namespace
