// What the name resolution does with text and answers it did not write: the
// resolver configuration file's "nameserver" lines, the address list kept in
// "host.ini", and the answer of a DNS server to the client's A query (handed
// back by evdns to our reply callback, turned into address texts).
//
// Input: the first byte chooses; the rest is
//   0: the resolver configuration file
//   1: the "host.ini" file, read for the host name "cache.example.net"
//   2: a DNS answer: 10 bytes for the flags and the four counts, then what
//      follows the question; a fake DNS server on loopback sends it with the
//      query's id and question, then a plain good answer, so that an answer
//      the resolver refuses costs no time-out.
#include "support/NameResolver.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

std::string Dir()
{
    static std::string dir = []
    {
        char templ[] = "/tmp/kestrum-fuzz-resolver.XXXXXX";
        if (mkdtemp(templ) == nullptr)
            std::abort();
        return std::string(templ);
    }();
    return dir;
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Every entry is a dotted-quad text that appears once.
void CheckAddresses(const std::vector<std::string>& addresses, bool dotted)
{
    for (size_t i = 0; i < addresses.size(); ++i)
    {
        if (addresses[i].empty() || addresses[i].find(';') != std::string::npos)
            std::abort();
        in_addr a;
        if (dotted && inet_pton(AF_INET, addresses[i].c_str(), &a) != 1)
            std::abort();
        for (size_t j = 0; j < i; ++j)
            if (dotted && addresses[j] == addresses[i])
                std::abort();
    }
}

// Length of the question section that starts at offset 12 of a query.
size_t QuestionLength(const unsigned char* q, size_t n)
{
    size_t at = 12;
    while (at < n && q[at] != 0)
        at += q[at] + 1;
    at += 1 + 4; // the root label, type and class
    return at <= n ? at - 12 : 0;
}

void RunDnsAnswer(const std::string& fuzzed)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    timeval wait = {0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const unsigned short port = ntohs(addr.sin_port);

    std::atomic<bool> stop{false};
    std::thread server(
        [&]
        {
            bool first = true;
            unsigned char query[512];
            while (!stop.load())
            {
                sockaddr_in from{};
                socklen_t fromLen = sizeof(from);
                ssize_t n =
                    recvfrom(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 12)
                    continue;
                const size_t qlen = QuestionLength(query, static_cast<size_t>(n));
                const std::string question(reinterpret_cast<char*>(query) + 12, qlen);
                if (first)
                {
                    std::string reply(reinterpret_cast<char*>(query), 2);
                    std::string head = fuzzed.substr(0, 10);
                    head.resize(10, '\0');
                    reply += head + question + (fuzzed.size() > 10 ? fuzzed.substr(10) : std::string());
                    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
                    first = false;
                }
                std::string good(reinterpret_cast<char*>(query), 2);
                good += std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10) + question;
                good += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x09", 16);
                sendto(fd, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        });
    std::vector<std::string> addresses{"198.51.100.1"};
    nslookup("127.0.0.1:" + std::to_string(port), "cache.example.net", addresses, false);
    stop = true;
    server.join();
    close(fd);
    CheckAddresses(addresses, true);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("KESTRUM_DEBUG_MARKER", "/", 1);
    setenv("KESTRUM_LOG_FILE", "/dev/null", 1);
    setenv("KESTRUM_RESOLV_CONF", (Dir() + "/resolv.conf").c_str(), 1);
    SetModuleDirectoryForTest(Dir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3)
    {
    case 0:
    {
        WriteFile(Dir() + "/resolv.conf", rest);
        std::vector<std::string> servers{"left over"};
        const int n = GetNameServers(servers);
        if (n != static_cast<int>(servers.size()) || n < 1)
            std::abort();
        for (const std::string& s : servers)
            if (s.find_first_of(" \t\r\n") != std::string::npos)
                std::abort();
        break;
    }
    case 1:
    {
        WriteFile(Dir() + "/host.ini", rest);
        std::vector<std::string> addresses;
        const int n = LoadHostFromIni("cache.example.net", addresses, true);
        if (n != static_cast<int>(addresses.size()))
            std::abort();
        CheckAddresses(addresses, false);
        break;
    }
    default:
        RunDnsAnswer(rest);
        break;
    }
    return 0;
}
