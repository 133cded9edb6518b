// Windows name services: GetAddrInfoW for the system resolver (which
// follows the hosts file), GetNetworkParams for the configured DNS servers,
// DnsQuery_W with a one-entry IP4_ARRAY to ask one server directly. Host
// names are UTF-8 above, like the setting they come from; one that is not is
// refused. The socket library must have been started (the client thread does).
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformResolver.h"
#include "platform/PlatformTextWin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

// Winsock first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// Then windows.h, and after it the interfaces that build on it.
#include <windows.h>
// These need windows.h first.
#include <iphlpapi.h>
#include <windns.h>

namespace platform
{

uint32_t ParseIPv4(const char* text)
{
    // Strict dotted decimal: four parts of one to three digits, 0 to 255,
    // no leading zeros, nothing after.
    if (text == nullptr || *text == '\0')
        return kInvalidIPv4;
    unsigned char bytes[4];
    const char* p = text;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0)
        {
            if (*p != '.')
                return kInvalidIPv4;
            ++p;
        }
        if (*p < '0' || *p > '9')
            return kInvalidIPv4;
        unsigned value = 0;
        int digits = 0;
        const char* start = p;
        while (*p >= '0' && *p <= '9')
        {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (++digits > 3 || value > 255)
                return kInvalidIPv4;
            ++p;
        }
        if (digits > 1 && *start == '0')
            return kInvalidIPv4;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (*p != '\0')
        return kInvalidIPv4;
    uint32_t addr;
    std::memcpy(&addr, bytes, sizeof(addr));
    return addr;
}

std::string FormatIPv4(uint32_t netOrder)
{
    unsigned char b[4];
    std::memcpy(b, &netOrder, sizeof(b));
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

bool SystemResolveIPv4(const char* host, std::vector<uint32_t>& out, unsigned* pError)
{
    std::wstring wideHost;
    if (!Utf8ToWide(host, wideHost))
    {
        if (pError != nullptr)
            *pError = static_cast<unsigned>(GetLastError());
        return false;
    }
    ADDRINFOW hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM; // one entry per address
    ADDRINFOW* result = nullptr;
    const int rc = GetAddrInfoW(wideHost.c_str(), nullptr, &hints, &result);
    if (rc != 0)
    {
        if (pError != nullptr)
            *pError = static_cast<unsigned>(rc);
        return false;
    }
    for (const ADDRINFOW* ai = result; ai != nullptr; ai = ai->ai_next)
    {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr || ai->ai_addrlen < sizeof(sockaddr_in))
            continue;
        const uint32_t addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        if (std::find(out.begin(), out.end(), addr) == out.end())
            out.push_back(addr);
    }
    FreeAddrInfoW(result);
    return true;
}

bool SystemNameServers(std::vector<std::string>& out, unsigned* pError)
{
    out.clear();
    ULONG size = sizeof(FIXED_INFO);
    std::vector<unsigned char> buffer;
    DWORD rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i)
    {
        buffer.assign(size, 0);
        rc = GetNetworkParams(reinterpret_cast<FIXED_INFO*>(buffer.data()), &size);
    }
    if (rc != ERROR_SUCCESS)
    {
        if (pError != nullptr)
            *pError = static_cast<unsigned>(rc);
        return false;
    }
    const FIXED_INFO* info = reinterpret_cast<const FIXED_INFO*>(buffer.data());
    for (const IP_ADDR_STRING* server = &info->DnsServerList; server != nullptr; server = server->Next)
        out.push_back(std::string(server->IpAddress.String,
                                  strnlen(server->IpAddress.String, sizeof(server->IpAddress.String))));
    return true;
}

namespace
{

// The server's address for the query: a dotted address, the same with ":53",
// or a host name through the system resolver. False with the reason otherwise.
bool ServerAddress(const std::string& server, uint32_t* pAddr, std::string& reason)
{
    std::string host = server;
    size_t colon = server.rfind(':');
    if (colon != std::string::npos && server.find(':') == colon)
    {
        if (server.compare(colon + 1, std::string::npos, "53") != 0)
        {
            reason = "DnsQuery_W asks port 53 only";
            return false;
        }
        host = server.substr(0, colon);
    }
    else if (colon != std::string::npos)
    {
        reason = "DnsQuery_W is given IPv4 servers only";
        return false;
    }
    uint32_t addr = ParseIPv4(host.c_str());
    if (addr == kInvalidIPv4)
    {
        std::vector<uint32_t> found;
        unsigned error = 0;
        if (!SystemResolveIPv4(host.c_str(), found, &error) || found.empty())
        {
            reason = "the name server address is not usable";
            return false;
        }
        addr = found[0];
    }
    *pAddr = addr;
    return true;
}

} // namespace

bool QueryNameServerIPv4(const std::string& server, const std::string& hostName, std::vector<uint32_t>& out,
                         std::string& reason)
{
    uint32_t addr = 0;
    if (!ServerAddress(server, &addr, reason))
        return false;
    std::wstring wideName;
    if (!Utf8ToWide(hostName, wideName))
    {
        reason = ErrorText(static_cast<int>(GetLastError()));
        return false;
    }
    IP4_ARRAY servers;
    std::memset(&servers, 0, sizeof(servers));
    servers.AddrCount = 1;
    servers.AddrArray[0] = addr;
    PDNS_RECORD records = nullptr;
    // The servers given and nothing else: no cache, no hosts file, no NetBIOS.
    const DWORD options = DNS_QUERY_BYPASS_CACHE | DNS_QUERY_NO_HOSTS_FILE | DNS_QUERY_NO_NETBT |
                          DNS_QUERY_NO_MULTICAST | DNS_QUERY_TREAT_AS_FQDN;
    DNS_STATUS status = DnsQuery_W(wideName.c_str(), DNS_TYPE_A, options, &servers, &records, nullptr);
    if (status == DNS_INFO_NO_RECORDS)
    {
        if (records != nullptr)
            DnsRecordListFree(records, DnsFreeRecordList);
        out.clear();
        return true; // the server answered, without A records
    }
    if (status != 0)
    {
        if (records != nullptr)
            DnsRecordListFree(records, DnsFreeRecordList);
        reason = ErrorText(static_cast<int>(status));
        return false;
    }
    out.clear();
    for (const DNS_RECORD* record = records; record != nullptr; record = record->pNext)
    {
        if (record->wType == DNS_TYPE_A && record->Flags.S.Section == DnsSectionAnswer)
            out.push_back(record->Data.A.IpAddress);
    }
    if (records != nullptr)
        DnsRecordListFree(records, DnsFreeRecordList);
    return true;
}

} // namespace platform
