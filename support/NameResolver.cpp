#include "support/NameResolver.h"

#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformResolver.h"
#include "support/DebugLog.h"
#include "support/ProfileFile.h"
#include "support/Settings.h"

#include <algorithm>
#include <cstdint>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>

namespace
{

const char kIniFileName[] = "host.ini";
const char kIniSection[] = "DNSNames";
// Values are read into a buffer of this size: at most 255 characters.
const size_t kIniValueBuffer = 256;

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

std::string g_strModuleDirectoryForTest;

void AppendUnique(std::vector<std::string>& addresses, const std::string& text)
{
    if (text.empty())
        return;
    if (std::find(addresses.begin(), addresses.end(), text) != addresses.end())
        return;
    addresses.push_back(text);
}

int Count(const std::vector<std::string>& addresses)
{
    return static_cast<int>(addresses.size());
}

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
    if (!platform::SystemResolveIPv4(server.c_str(), found, &error) || found.empty())
        return false;
    return evdns_base_nameserver_ip_add(dns, platform::FormatIPv4(found[0]).c_str()) == 0;
}

// Runs one A query for hostName at server on a private event base. True with
// the answer addresses (possibly none) when the server answered; false with
// the reason otherwise.
bool QueryServer(const std::string& server, const std::string& hostName, std::vector<uint32_t>& out,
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

std::string IniPath()
{
    return GetModuleDirectory() + kIniFileName;
}

} // namespace

int ResolveHostName(const std::string& hostName, std::vector<std::string>& addresses, bool clearFirst)
{
    int n = ResolveByNetwork(hostName, addresses, clearFirst);
    if (n > 0)
    {
        SaveHostToIni(hostName, addresses);
        return n;
    }
    return LoadHostFromIni(hostName, addresses, clearFirst);
}

int ResolveByNetwork(const std::string& hostName, std::vector<std::string>& addresses, bool clearFirst)
{
    if (clearFirst)
        addresses.clear();
    if (hostName.empty())
        return 0;

    if (IsDebugLogEnabled())
    {
        std::vector<uint32_t> found;
        unsigned error = 0;
        if (!platform::SystemResolveIPv4(hostName.c_str(), found, &error))
        {
            DebugLog("gethostbyname failed with lasterror:%u\n", error);
        }
        else
        {
            for (uint32_t addr : found)
                AppendUnique(addresses, platform::FormatIPv4(addr));
        }
    }
    else
    {
        std::vector<std::string> servers;
        if (GetNameServers(servers) > 0)
        {
            for (const std::string& server : servers)
            {
                if (nslookup(server, hostName, addresses, clearFirst) > 0)
                    break;
            }
        }
    }
    return Count(addresses);
}

int GetNameServers(std::vector<std::string>& servers)
{
    servers.clear();
    std::string content;
    int error = 0;
    const std::string resolvConf = GetSettingResolvConf();
    if (!platform::ReadWholeFile(resolvConf.c_str(), true, content, &error))
    {
        if (error == platform::kErrorNotRegularFile)
            DebugLog("Resolver file %s not read: %s\n", resolvConf.c_str(),
                     platform::ErrorText(error).c_str());
        DebugLog("GetNetworkParams failed with error: %d\n", error);
        return 0;
    }

    size_t start = 0;
    while (start < content.size())
    {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;

        const char* blanks = " \t\r";
        size_t pos = line.find_first_not_of(blanks);
        if (pos == std::string::npos || line[pos] == '#' || line[pos] == ';')
            continue;
        size_t wordEnd = line.find_first_of(blanks, pos);
        if (wordEnd == std::string::npos || line.compare(pos, wordEnd - pos, "nameserver") != 0)
            continue;
        size_t valueAt = line.find_first_not_of(blanks, wordEnd);
        if (valueAt == std::string::npos)
            continue;
        size_t valueEnd = line.find_first_of(blanks, valueAt);
        servers.push_back(
            line.substr(valueAt, valueEnd == std::string::npos ? std::string::npos : valueEnd - valueAt));
    }
    // Like the system's server list, whose first entry always exists.
    if (servers.empty())
        servers.push_back(std::string());

    DebugLog("DNS Servers:\n");
    for (const std::string& server : servers)
        DebugLog("\t%s\n", server.c_str());
    return Count(servers);
}

int nslookup(const std::string& server, const std::string& hostName, std::vector<std::string>& addresses,
             bool clearFirst)
{
    if (clearFirst)
        addresses.clear();
    if (server.empty() || hostName.empty())
    {
        DebugLog("Invalid parameters for %s\n", "nslookup");
        return 0;
    }
    DebugLog("Try to resolve: %s from name server:%s\n", hostName.c_str(), server.c_str());

    std::vector<uint32_t> found;
    std::string reason;
    if (!QueryServer(server, hostName, found, reason))
    {
        if (!reason.empty())
            DebugLog("DnsQuery Failed: %s\n", reason.c_str());
        return 0;
    }
    for (uint32_t addr : found)
        AppendUnique(addresses, platform::FormatIPv4(addr));
    return Count(addresses);
}

int LoadHostFromIni(const std::string& hostName, std::vector<std::string>& addresses, bool clearFirst)
{
    if (clearFirst)
        addresses.clear();
    std::string value = ReadProfileString(IniPath(), kIniSection, hostName, "", kIniValueBuffer);
    if (value.empty())
        return 0;
    size_t start = 0;
    while (start <= value.size())
    {
        size_t end = value.find(';', start);
        if (end == std::string::npos)
            end = value.size();
        if (end > start)
            addresses.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return Count(addresses);
}

int SaveHostToIni(const std::string& hostName, const std::vector<std::string>& addresses)
{
    std::string value;
    for (const std::string& address : addresses)
    {
        value += address;
        value += ';';
    }
    WriteProfileString(IniPath(), kIniSection, hostName, value);
    return Count(addresses);
}

std::string GetModulePath()
{
    return platform::ExecutablePath();
}

std::string GetModuleDirectory()
{
    if (!g_strModuleDirectoryForTest.empty())
        return g_strModuleDirectoryForTest;
    std::string path = GetModulePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash + 1);
}

void SetModuleDirectoryForTest(const std::string& dir)
{
    g_strModuleDirectoryForTest = dir;
    if (!dir.empty() && dir.back() != '/')
        g_strModuleDirectoryForTest += '/';
}
