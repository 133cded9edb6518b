// Resolution of the cache server's host name to dotted IPv4 address texts:
// the system resolver while the debug log is on, the configured DNS servers
// asked directly while it is off, and the "host.ini" file of last known
// addresses as the fallback. Client thread only: every call blocks while it
// queries, and the test seam below is not synchronised.
#pragma once

#include <string>
#include <vector>

// Resolves hostName by network and, when that finds something, saves the list
// to "host.ini"; otherwise reads the list last saved for hostName. The number
// of addresses in the list afterwards; 0 when nothing was found.
int ResolveHostName(const std::string& hostName, std::vector<std::string>& addresses, bool clearFirst);

// The network methods only: appends each address found once. The number of
// addresses in the list afterwards (0 on failure).
int ResolveByNetwork(const std::string& hostName, std::vector<std::string>& addresses, bool clearFirst);

// The DNS servers listed by the `nameserver` lines of the resolver
// configuration file (GetSettingResolvConf()), in file order; a line may give
// a port ("nameserver 127.0.0.1:5353"). A readable file without such lines
// gives one empty entry. With no file configured (the Windows default), the
// system's own list. The number of entries; 0 when the list is unreadable.
int GetNameServers(std::vector<std::string>& servers);

// Asks the one DNS server `server` (an address, "address:port", "[v6]:port"
// or a host name) for the A records of hostName, bypassing the hosts file and
// any search list, on a private event base; a server that never answers costs
// about two seconds (one-second time-out, two attempts). Appends each answer
// address once. The number of addresses in the list afterwards (0 on failure).
int nslookup(const std::string& server, const std::string& hostName, std::vector<std::string>& addresses,
             bool clearFirst);

// Appends the addresses saved for hostName in "host.ini" (section "DNSNames"):
// the first 255 characters of the value, without a last piece that this cut
// ends (a value that an older client wrote whole). The number of addresses in
// the list afterwards, or 0 when there is no value.
int LoadHostFromIni(const std::string& hostName, std::vector<std::string>& addresses, bool clearFirst);

// Saves addresses as "a;b;...;" under hostName in "host.ini", in order and
// only as many whole ones as fit 255 characters (about 16 to 26 addresses),
// so that a reader never gets a cut one. The number of addresses written.
int SaveHostToIni(const std::string& hostName, const std::vector<std::string>& addresses);

// The directory of the host process's executable, ending in its path
// separator, or "" when the path has none. The directory of "host.ini".
std::string GetModuleDirectory();

// The full path of the host process's executable, or "" when unknown.
std::string GetModulePath();

// Test seam: makes GetModuleDirectory() answer dir (a trailing separator is
// added when missing); an empty dir restores the executable's directory.
void SetModuleDirectoryForTest(const std::string& dir);
