// bench_UdpEcho: the anchor of the server's throughput figure, one thread
// echoing UDP datagrams back to their senders.
//
//   bench_UdpEcho --listen 127.0.0.1:PORT [--batch N] [--rcvbuf BYTES] [--threads N]
//
// --batch 1 (the default) is the plain loop: one recvfrom and one sendto per
// datagram, blocking. --batch N above 1 takes up to N datagrams per recvmmsg
// (waiting for the first only) and returns them with one sendmmsg. --threads N
// runs N such loops, each on a socket of its own bound with SO_REUSEPORT: not
// the anchor, but the most a load generator can get answered by N threads.
// Prints "ready" once listening; runs until SIGINT or SIGTERM and then prints
// the datagrams echoed.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

std::atomic<bool> g_bStop{false};

// Echoes datagrams on fd until the process is told to stop; returns how many.
unsigned long long Echo(int fd, unsigned batch)
{
    unsigned long long echoed = 0;
    if (batch == 1)
    {
        char buf[65536];
        while (!g_bStop)
        {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                continue;
            if (sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len) >= 0)
                ++echoed;
        }
    }
    else
    {
        std::vector<char> bufs(std::size_t(batch) * 2048);
        std::vector<sockaddr_in> from(batch);
        std::vector<iovec> iov(batch);
        std::vector<mmsghdr> msgs(batch);
        while (!g_bStop)
        {
            for (unsigned i = 0; i < batch; ++i)
            {
                iov[i] = {&bufs[std::size_t(i) * 2048], 2048};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            }
            const int n = recvmmsg(fd, msgs.data(), batch, MSG_WAITFORONE, nullptr);
            if (n <= 0)
                continue;
            for (int i = 0; i < n; ++i)
                iov[i].iov_len = msgs[i].msg_len;
            const int sent = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
            if (sent > 0)
                echoed += static_cast<unsigned>(sent);
        }
    }
    return echoed;
}

} // namespace

int main(int argc, char** argv)
{
    std::string listen;
    unsigned batch = 1;
    int rcvbuf = 0;
    unsigned threads = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--listen" && i + 1 < argc)
            listen = argv[++i];
        else if (a == "--batch" && i + 1 < argc)
            batch = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--rcvbuf" && i + 1 < argc)
            rcvbuf = std::atoi(argv[++i]);
        else if (a == "--threads" && i + 1 < argc)
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else
        {
            std::fprintf(stderr, "usage: bench_UdpEcho --listen ADDR:PORT [--batch N] [--rcvbuf BYTES]\n");
            return 2;
        }
    }
    const std::size_t colon = listen.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (colon == std::string::npos ||
        inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1 || batch == 0 ||
        batch > 1024)
    {
        std::fprintf(stderr, "usage: bench_UdpEcho --listen ADDR:PORT [--batch N] [--rcvbuf BYTES]\n");
        return 2;
    }
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1)));

    // The loops run with SIGINT and SIGTERM blocked; the main thread waits for
    // them, then shuts the sockets down, which ends every blocking receive.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::vector<int> fds;
    for (unsigned t = 0; t < threads; ++t)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (fd < 0 || (threads > 1 && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        {
            std::perror("bench_UdpEcho: bind");
            return 1;
        }
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        fds.push_back(fd);
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<unsigned long long> echoed(threads, 0);
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t)
        running.emplace_back([&, t]() { echoed[t] = Echo(fds[t], batch); });
    int sig = 0;
    sigwait(&stop, &sig);
    g_bStop = true;
    for (int fd : fds)
        shutdown(fd, SHUT_RDWR);
    unsigned long long total = 0;
    for (unsigned t = 0; t < threads; ++t)
    {
        running[t].join();
        total += echoed[t];
        close(fds[t]);
    }
    std::printf("echoed %llu\n", total);
    return 0;
}