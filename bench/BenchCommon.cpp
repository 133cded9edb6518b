/*
 * Supplies the benchmarks with fixed texts and URLs, two loopback HTTP servers to measure against,
 * client calls of differing weight, and small timing helpers. The raw clients speak HTTP by hand
 * over blocking sockets, while the evhttp ones run a libevent loop on the calling thread until the
 * reply is in. One-shot calls connect anew each time; kept calls reuse a connection stored per
 * thread, so threads share no socket and need no lock. The client calls return a body length, or
 * -1 on failure. Both servers occupy the thread that runs them and call ready once their port
 * accepts connections.
 */
#include "BenchCommon.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// The 13-byte success prefix plus a 200-byte response: 213 bytes.
std::string AnchorBody()
{
    return "APIResult;00;" + BenchResponse(0);
}

std::string BenchResponse(unsigned i)
{
    std::string text = "response " + std::to_string(i) + " ";
    // Pads to one size whatever the number's digits: "response 7 " is 11 characters and gains 189
    // of 'r'. The number keeps the bodies distinct.
    text.resize(200, 'r');
    return text;
}

std::string BenchURL(unsigned i)
{
    return "http://example.com/bench/page" + std::to_string(i);
}

// Must stay the percent-encoded form of BenchURL for the same i, so change the two together.
std::string BenchURLEncoded(unsigned i)
{
    return "http%3A%2F%2Fexample.com%2Fbench%2Fpage" + std::to_string(i);
}

namespace
{

void OnBareRequest(evhttp_request* req, void* arg)
{
    evbuffer* body = static_cast<evbuffer*>(arg);
    evbuffer* out = evbuffer_new();
    // Adds the shared body by reference, neither copying nor draining it, so one buffer serves
    // every request.
    evbuffer_add_buffer_reference(out, body);
    evhttp_send_reply(req, 200, "OK", out);
    evbuffer_free(out);
}

// Lives on the stack of the call that runs the loop. The length starts at -1 and stays so unless a
// 200 reply arrives.
struct CBareExchange
{
    event_base* base;
    long length;
};

void OnBareResponse(evhttp_request* req, void* arg)
{
    CBareExchange* exchange = static_cast<CBareExchange*>(arg);
    // libevent passes a null request when the exchange failed, for example on a refused
    // connection.
    if (req != nullptr && evhttp_request_get_response_code(req) == 200)
        exchange->length = static_cast<long>(evbuffer_get_length(evhttp_request_get_input_buffer(req)));
    // Ends the caller's dispatch now; a kept connection can still have events pending that would
    // hold the loop.
    event_base_loopbreak(exchange->base);
}

} // namespace

void RunBareServer(uint16_t port, void (*ready)(uint16_t))
{
    event_base* base = event_base_new();
    evhttp* http = evhttp_new(base);
    if (evhttp_bind_socket(http, "127.0.0.1", port) != 0)
    {
        std::fprintf(stderr, "bare server: cannot bind port %u\n", port);
        std::exit(1);
    }
    const std::string text = AnchorBody();
    evbuffer* body = evbuffer_new();
    evbuffer_add(body, text.data(), text.size());
    evhttp_set_gencb(http, OnBareRequest, body);
    // Called after the bind, so a client started by it can connect at once; the kernel queues it
    // until the loop runs.
    if (ready != nullptr)
        ready(port);
    event_base_dispatch(base);
}

long BareOneShotGet(uint16_t port, const char* target)
{
    event_base* base = event_base_new();
    CBareExchange exchange{base, -1};
    evhttp_connection* conn = evhttp_connection_base_new(base, nullptr, "127.0.0.1", port);
    evhttp_request* req = evhttp_request_new(OnBareResponse, &exchange);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Host", "127.0.0.1");
    // The connection takes ownership of the request, so it is not freed here.
    evhttp_make_request(conn, req, EVHTTP_REQ_GET, target);
    event_base_dispatch(base);
    // The connection uses the base, so it goes first.
    evhttp_connection_free(conn);
    event_base_free(base);
    return exchange.length;
}

