// Requests to the local API through the real server: evhttp's parsing of the
// request, the path handlers, GetURLParams' query decoding and the URL store.
// One server listens on 127.0.0.1 on a private event base; each input is sent
// on a fresh TCP connection, the write side is shut, and the loop runs until
// the server has closed the connection (bounded).
//
// Input: first byte even: the rest is a request target, sent as
// "GET <target> HTTP/1.1" with a Host header and "Connection: close";
// first byte odd: the rest is sent as it stands.
#include "http/UserInteractSvr.h"
#include "protocol/URLCache.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

struct Server
{
    event_base* base = nullptr;
    CURLCache* cache = nullptr;
    CUserInteractSvr* api = nullptr;
};

Server& GetServer()
{
    static Server server = []
    {
        Server s;
        s.base = event_base_new();
        s.cache = new CURLCache(nullptr);
        s.api = new CUserInteractSvr(s.base, 0, s.cache);
        if (s.base == nullptr || !s.api->IsListening())
            std::abort();
        // A URL that some request may name, with a stored response.
        s.cache->AddRequest("http://a.test/x", "1");
        s.cache->SetResponse("http://a.test/x", "stored response");
        return s;
    }();
    return server;
}

void WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return; // the server closed early: fine
        event_base_loop(GetServer().base, EVLOOP_NONBLOCK);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("KESTRUM_DEBUG_MARKER", "/", 1);
    setenv("KESTRUM_LOG_FILE", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Server& server = GetServer();
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string request;
    if (data[0] % 2 == 0)
        request = "GET " + rest + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    else
        request = rest;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.api->GetPort());
    // Closed with a reset, so that no connection lingers in TIME_WAIT and a long
    // run does not use up the local ports.
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    // Non-blocking from the start: libFuzzer's timer signal may interrupt a wait.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno != EINPROGRESS)
    {
        std::perror("connect to the local API");
        std::abort();
    }
    for (;;)
    {
        event_base_loop(server.base, EVLOOP_NONBLOCK);
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 1) == 1)
            break;
    }
    int error = 0;
    socklen_t errorLen = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLen) != 0 || error != 0)
    {
        std::fprintf(stderr, "connect to the local API: %s\n", std::strerror(error));
        std::abort();
    }
    WriteAll(fd, request);
    shutdown(fd, SHUT_WR);

    // Until the server closes the connection; 3 s at most, since a server
    // that keeps a half-closed connection open would otherwise stall the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::string reply;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline)
    {
        event_base_loop(server.base, EVLOOP_NONBLOCK);
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0)
            break;
        if (n > 0)
        {
            reply.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 1);
    }
    close(fd);
    event_base_loop(server.base, EVLOOP_NONBLOCK);
    // Whatever the server answered starts as an HTTP reply.
    if (!reply.empty() && reply.compare(0, 5, "HTTP/") != 0)
    {
        std::fprintf(stderr, "not an HTTP reply: %s\n", reply.substr(0, 200).c_str());
        std::abort();
    }
    return 0;
}
