// fault-peer: the misbehaving peers of the fault tests, each a plain-socket
// program that stops by itself.
//
//   fault-peer relay LISTEN_PORT SERVER_PORT SECONDS [options]
//       A UDP relay on 127.0.0.1:LISTEN_PORT between the client (whoever sends
//       to it first) and the server on 127.0.0.1:SERVER_PORT. Options:
//         --drop P --dup P --reorder P   shares (0..1) of the datagrams of each
//                                        direction dropped, sent twice, held back
//                                        behind the next datagram of that direction
//         --drop-acks                    server acknowledgements never reach the client
//         --garbage RATE                 RATE random datagrams a second to the client
//                                        from LISTEN_PORT (the address the client
//                                        takes for the server's)
//         --seed N
//         --start-on-signal              relay faithfully until SIGUSR1 arrives
//       Prints the counts of each direction on standard error every 5 s and at the end.
//   fault-peer flood PORT RATE SECONDS
//       RATE random datagrams a second from a fresh local port to 127.0.0.1:PORT.
//   fault-peer hostile-http PORT SECONDS IDLE SLOW
//       Against the local API on 127.0.0.1:PORT: IDLE connections that send
//       nothing, SLOW connections that send a request one byte every 200 ms, and
//       one request with a query of 1 MB; meanwhile one ordinary request every
//       250 ms, each of which must be answered within 2 s. Exit 0 when every
//       ordinary request was answered in time.
//   fault-peer spoof CLIENT_PORT FROM_ADDR FROM_PORT URL RESPONSE
//       From FROM_ADDR:FROM_PORT, a well-formed URLSubResp asking for an
//       acknowledgement, which sets URL to RESPONSE, sent to the client's UDP
//       port five times. Exit 1 when anything at all comes back within 1 s.
//   fault-peer restarting-server PORT URL SECONDS
//       A cache server on 127.0.0.1:PORT that restarts with a fresh sequence
//       counter: in each session its MSG_GetRandReply, MSG_SigninReply and
//       push carry the numbers 1, 2 and 3 (a repeated request is answered
//       with the same number again). It answers the sign-in (heartbeat
//       interval 2 s) and acknowledges whatever asks for it; once a URL list
//       naming URL arrives it pushes "session N" for URL until acknowledged.
//       After the first session's push it ends the session with a
//       MSG_SigninReject, as a server that lost the client would, so every
//       message of the second session carries a number the first one used.
//       Runs SECONDS; prints each step on standard error.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Whether the relay's faults are switched on (SIGUSR1 switches them on).
volatile sig_atomic_t g_bFaultsOn = 1;
void OnFaultsSignal(int)
{
    g_bFaultsOn = 1;
}