namespace
{

// Returns a connected socket that the caller must close, or -1.
int RawConnect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// One request and its reply (read up to its announced length) on fd. The
// head is gathered in a fixed buffer; the body is only counted, in the same
// buffer, so a body of any length is read with the same calls.
long RawExchange(int fd, const char* target)
{
    long result = -1;
    {
        char request[2048];
        int n = std::snprintf(request, sizeof(request), "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
        if (n > 0 && write(fd, request, static_cast<size_t>(n)) == n)
        {
            char reply[16384];
            size_t have = 0;
            // Negative while the head is still being read; afterwards the announced body length.
            long want = -1;
            size_t body = 0;
            for (;;)
            {
                if (want < 0 && have == sizeof(reply) - 1)
                    break; // a head longer than the buffer
                // While the head is incomplete, reads append and leave a byte for the terminator.
                // After that each read overwrites the buffer from its start.
                ssize_t got = want < 0 ? read(fd, reply + have, sizeof(reply) - 1 - have)
                                       : read(fd, reply, sizeof(reply));
                if (got <= 0)
                    break;
                if (want < 0)
                {
                    have += static_cast<size_t>(got);
                    reply[have] = '\0';
                    const char* end = std::strstr(reply, "\r\n\r\n");
                    if (end == nullptr)
                        continue;
                    const size_t headerEnd = static_cast<size_t>(end - reply) + 4;
                    const char* cl = strcasestr(reply, "Content-Length:");
                    // Header names ignore case, and 15 is the length of "Content-Length:". Without
                    // that header the body counts as empty.
                    want = cl != nullptr ? std::atol(cl + 15) : 0;
                    // The read that completes the head may carry body bytes too: with 150 bytes
                    // read and a 100-byte head, 50 are already counted.
                    body = have - headerEnd;
                }
                else
                    body += static_cast<size_t>(got);
                if (body >= static_cast<size_t>(want))
                {
                    result = want;
                    break;
                }
            }
        }
    }
    return result;
}

// The calling thread's kept sockets of RawKeptGet, one per port.
struct CRawKeptSockets
{
    std::map<uint16_t, int> fds;
    ~CRawKeptSockets()
    {
        for (auto& entry : fds)
            close(entry.second);
    }
};
// Its destructor closes the sockets when the thread ends.
thread_local CRawKeptSockets t_rawKept;

} // namespace

long RawOneShotGet(uint16_t port, const char* target)
{
    int fd = RawConnect(port);
    if (fd < 0)
        return -1;
    long result = RawExchange(fd, target);
    close(fd);
    return result;
}

long RawKeptGet(uint16_t port, const char* target)
{
    auto found = t_rawKept.fds.find(port);
    if (found == t_rawKept.fds.end())
    {
        int fd = RawConnect(port);
        if (fd < 0)
            return -1;
        found = t_rawKept.fds.emplace(port, fd).first;
    }
    long result = RawExchange(found->second, target);
    if (result < 0)
    {
        // A failed exchange may leave part of a reply unread, which the next call would take for
        // its own. The socket is dropped; this call is not retried, and the next one reconnects.
        close(found->second);
        t_rawKept.fds.erase(found);
    }
    return result;
}

namespace
{

// One connection of the sized-reply server: each request answered with one
// send of the head and the body its target asks for.
void ServeSizedReplies(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Replies already built on this connection, by size, so only the first request of a size pays
    // for building it.
    std::map<long, std::string> replies;
    char buf[4096];
    size_t have = 0;
    for (;;)
    {
        ssize_t got = read(fd, buf + have, sizeof(buf) - 1 - have);
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
        buf[have] = '\0';
        const char* end = std::strstr(buf, "\r\n\r\n");
        if (end == nullptr)
        {
            if (have == sizeof(buf) - 1)
                break;
            continue;
        }
        const char* size = std::strstr(buf, "/size/");
        // "/size/1000" gives 1000, hence a 1013-byte body with the prefix. A head without "/size/"
        // gets the prefix alone.
        const long length = size != nullptr && size < end ? std::atol(size + 6) : 0;
        std::string& reply = replies[length];
        // Empty means newly inserted, since a built reply has at least its head.
        if (reply.empty())
        {
            const std::string body = "APIResult;00;" + std::string(static_cast<size_t>(length), 's');
            reply = "HTTP/1.1 200 Client\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
                    "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            break;
        const size_t used = static_cast<size_t>(end - buf) + 4;
        std::memmove(buf, buf + used, have - used);
        have -= used;
    }
    close(fd);
}

} // namespace

void RunSizedReplyServer(uint16_t port, void (*ready)(uint16_t))
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Lets a restarted server bind while connections of the previous run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 128) != 0)
    {
        std::fprintf(stderr, "sized-reply server: cannot bind port %u\n", port);
        std::exit(1);
    }
    if (ready != nullptr)
        ready(port);
    for (;;)
    {
        int connection = accept(fd, nullptr, nullptr);
        // The detached thread owns the socket and closes it when the client leaves.
        if (connection >= 0)
            std::thread(ServeSizedReplies, connection).detach();
    }
}

namespace
{

// The calling thread's base and kept evhttp connection of EvhttpKeptGet.
struct CEvhttpKept
{
    event_base* base = nullptr;
    evhttp_connection* connection = nullptr;
    uint16_t port = 0;
    ~CEvhttpKept()
    {
        if (connection != nullptr)
            evhttp_connection_free(connection);
        if (base != nullptr)
            event_base_free(base);
    }
};
thread_local CEvhttpKept t_evhttpKept;

} // namespace

// Keeps one connection per thread, for the last port used; another port replaces it but keeps the
// base. After a failure the connection object stays, and evhttp reconnects it on the next request.
long EvhttpKeptGet(uint16_t port, const char* target)
{
    CEvhttpKept& kept = t_evhttpKept;
    if (kept.base == nullptr)
        kept.base = event_base_new();
    if (kept.connection != nullptr && kept.port != port)
    {
        evhttp_connection_free(kept.connection);
        kept.connection = nullptr;
    }
    if (kept.connection == nullptr)
    {
        kept.connection = evhttp_connection_base_new(kept.base, nullptr, "127.0.0.1", port);
        kept.port = port;
        evhttp_connection_set_timeout(kept.connection, 30);
        evhttp_connection_set_retries(kept.connection, 5);
    }
    CBareExchange exchange{kept.base, -1};
    evhttp_request* req = evhttp_request_new(OnBareResponse, &exchange);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Host", "127.0.0.1");
    evhttp_make_request(kept.connection, req, EVHTTP_REQ_GET, target);
    event_base_dispatch(kept.base);
    return exchange.length;
}

// Binding with port 0 makes the kernel choose. The socket is closed so that the caller can bind
// the number, which nothing reserves meanwhile.
uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // For an even count this is the upper middle value: 1, 2, 3, 4 gives 3.
    return v[v.size() / 2];
}

// Only differences between two calls mean anything; the steady clock ignores wall-clock changes.
double NowNs()
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
