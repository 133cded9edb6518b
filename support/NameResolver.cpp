/*
 * Turns a host name into a list of dotted IPv4 texts, by network first and from a saved profile
 * file when the network gives nothing. A network result is written back to that file, so the
 * fallback holds the last list saved for the name. The network step takes one of two paths,
 * depending on the debug switch: the system resolver, or the name servers asked in turn until one
 * leaves addresses in the list. Results gather in the caller's vector, and the returned counts are
 * its size, not the number of new entries.
 */
#include "support/NameResolver.h"

#include "platform/PlatformAtomicFile.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformResolver.h"
#include "support/DebugLog.h"
#include "support/ProfileFile.h"
#include "support/Settings.h"

#include <algorithm>
#include <cstdint>

namespace
{

const char kIniFileName[] = "host.ini";
const char kIniSection[] = "DNSNames";
// The longest value kept in "host.ini": profile readers take at most 255
// characters of a value (a 256-byte buffer), so a longer one would come back
// cut, its last address possibly cut into another valid one.
const size_t kIniValueMax = 255;

std::string g_strModuleDirectoryForTest;

void AppendUnique(std::vector<std::string>& addresses, const std::string& text)
{
    // Duplicates are dropped by text, and the first occurrence keeps its place, so the order of
    // the answers survives.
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

void LogNameServers(const std::vector<std::string>& servers)
{
    DebugLog("DNS Servers:\n");
    for (const std::string& server : servers)
        DebugLog("\t%s\n", server.c_str());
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

    // The switch is cached after its first test, so a process keeps to one of the two methods
    // unless the test seam resets it.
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
                // The first server that yields a positive count ends the search. With clearFirst
                // set, each query starts from an empty list, so nothing carries over from one
                // server to the next.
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
    const std::string resolvConf = GetSettingResolvConf();
    if (resolvConf.empty())
    {
        // No resolver file configured: the system's own list.
        unsigned error = 0;
        if (!platform::SystemNameServers(servers, &error))
        {
            DebugLog("GetNetworkParams failed with error: %u\n", error);
            return 0;
        }
        // The placeholder makes the count 1, which tells an empty list from a failed query (0).
        // nslookup turns the empty name away without sending a query.
        if (servers.empty())
            servers.push_back(std::string());
        LogNameServers(servers);
        return Count(servers);
    }
    std::string content;
    int error = 0;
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
        // A last line without a newline runs to the end of the content; start then passes the size
        // and the loop ends.
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;

        // Carriage return counts as a blank, so files with Windows line ends parse without a stray
        // character in the address.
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

    LogNameServers(servers);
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
    if (!platform::QueryNameServerIPv4(server, hostName, found, reason))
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
    // One character more than is kept, to see whether the value goes on: a
    // value written by an older client (every address) may be longer.
    std::string value = ReadProfileString(IniPath(), kIniSection, hostName, "", kIniValueMax + 2);
    // The buffer size of 257 leaves room for 256 characters and the terminator, so a size of 256
    // here means the value did not fit the limit.
    if (value.size() > kIniValueMax)
    {
        // Only what a 255-character read gives, and of that only whole
        // addresses: a last piece that the cut ends is dropped, unless the
        // value has its ";" right after it.
        const bool lastWhole = value[kIniValueMax] == ';';
        value.resize(kIniValueMax);
        if (!lastWhole)
        {
            const size_t lastSep = value.rfind(';');
            value.resize(lastSep == std::string::npos ? 0 : lastSep);
        }
    }
    if (value.empty())
        return 0;
    size_t start = 0;
    while (start <= value.size())
    {
        size_t end = value.find(';', start);
        if (end == std::string::npos)
            end = value.size();
        // Empty pieces are skipped. A saved value ends in ";", so for "a;b;" the last pass starts
        // at 4, the size, finds nothing and moves start to 5, which ends the loop.
        if (end > start)
            addresses.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return Count(addresses);
}

int SaveHostToIni(const std::string& hostName, const std::vector<std::string>& addresses)
{
    // The addresses in order, as many whole ones as fit the value's limit.
    std::string value;
    int written = 0;
    for (const std::string& address : addresses)
    {
        // The extra 1 is the separator that follows each address. Addresses of 15 characters take
        // 16 each: 15 of them fill 240, and a sixteenth would need 256 and is left out. Stopping
        // at the first that does not fit keeps the saved list a prefix of the given one.
        if (value.size() + address.size() + 1 > kIniValueMax)
            break;
        value += address;
        value += ';';
        ++written;
    }
    if (written < Count(addresses))
        DebugLog("host.ini keeps %d of the %d addresses of %s\n", written, Count(addresses),
                 hostName.c_str());
    WriteProfileString(IniPath(), kIniSection, hostName, value);
    return written;
}

std::string GetModulePath()
{
    return platform::ExecutablePath();
}

std::string GetModuleDirectory()
{
    if (!g_strModuleDirectoryForTest.empty())
        return g_strModuleDirectoryForTest;
    return platform::DirectoryOfPath(GetModulePath());
}

void SetModuleDirectoryForTest(const std::string& dir)
{
    g_strModuleDirectoryForTest = dir;
    // IniPath joins directory and file name directly, so the separator has to be part of the
    // stored directory.
    if (!dir.empty() && !platform::EndsWithPathSeparator(dir))
        g_strModuleDirectoryForTest += platform::kPathSeparator;
}
