// A real DNS server for one test: dnsmasq on a free loopback port with a
// generated configuration and a query log, plus hand-written DNS probe
// queries. Used from the test's main thread only.
#pragma once

#include "common/TestDir.h"
#include "common/TestProcess.h"
#include "common/TestResolver.h"
#include "common/TestSocket.h"
#include "common/TestUsers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dnstest
{

// A DNS query for the A record of name, written byte by byte.
inline std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& name)
{
    std::vector<uint8_t> q = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size())
    {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back(static_cast<uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {0, 1, 0, 1});
    return q;
}

// Sends one query to 127.0.0.1:port and waits up to timeoutMs for any reply
// with the same id.
inline bool ProbeOnce(uint16_t port, const std::string& name, int timeoutMs)
{
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_DGRAM);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> q = BuildQuery(0x4b51, name);
    bool ok = false;
    if (TestSendTo(fd, q.data(), q.size(), to) == static_cast<long>(q.size()) && WaitReadable(fd, timeoutMs))
    {
        uint8_t buf[512];
        long n = TestRecvNow(fd, buf, sizeof(buf));
        ok = n >= 12 && buf[0] == 0x4b && buf[1] == 0x51;
    }
    TestCloseSocket(fd);
    return ok;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreeUdpPort()
{
    TestSocketFd fd = TestOpenSocket(AF_INET, SOCK_DGRAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    if (fd >= 0 && TestBind(fd, a))
        port = LocalPortOf(fd);
    TestCloseSocket(fd);
    return port;
}

} // namespace dnstest

class CDnsmasq
{
public:
    static constexpr const char* kBinary = "/usr/sbin/dnsmasq";
    // Names under this domain are answered by every instance, for probes.
    static constexpr const char* kProbeDomain = "probe.kestrum.test";

    // Where the library asks a server on a port of its own (Linux) and
    // dnsmasq is installed.
    static bool Available() { return TestResolverAsksServersOnAnyPort() && TestPathExists(kBinary); }

    CDnsmasq() = default;
    CDnsmasq(const CDnsmasq&) = delete;
    CDnsmasq& operator=(const CDnsmasq&) = delete;
    ~CDnsmasq() { Stop(); }

    // Starts dnsmasq with the given extra configuration lines (for example
    // "host-record=a.test,192.0.2.7") and waits until it answers a probe.
    bool Start(const std::vector<std::string>& config, std::string* pError)
    {
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            m_nPort = dnstest::FreeUdpPort();
            if (m_nPort != 0 && TryStart(config, pError))
                return true;
            Stop();
        }
        return false;
    }

    void Stop() { m_pServer.reset(); }

    uint16_t Port() const { return m_nPort; }
    // The form of a resolv.conf nameserver value that names this server.
    std::string Server() const { return "127.0.0.1:" + std::to_string(m_nPort); }
    std::string QueryLog() const { return CTestDir::Read(m_dir.File("queries.log")); }
    // Whether the query log shows an A query for name. The resolver may mix
    // the case of the names it asks for, so the case is ignored.
    bool WasAskedFor(const std::string& name) const
    {
        return Lower(QueryLog()).find("query[a] " + Lower(name) + " ") != std::string::npos;
    }

    // Sends a probe for a fresh name and waits until it shows in the query log,
    // so every query that reached the server before it is logged too.
    bool FlushQueryLog()
    {
        std::string name = "flush" + std::to_string(++m_nFlushes) + "." + kProbeDomain;
        if (!dnstest::ProbeOnce(m_nPort, name, 2000))
            return false;
        for (int i = 0; i < 300; ++i)
        {
            if (WasAskedFor(name))
                return true;
            TestSleepMs(10);
        }
        return false;
    }

private:
    static std::string Lower(std::string text)
    {
        for (char& c : text)
        {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }

    bool TryStart(const std::vector<std::string>& config, std::string* pError)
    {
        std::string conf =
            "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=127.0.0.1\nlog-queries\npid-file=\n";
        conf += "port=" + std::to_string(m_nPort) + "\n";
        conf += "log-facility=" + m_dir.File("queries.log") + "\n";
        conf += std::string("address=/") + kProbeDomain + "/192.0.2.254\n";
        for (const std::string& line : config)
            conf += line + "\n";
        CTestDir::Write(m_dir.File("dnsmasq.conf"), conf);
        const std::string confArg = "--conf-file=" + m_dir.File("dnsmasq.conf");
        std::vector<std::string> args = {"-k", confArg};
        if (TestEffectiveUserId() == 0)
            args.push_back("--user=root");
        m_pServer.reset(new CTestChild);
        if (!m_pServer->StartProgram(kBinary, args))
            return false;
        for (int i = 0; i < 50; ++i)
        {
            if (!m_pServer->Running())
            {
                if (pError != nullptr)
                    *pError = m_pServer->Output();
                return false;
            }
            if (dnstest::ProbeOnce(m_nPort, std::string("ready.") + kProbeDomain, 100))
                return true;
        }
        if (pError != nullptr)
            *pError = "dnsmasq did not answer within 5 s: " + m_pServer->Output();
        return false;
    }

    CTestDir m_dir;
    std::unique_ptr<CTestChild> m_pServer; // dnsmasq, killed when it goes
    uint16_t m_nPort = 0;
    int m_nFlushes = 0;
};
