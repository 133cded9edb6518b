// A real DNS server for one test: dnsmasq on a free loopback port with a
// generated configuration and a query log, plus hand-written DNS probe
// queries. Used from the test's main thread only.
#pragma once

#include "common/TestDir.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> q = BuildQuery(0x4b51, name);
    bool ok = false;
    if (sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
        static_cast<ssize_t>(q.size()))
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) == 1)
        {
            uint8_t buf[512];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            ok = n >= 12 && buf[0] == 0x4b && buf[1] == 0x51;
        }
    }
    close(fd);
    return ok;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

} // namespace dnstest

class CDnsmasq
{
public:
    static constexpr const char* kBinary = "/usr/sbin/dnsmasq";
    // Names under this domain are answered by every instance, for probes.
    static constexpr const char* kProbeDomain = "probe.kestrum.test";

    static bool Available() { return access(kBinary, X_OK) == 0; }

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

    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 200; ++i)
        {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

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
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
        std::string confArg = "--conf-file=" + m_dir.File("dnsmasq.conf");
        std::string outPath = m_dir.File("dnsmasq.out");

        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0)
        {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0)
            {
                dup2(out, 1);
                dup2(out, 2);
            }
            if (geteuid() == 0)
                execl(kBinary, "dnsmasq", "-k", confArg.c_str(), "--user=root", static_cast<char*>(nullptr));
            else
                execl(kBinary, "dnsmasq", "-k", confArg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 50; ++i)
        {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            {
                m_pid = -1;
                if (pError != nullptr)
                    *pError = CTestDir::Read(outPath);
                return false;
            }
            if (dnstest::ProbeOnce(m_nPort, std::string("ready.") + kProbeDomain, 100))
                return true;
        }
        if (pError != nullptr)
            *pError = "dnsmasq did not answer within 5 s: " + CTestDir::Read(outPath);
        return false;
    }

    CTestDir m_dir;
    pid_t m_pid = -1;
    uint16_t m_nPort = 0;
    int m_nFlushes = 0;
};
