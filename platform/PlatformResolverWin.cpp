// Windows name services: gethostbyname for the system resolver (which
// follows the hosts file), GetNetworkParams for the configured DNS servers,
// DnsQuery_A with a one-entry IP4_ARRAY to ask one server directly. The
// socket library must have been started (the client thread does).
#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformResolver.h"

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
    hostent* entry = host != nullptr ? ::gethostbyname(host) : nullptr;
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4)
    {
        if (pError != nullptr)
        {
            int error = WSAGetLastError();
            *pError = static_cast<unsigned>(error != 0 ? error : WSANO_DATA);
        }
        return false;
    }
    for (char** item = entry->h_addr_list; item != nullptr && *item != nullptr; ++item)
    {
        uint32_t addr;
        std::memcpy(&addr, *item, sizeof(addr));
        if (std::find(out.begin(), out.end(), addr) == out.end())
            out.push_back(addr);
    }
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
            reason = "DnsQuery_A asks port 53 only";
            return false;
        }
        host = server.substr(0, colon);
    }
    else if (colon != std::string::npos)
    {
        reason = "DnsQuery_A is given IPv4 servers only";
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
    IP4_ARRAY servers;
    std::memset(&servers, 0, sizeof(servers));
    servers.AddrCount = 1;
    servers.AddrArray[0] = addr;
    PDNS_RECORD records = nullptr;
    // The servers given and nothing else: no cache, no hosts file, no NetBIOS.
    const DWORD options = DNS_QUERY_BYPASS_CACHE | DNS_QUERY_NO_HOSTS_FILE | DNS_QUERY_NO_NETBT |
                          DNS_QUERY_NO_MULTICAST | DNS_QUERY_TREAT_AS_FQDN;
    DNS_STATUS status = DnsQuery_A(hostName.c_str(), DNS_TYPE_A, options, &servers, &records, nullptr);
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
