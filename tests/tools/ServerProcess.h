// Test helpers: runs the real kestrum-server on a free loopback port, and a plain
// UDP socket that talks to it with bytes the test writes itself. Test thread only.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace servertest
{

// Big-endian header bytes, written out field by field.
inline std::string Header(uint8_t typeAndFlags, uint32_t clientId, uint16_t serverId, uint16_t seq)
{
    std::string out;
    out.push_back(static_cast<char>(0xAF));
    out.push_back(static_cast<char>(typeAndFlags));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(clientId >> shift));
    out.push_back(static_cast<char>(serverId >> 8));
    out.push_back(static_cast<char>(serverId));
    out.push_back(static_cast<char>(seq >> 8));
    out.push_back(static_cast<char>(seq));
    return out;
}

inline std::string Be32(uint32_t v)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(v >> shift));
    return out;
}

inline uint32_t Read32(const std::string& s, std::size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

inline uint16_t Read16(const std::string& s, std::size_t at)
{
    return static_cast<uint16_t>((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

// A UDP socket on 127.0.0.1 with an ephemeral port.
class CPeerSocket
{
public:
    // serverIp in host byte order; replies count only from that address and port.
    explicit CPeerSocket(uint16_t serverPort, uint32_t serverIp = INADDR_LOOPBACK)
    {
        m_nFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nFd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        m_server.sin_family = AF_INET;
        m_server.sin_addr.s_addr = htonl(serverIp);
        m_server.sin_port = htons(serverPort);
    }
    ~CPeerSocket() { close(m_nFd); }
    CPeerSocket(const CPeerSocket&) = delete;
    CPeerSocket& operator=(const CPeerSocket&) = delete;

    void Send(const std::string& bytes)
    {
        sendto(m_nFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_server), sizeof m_server);
    }

    // The next datagram from the server's address and port, within timeoutMs.
    std::optional<std::string> Receive(int timeoutMs = 3000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return std::nullopt;
            pollfd pfd{m_nFd, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
                continue;
            std::vector<char> buffer(70000);
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = recvfrom(m_nFd, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0)
                continue;
            if (from.sin_port != m_server.sin_port || from.sin_addr.s_addr != m_server.sin_addr.s_addr)
                continue;
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        }
    }

private:
    int m_nFd = -1;
    sockaddr_in m_server{};
};

// A port of sockType (SOCK_DGRAM, SOCK_STREAM) that nothing uses right now on
// ip (host byte order).
inline uint16_t FreePort(int sockType, uint32_t ip)
{
    const int fd = socket(AF_INET, sockType, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A UDP port that nothing uses right now on ip: on 127.0.0.1 by default;
// INADDR_ANY gives one that is free on every address, as a server bound to
// 0.0.0.0 needs.
inline uint16_t FreeUdpPort(uint32_t ip = INADDR_LOOPBACK)
{
    return FreePort(SOCK_DGRAM, ip);
}

// The server program as a child process, its standard error in a file.
class CServerProcess
{
public:
    CServerProcess(const std::vector<std::string>& args, const std::string& logPath)
    {
        m_nPid = fork();
        if (m_nPid == 0)
        {
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 2);
            std::vector<char*> argv;
            static std::string program = KESTRUM_SERVER_PATH;
            argv.push_back(&program[0]);
            std::vector<std::string> copy = args;
            for (std::string& arg : copy)
                argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~CServerProcess()
    {
        if (m_nPid > 0 && !m_bReaped)
        {
            kill(m_nPid, SIGKILL);
            waitpid(m_nPid, nullptr, 0);
        }
    }
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    // Sends sig and waits (bounded) for the exit; the wait status, or -1.
    int StopWith(int sig, int timeoutMs = 5000)
    {
        kill(m_nPid, sig);
        return WaitExit(timeoutMs);
    }

    // Waits (bounded) for the process to end; the wait status, or -1.
    int WaitExit(int timeoutMs = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            if (waitpid(m_nPid, &status, WNOHANG) == m_nPid)
            {
                m_bReaped = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    pid_t Pid() const { return m_nPid; }

private:
    pid_t m_nPid = -1;
    bool m_bReaped = false;
};

} // namespace servertest
