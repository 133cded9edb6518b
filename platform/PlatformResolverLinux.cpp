// Linux name services: inet_pton/inet_ntop, getaddrinfo, and evdns for
// asking one DNS server directly.
#include "platform/PlatformResolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform
{

uint32_t ParseIPv4(const char* text)
{
    if (text == nullptr || *text == '\0')
        return kInvalidIPv4;
    in_addr addr{};
    if (inet_pton(AF_INET, text, &addr) != 1)
        return kInvalidIPv4;
    return addr.s_addr;
}

std::string FormatIPv4(uint32_t netOrder)
{
    in_addr addr{};
    addr.s_addr = netOrder;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

bool SystemResolveIPv4(const char* host, std::vector<uint32_t>& out, unsigned* pError)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM; // one entry per address
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0)
    {
        if (pError != nullptr)
            *pError = static_cast<unsigned>(rc < 0 ? -rc : rc);
        return false;
    }
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next)
    {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr || ai->ai_addrlen < sizeof(sockaddr_in))
            continue;
        uint32_t addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        if (std::find(out.begin(), out.end(), addr) == out.end())
            out.push_back(addr);
    }
    freeaddrinfo(result);
    return true;
}

bool SystemNameServers(std::vector<std::string>& out, unsigned* pError)
{
    out.clear();
    if (pError != nullptr)
        *pError = 0;
    return false;
}

namespace
{

// Each server gets kDnsTimeoutSeconds per attempt and kDnsAttempts attempts.
// evdns itself is allowed one attempt more, and the query is cancelled
// kDnsGiveUpMarginMs after our last one has timed out: when evdns gives up by
// itself it declares the server failed with a log line, and evdns's log lines
// go to the host's libevent log (its standard error by default). The library
// sets no log function of its own: that setting is the whole process's and
// would outlive the library.
const int kDnsTimeoutSeconds = 1;
const int kDnsAttempts = 2;
const long kDnsGiveUpMarginMs = 250;

// The outcome of one query, filled by its callback on the private base.
struct DnsQuery
{
    event_base* pBase = nullptr;
    bool bDone = false;
    int nResult = DNS_ERR_UNKNOWN;
    std::vector<uint32_t> vecAddrs;
};

void OnDnsReply(int result, char type, int count, int /*ttl*/, void* addresses, void* arg)
{
    DnsQuery* query = static_cast<DnsQuery*>(arg);
    if (query->bDone)
        return;
    query->bDone = true;
    // Cancelled by our own time-out, not by evdns.
    query->nResult = result == DNS_ERR_CANCEL ? DNS_ERR_TIMEOUT : result;
    if (result == DNS_ERR_NONE && type == DNS_IPv4_A && addresses != nullptr)
    {
        const uint32_t* addrs = static_cast<const uint32_t*>(addresses);
        for (int i = 0; i < count; ++i)
            query->vecAddrs.push_back(addrs[i]);
    }
    event_base_loopbreak(query->pBase);
}

// Adds server to dns: as an address (with an optional port) or, failing
// that, as a host name through the system resolver (its first address). The
// text is parsed first: evdns logs a warning for a text that is no address.
bool AddNameServer(evdns_base* dns, const std::string& server)
{
    alignas(16) unsigned char parsed[128]; // room for any socket address
    int parsedLength = static_cast<int>(sizeof(parsed));
    if (evutil_parse_sockaddr_port(server.c_str(), reinterpret_cast<sockaddr*>(parsed), &parsedLength) == 0)
        return evdns_base_nameserver_ip_add(dns, server.c_str()) == 0;
    std::vector<uint32_t> found;
    unsigned error = 0;
    if (!SystemResolveIPv4(server.c_str(), found, &error) || found.empty())
        return false;
    return evdns_base_nameserver_ip_add(dns, FormatIPv4(found[0]).c_str()) == 0;
}

// Runs one A query for hostName at server on a private event base. True with
// the answer addresses (possibly none) when the server answered; false with
// the reason otherwise.
} // namespace

bool QueryNameServerIPv4(const std::string& server, const std::string& hostName, std::vector<uint32_t>& out,
                         std::string& reason)
{
    event_base* base = event_base_new();
    if (base == nullptr)
    {
        reason = "no event base for the query";
        return false;
    }
    evdns_base* dns = evdns_base_new(base, 0); // no resolv.conf, no hosts file, no search list
    if (dns == nullptr)
    {
        event_base_free(base);
        reason = "no resolver for the query";
        return false;
    }
    evdns_base_set_option(dns, "timeout:", std::to_string(kDnsTimeoutSeconds).c_str());
    evdns_base_set_option(dns, "attempts:", std::to_string(kDnsAttempts + 1).c_str());

    bool answered = false;
    if (!AddNameServer(dns, server))
    {
        reason = "the name server address is not usable";
    }
    else
    {
        DnsQuery query;
        query.pBase = base;
        evdns_request* request =
            evdns_base_resolve_ipv4(dns, hostName.c_str(), DNS_QUERY_NO_SEARCH, OnDnsReply, &query);
        if (request == nullptr)
        {
            reason = "the query could not be made";
        }
        else
        {
            // Our own time-out, before evdns's last attempt runs out.
            timeval guard = {kDnsTimeoutSeconds * kDnsAttempts, kDnsGiveUpMarginMs * 1000};
            event_base_loopexit(base, &guard);
            event_base_dispatch(base);
            if (!query.bDone)
            {
                evdns_cancel_request(dns, request);
                event_base_loop(base, EVLOOP_NONBLOCK); // delivers the cancellation
                if (!query.bDone)
                    query.nResult = DNS_ERR_TIMEOUT;
            }
            if (query.nResult == DNS_ERR_NONE || query.nResult == DNS_ERR_NODATA)
            {
                out = query.vecAddrs;
                answered = true;
            }
            else
            {
                const char* text = evdns_err_to_string(query.nResult);
                reason = text != nullptr ? text : "";
            }
        }
    }
    evdns_base_free(dns, 0);
    event_base_free(base);
    return answered;
}

} // namespace platform