sockaddr_in Loopback(unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int UdpSocket(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(port);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

double Arg(int argc, char** argv, const char* name, double fallback)
{
    for (int i = 0; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atof(argv[i + 1]);
    return fallback;
}

bool Flag(int argc, char** argv, const char* name)
{
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

struct Direction
{
    explicit Direction(const char* n) : name(n) {}
    const char* name;
    unsigned long in = 0, out = 0, dropped = 0, duplicated = 0, reordered = 0;
    std::vector<unsigned char> held; // a datagram held back behind the next one
};

int Relay(int argc, char** argv)
{
    const unsigned short listenPort = static_cast<unsigned short>(std::atoi(argv[2]));
    const unsigned short serverPort = static_cast<unsigned short>(std::atoi(argv[3]));
    const double seconds = std::atof(argv[4]);
    const double drop = Arg(argc, argv, "--drop", 0), dup = Arg(argc, argv, "--dup", 0),
                 reorder = Arg(argc, argv, "--reorder", 0), garbage = Arg(argc, argv, "--garbage", 0);
    const bool dropAcks = Flag(argc, argv, "--drop-acks");
    if (Flag(argc, argv, "--start-on-signal"))
        g_bFaultsOn = 0;
    std::signal(SIGUSR1, OnFaultsSignal);
    std::mt19937 rng(static_cast<unsigned>(Arg(argc, argv, "--seed", 1)));
    std::uniform_real_distribution<double> share(0, 1);

    const int front = UdpSocket(listenPort); // the client's side
    const int back = UdpSocket(0);           // towards the server
    sockaddr_in server = Loopback(serverPort), client{};
    bool haveClient = false;
    Direction up("client->server"), down("server->client");
    unsigned long garbageSent = 0;

    auto forward = [&](Direction& d, int fd, const sockaddr_in& to, const unsigned char* p, size_t n)
    {
        auto send = [&](const unsigned char* b, size_t len)
        {
            sendto(fd, b, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            ++d.out;
        };
        ++d.in;
        if (!g_bFaultsOn)
        {
            send(p, n);
            return;
        }
        if (share(rng) < drop)
        {
            ++d.dropped;
            return;
        }
        if (d.held.empty() && share(rng) < reorder)
        {
            d.held.assign(p, p + n);
            ++d.reordered;
            return;
        }
        send(p, n);
        if (share(rng) < dup)
        {
            send(p, n);
            ++d.duplicated;
        }
        if (!d.held.empty())
        {
            send(d.held.data(), d.held.size());
            d.held.clear();
        }
    };
    auto report = [&]
    {
        for (const Direction* d : {&up, &down})
            std::fprintf(stderr, "relay %s: in %lu out %lu dropped %lu duplicated %lu reordered %lu\n",
                         d->name, d->in, d->out, d->dropped, d->duplicated, d->reordered);
        if (garbage > 0)
            std::fprintf(stderr, "relay garbage to the client: %lu\n", garbageSent);
    };

    const auto start = Clock::now();
    auto lastReport = start;
    unsigned char buf[65536];
    while (Clock::now() - start < std::chrono::duration<double>(seconds))
    {
        pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
        poll(fds, 2, garbage > 0 ? 1 : 100);
        for (;;)
        {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(front, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                break;
            client = from;
            haveClient = true;
            forward(up, back, server, buf, static_cast<size_t>(n));
        }
        for (;;)
        {
            ssize_t n = recv(back, buf, sizeof(buf), 0);
            if (n < 0)
                break;
            if (!haveClient)
                continue;
            if (g_bFaultsOn && dropAcks && n >= 2 && (buf[1] & 0x0F) == 1)
            {
                ++down.in;
                ++down.dropped;
                continue;
            }
            forward(down, front, client, buf, static_cast<size_t>(n));
        }
        if (garbage > 0 && haveClient && g_bFaultsOn)
        {
            static const auto garbageStart = Clock::now();
            const double elapsed = std::chrono::duration<double>(Clock::now() - garbageStart).count();
            while (garbageSent < elapsed * garbage)
            {
                size_t n = rng() % 200;
                for (size_t i = 0; i < n; ++i)
                    buf[i] = static_cast<unsigned char>(rng());
                if (n > 0 && rng() % 2)
                    buf[0] = 0xAF; // half of it with the right magic byte
                sendto(front, buf, n, 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
                ++garbageSent;
            }
        }
        if (Clock::now() - lastReport > std::chrono::seconds(5))
        {
            report();
            lastReport = Clock::now();
        }
    }
    report();
    return 0;
}

int Flood(char** argv)
{
    const unsigned short port = static_cast<unsigned short>(std::atoi(argv[2]));
    const double rate = std::atof(argv[3]), seconds = std::atof(argv[4]);
    const int fd = UdpSocket(0);
    const sockaddr_in to = Loopback(port);
    std::mt19937 rng(7);
    unsigned char buf[256];
    unsigned long sent = 0;
    const auto start = Clock::now();
    for (;;)
    {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed >= seconds)
            break;
        while (sent < elapsed * rate)
        {
            size_t n = rng() % 200;
            for (size_t i = 0; i < n; ++i)
                buf[i] = static_cast<unsigned char>(rng());
            if (n > 0 && rng() % 2)
                buf[0] = 0xAF;
            sendto(fd, buf, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            ++sent;
        }
        usleep(1000);
    }
    std::fprintf(stderr, "flood: %lu datagrams to port %u in %.0f s\n", sent, port, seconds);
    return 0;
}

int Connect(unsigned short port, bool block)
{
    int fd = socket(AF_INET, SOCK_STREAM | (block ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// One ordinary request; the seconds it took to be answered, or -1.
double OrdinaryRequest(unsigned short port, int i)
{
    const auto start = Clock::now();
    int fd = Connect(port, false);
    if (fd < 0)
        return -1;
    const std::string req = "GET /RequestURL?url=http%3A%2F%2Fordinary.test%2F" + std::to_string(i) +
                            "&clientid=77 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string reply;
    size_t sent = 0;
    while (Clock::now() - start < std::chrono::seconds(2))
    {
        pollfd p = {fd, static_cast<short>(POLLIN | (sent < req.size() ? POLLOUT : 0)), 0};
        poll(&p, 1, 50);
        if (sent < req.size() && (p.revents & POLLOUT))
        {
            ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP))
        {
            char b[4096];
            ssize_t n = recv(fd, b, sizeof(b), 0);
            if (n <= 0)
                break;
            reply.append(b, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (reply.find("APIResult;00;") == std::string::npos)
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int HostileHttp(char** argv)
{
    const unsigned short port = static_cast<unsigned short>(std::atoi(argv[2]));
    const double seconds = std::atof(argv[3]);
    const int idleWanted = std::atoi(argv[4]), slowWanted = std::atoi(argv[5]);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    std::vector<int> idle;
    for (int i = 0; i < idleWanted; ++i)
    {
        int fd = Connect(port, false);
        if (fd < 0)
            break;
        idle.push_back(fd);
    }
    std::fprintf(stderr, "hostile-http: %zu idle connections open\n", idle.size());

    // The 1 MB query: the server must refuse it (or close), never take it in.
    {
        int fd = Connect(port, true);
        const std::string big =
            "GET /RequestURL?url=" + std::string(1 << 20, 'q') + "&clientid=9 HTTP/1.1\r\nHost: x\r\n\r\n";
        timeval t = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof(t));
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
        send(fd, big.data(), big.size(), MSG_NOSIGNAL);
        char b[256] = {0};
        ssize_t n = recv(fd, b, sizeof(b) - 1, 0);
        std::fprintf(stderr, "hostile-http: 1 MB query answered: %.40s\n", n > 0 ? b : "(closed)");
        if (n > 0 && std::strstr(b, "APIResult;00;") != nullptr)
        {
            std::fprintf(stderr, "FAIL: the 1 MB query was taken in\n");
            return 1;
        }
        close(fd);
    }

    struct Slow
    {
        int fd;
        size_t sent;
    };
    const std::string slowReq = "GET /RequestURL?url=slow&clientid=5 HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<Slow> slow;
    for (int i = 0; i < slowWanted; ++i)
    {
        int fd = Connect(port, false);
        if (fd >= 0)
            slow.push_back({fd, 0});
    }

    const auto start = Clock::now();
    auto nextSlow = start, nextOrdinary = start;
    int asked = 0, answered = 0;
    double worst = 0;
    while (Clock::now() - start < std::chrono::duration<double>(seconds))
    {
        const auto now = Clock::now();
        if (now >= nextSlow)
        {
            for (Slow& s : slow)
                if (s.sent < slowReq.size() && send(s.fd, slowReq.data() + s.sent, 1, MSG_NOSIGNAL) == 1)
                    ++s.sent;
            nextSlow = now + std::chrono::milliseconds(200);
        }
        if (now >= nextOrdinary)
        {
            const double took = OrdinaryRequest(port, asked++);
            if (took >= 0)
                ++answered, worst = std::max(worst, took);
            else
                std::fprintf(stderr, "hostile-http: ordinary request %d not answered within 2 s\n",
                             asked - 1);
            nextOrdinary = now + std::chrono::milliseconds(250);
        }
        usleep(10000);
    }
    std::fprintf(stderr, "hostile-http: %d of %d ordinary requests answered, slowest %.3f s\n", answered,
                 asked, worst);
    for (int fd : idle)
        close(fd);
    for (Slow& s : slow)
        close(s.fd);
    return answered == asked && asked > 0 ? 0 : 1;
}

int Spoof(char** argv)
{
    const unsigned short clientPort = static_cast<unsigned short>(std::atoi(argv[2]));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[4])));
    if (fd < 0 || inet_pton(AF_INET, argv[3], &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0)
    {
        std::perror("spoof: bind");
        return 2;
    }
    const std::string body = std::string("{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"") +
                             argv[5] + "\",\"Response\":\"" + argv[6] + "\"}}]}\n";
    const sockaddr_in to = Loopback(clientPort);
    for (int i = 0; i < 5; ++i)
    {
        unsigned char header[14] = {0xAF, 0x18, 0, 0, 0, 0, 0, 1, 0x40, static_cast<unsigned char>(i)};
        const uint32_t len = htonl(static_cast<uint32_t>(body.size() + 1));
        std::memcpy(header + 10, &len, 4);
        std::string datagram(reinterpret_cast<char*>(header), sizeof(header));
        datagram += body;
        datagram += '\0';
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) == 1)
    {
        std::fprintf(stderr, "FAIL: the client answered a spoofer at %s:%s\n", argv[3], argv[4]);
        return 1;
    }
    return 0;
}

// The header of a message from the server: big-endian fields, as on the wire.
std::string ServerHeader(unsigned char typeByte, uint32_t clientId, uint16_t serverId, uint16_t seq,
                         uint32_t lenOrData)
{
    unsigned char h[14] = {0xAF, typeByte};
    const uint32_t c = htonl(clientId), l = htonl(lenOrData);
    const uint16_t sv = htons(serverId), q = htons(seq);
    std::memcpy(h + 2, &c, 4);
    std::memcpy(h + 6, &sv, 2);
    std::memcpy(h + 8, &q, 2);
    std::memcpy(h + 10, &l, 4);
    return std::string(reinterpret_cast<char*>(h), sizeof(h));
}

int RestartingServer(char** argv)
{
    const int fd = UdpSocket(static_cast<unsigned short>(std::atoi(argv[2])));
    const std::string url = argv[3];
    const auto end = Clock::now() + std::chrono::duration<double>(std::atof(argv[4]));
    const uint32_t kClientId = 0x51;
    const uint16_t kServerId = 0x0A;
    sockaddr_in client{};
    unsigned session = 1;
    std::string push; // the push waiting for its acknowledgement
    uint16_t pushSeq = 0;
    bool pushed = false; // this session's push was acknowledged
    auto lastPush = Clock::now();
    auto send = [&](const std::string& d)
    { sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof(client)); };

    while (Clock::now() < end)
    {
        if (!push.empty() && Clock::now() - lastPush > std::chrono::seconds(1))
        {
            send(push); // the same message again, until acknowledged
            lastPush = Clock::now();
        }
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        unsigned char buf[65536];
        socklen_t len = sizeof(client);
        const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n < 10 || buf[0] != 0xAF)
            continue;
        const unsigned type = buf[1] & 0x0F;
        const uint16_t theirSeq = static_cast<uint16_t>(buf[8] << 8 | buf[9]);
        if ((buf[1] & 0x10) != 0)
            send(ServerHeader(0x01, 0, 0, theirSeq, 0).substr(0, 10));
        if (type == 1 && !push.empty() && theirSeq == pushSeq)
        {
            std::fprintf(stderr, "session %u: push %u acknowledged\n", session, pushSeq);
            push.clear();
            pushed = true;
            if (session == 1)
            {
                send(ServerHeader(0x05, 0, 0, 4, 0).substr(0, 10));
                std::fprintf(stderr, "session 1 ended; the next one counts from 1 again\n");
                ++session;
                pushed = false;
            }
        }
        else if (type == 2) // MSG_GetRand
            send(ServerHeader(0x03, 0, 0, 1, 0x42u << 24).substr(0, 14));
        else if (type == 6) // MSG_SigninReq
        {
            send(ServerHeader(0x04, kClientId, kServerId, 2, 2));
            std::fprintf(stderr, "session %u: sign-in answered\n", session);
        }
        else if (type == 8 && push.empty() && !pushed &&
                 std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n))
                         .find("\"URL\":\"" + url + "\"") != std::string::npos)
        {
            const std::string body = "{\"Cmd\":\"URLSubResp\",\"URLList\":[{\"URL\":{\"Address\":\"" + url +
                                     "\",\"Response\":\"session " + std::to_string(session) + "\"}}]}\n";
            pushSeq = 3;
            push = ServerHeader(0x18, kClientId, kServerId, pushSeq, static_cast<uint32_t>(body.size() + 1)) +
                   body + std::string(1, '\0');
            send(push);
            lastPush = Clock::now();
            std::fprintf(stderr, "session %u: pushed with sequence %u\n", session, pushSeq);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "relay" && argc >= 5)
        return Relay(argc, argv);
    if (cmd == "flood" && argc >= 5)
        return Flood(argv);
    if (cmd == "hostile-http" && argc >= 6)
        return HostileHttp(argv);
    if (cmd == "spoof" && argc >= 7)
        return Spoof(argv);
    if (cmd == "restarting-server" && argc >= 5)
        return RestartingServer(argv);
    std::fprintf(stderr,
                 "usage: fault-peer relay|flood|hostile-http|spoof|restarting-server ... (see the source)\n");
    return 2;
}
