// bench_LoadGen: a fleet of simulated cache-server clients on loopback, each
// its own UDP socket and source port, for the server's capacity figures.
//
//   bench_LoadGen --server 127.0.0.1:9150 --clients 10000 --hold 60
//                 --fanout-file responses.tsv --server-pid PID
//
// The parent process is the controller: it forks worker processes (as many as
// the descriptor limit needs), each running a few epoll threads of clients, and
// drives the phases through memory shared with them: the sign-in storm (all
// clients start at once), the held phase, the fan-out of one changed response,
// or instead a closed-loop request stream for the throughput figure. It prints
// one JSON line per phase on standard output; progress goes to standard error.
#include "LoadGenFleet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace loadgen;

namespace
{

// The text goes out through fputs or as a %s argument and is not used as a format string, so a
// percent sign in it would print as it stands. The defaults named here are plain words, so a
// default changed in the options has to be changed here by hand as well.
const char kUsage[] =
    "usage: bench_LoadGen --server ADDR:PORT [--server ADDR:PORT ...] [options]\n"
    "  --server ADDR:PORT     a server; with several, the clients take them in turn\n"
    "  --clients N            simulated clients (default 1000)\n"
    "  --threads N            epoll threads per process (default 2)\n"
    "  --per-process N        clients per process (default: the descriptor limit allows)\n"
    "  --per-address N        clients per source address 127.0.0.2, .3, ... (default 20000)\n"
    "  --addend N             sign-in addend (default KESTRUM_SIGNIN_ADDEND, else 0x5A)\n"
    "  --interval-guess S     heartbeat interval before the first sign-in reply (default 5)\n"
    "  --signin-delay-ms MS   wait between the challenge and the sign-in request (default 0)\n"
    "  --storm-spread-ms MS   spread the clients' first requests over this time (default 0: at once)\n"
    "  --list-delay-ms MS     wait from sign-in to the URL list (default: one heartbeat interval)\n"
    "  --urls N               URLs per list, the first the fan-out URL; 0: no list (default 1)\n"
    "  --ack-every N          every N-th heartbeat asks for an acknowledgement (default 3)\n"
    "  --fanout-url URL       the URL whose response the fan-out changes\n"
    "  --fanout-file FILE     the server's response file, rewritten by the fan-out phase\n"
    "  --fanout-command CMD   instead of the file: the fan-out runs CMD URL TEXT (a shell command)\n"
    "  --storm-timeout S      longest wait for all clients online (default 60)\n"
    "  --storm-waves          instead of the storm at once: a tenth of the clients against an empty\n"
    "                         server, then eight tenths, then the last tenth against the others held\n"
    "  --hold S               length of the held phase (default 0: none)\n"
    "  --fanout-timeout S     longest wait for the changed response (default 30)\n"
    "  --server-pid PID       the server's (or echo's) memory at each phase's end, its CPU time when "
    "blasting\n"
    "  --blast S              after sign-in: a closed-loop request stream for S seconds\n"
    "  --echo                 blast an echo loop (no sign-in) instead of the server\n"
    "  --window N             requests outstanding per client when blasting (default 4)\n"
    "  --size BYTES           datagram size when blasting: 10, or more for a padded list (default 10)\n"
    "  --warmup S             blast this long before measuring (default 1)\n";

bool ParseAddr(const std::string& text, sockaddr_in* pOut)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1)
        return false;
    // strtol gives 0 when no digits follow the colon, so the range check below turns away an empty
    // port as well as one that is too large.
    const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (port < 1 || port > 65535)
        return false;
    a.sin_port = htons(static_cast<uint16_t>(port));
    *pOut = a;
    return true;
}

bool ParseOptions(int argc, char** argv, SOptions* o)
{
    // The environment is read before the arguments so that --addend can override it. Base 0 takes
    // both "0x5A" and "90", and the cast keeps the low eight bits, so 0x15A would become 0x5A.
    if (const char* env = std::getenv("KESTRUM_SIGNIN_ADDEND"))
        o->m_byAddend = static_cast<uint8_t>(std::strtoul(env, nullptr, 0));
    bool haveServer = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Takes the value after the current option and moves i onto it, so that the loop does not
        // then read the value as an option. It ends the process when there is none, with the same
        // code 2 that main returns for bad options, which spares each branch below a check.
        auto next = [&]() -> const char*
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "bench_LoadGen: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--server")
        {
            sockaddr_in server{};
            if (!ParseAddr(next(), &server))
                return false;
            // The first server is kept on its own as well as in the list: its port is the one
            // SocketDrops looks for when the controller counts drops.
            if (!haveServer)
                o->m_server = server;
            o->m_vecServers.push_back(server);
            haveServer = true;
        }
        else if (a == "--clients")
            o->m_nClients = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--threads")
            o->m_nThreads = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--per-process")
            o->m_nPerProcess = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--per-address")
            o->m_nPerAddress = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--addend")
            o->m_byAddend = static_cast<uint8_t>(std::strtoul(next(), nullptr, 0));
        else if (a == "--interval-guess")
            o->m_nIntervalGuessSec = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--signin-delay-ms")
            o->m_nSigninDelayMs = std::strtoll(next(), nullptr, 10);
        else if (a == "--storm-spread-ms")
            o->m_nStormSpreadMs = std::strtoll(next(), nullptr, 10);
        else if (a == "--list-delay-ms")
            o->m_nListDelayMs = std::strtoll(next(), nullptr, 10);
        else if (a == "--urls")
            o->m_nUrls = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--ack-every")
            o->m_nAckEvery = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--fanout-url")
            o->m_strFanoutUrl = next();
        else if (a == "--fanout-file")
            o->m_strFanoutFile = next();
        else if (a == "--fanout-command")
            o->m_strFanoutCommand = next();
        else if (a == "--storm-timeout")
            o->m_dStormTimeoutSec = std::strtod(next(), nullptr);
        else if (a == "--storm-waves")
            o->m_bWaves = true;
        else if (a == "--hold")
            o->m_dHoldSec = std::strtod(next(), nullptr);
        else if (a == "--fanout-timeout")
            o->m_dFanoutTimeoutSec = std::strtod(next(), nullptr);
        else if (a == "--server-pid")
            o->m_nServerPid = std::atoi(next());
        else if (a == "--blast")
            o->m_dBlastSec = std::strtod(next(), nullptr);
        else if (a == "--echo")
            o->m_bEcho = true;
        else if (a == "--window")
            o->m_nWindow = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--size")
            o->m_nSize = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--warmup")
            o->m_dWarmupSec = std::strtod(next(), nullptr);
        else if (a == "--help")
        {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        else
        {
            std::fprintf(stderr, "bench_LoadGen: unknown option %s\n%s", a.c_str(), kUsage);
            return false;
        }
    }
    // These numbers are divisors or group sizes later on, the client count in Tail among them, so
    // zero is refused here. strtoul yields 0 for text that is not a number, which means that
    // "--clients abc" ends up here too.
    if (!haveServer || o->m_nClients == 0 || o->m_nThreads == 0 || o->m_nPerAddress == 0)
    {
        std::fputs(kUsage, stderr);
        return false;
    }
    // Run goes straight to Blast in echo mode, and a length of zero would leave nothing to measure
    // or to divide by, so an echo run without --blast gets five seconds.
    if (o->m_bEcho && o->m_dBlastSec <= 0)
        o->m_dBlastSec = 5;
    return true;
}

double Sec(int64_t ns)
{
    return double(ns) / 1e9;
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- what the kernel and the server show --------------------------------------

long ServerRssKb(int pid)
{
    if (pid <= 0)
        return -1;
    // A process that has gone leaves a stream that failed to open, the loop reads nothing and the
    // result is -1, as for no PID at all. From a line such as "VmRSS:   51200 kB", strtol skips
    // the blanks after the six-character label and stops before the unit, giving 51200.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// CPU time the scheduler gave a process's threads, in nanoseconds (its exact
// run time, where /proc/PID/stat counts in clock ticks); -1 when unknown.
double ProcessRunNs(int pid)
{
    if (pid <= 0)
        return -1;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    // The first number in a thread's schedstat is its run time. The sum covers the threads alive
    // at this moment, so the difference of two readings is the CPU time between them as long as
    // the process keeps its threads. One that ends while the directory is being read fails to open
    // and adds nothing.
    double sum = 0;
    while (const dirent* e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns)
            sum += double(ns);
    }
    closedir(d);
    return sum;
}

// CPU time of a process, all its threads, user and system, in seconds.
double ProcessCpuSec(int pid)
{
    if (pid <= 0)
        return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces and parentheses, so the fields can't be counted from
    // the start of the line. The last closing parenthesis is the one sure mark.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text now begins at field 3, the process state, so i carries the field numbers of the
    // proc manual: 14 is user time and 15 is system time, both in clock ticks. With 100 ticks a
    // second, 250 and 50 ticks make 3.0 seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i)
    {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The UDP counters of this network namespace (/proc/net/snmp).
std::map<std::string, long long> UdpCounters()
{
    std::ifstream in("/proc/net/snmp");
    std::string names, values, line;
    // The kernel prints two lines that start with "Udp:", the first with the names and the second
    // with the values in the same order. The colon in the comparison keeps the "UdpLite:" lines
    // out.
    while (std::getline(in, line))
        if (line.compare(0, 4, "Udp:") == 0)
        {
            if (names.empty())
                names = line;
            else
            {
                values = line;
                break;
            }
        }
    std::map<std::string, long long> out;
    std::istringstream n(names), v(values);
    std::string name, value;
    // The leading "Udp:" of both lines is dropped before the pairing. "Udp: InDatagrams NoPorts"
    // over "Udp: 500 3" then gives InDatagrams 500 and NoPorts 3. Pairing by name keeps callers
    // independent of the column order.
    n >> name;
    v >> value;
    while (n >> name && v >> value)
        out[name] = std::atoll(value.c_str());
    return out;
}

// Datagrams dropped by the sockets on the server's port (several with
// SO_REUSEPORT), and by the clients' sockets. Asked of the kernel's socket
// diagnostics over netlink: /proc/net/udp takes seconds with 100,000 sockets.
struct SDrops
{
    long long m_nServer = 0;
    long long m_nClients = 0;
    // Stays 0 when the kernel could not be asked, which tells a count of no drops on live sockets
    // from no answer.
    int m_nServerSockets = 0;
};

// Sends one dump request for the IPv4 UDP sockets and sorts the replies by port number alone.
// Addresses are not compared, so servers that share the port on different addresses are added
// together. The counts run from each socket's creation, so a phase has to subtract an earlier
// reading.
SDrops SocketDrops(const sockaddr_in& server)
{
    SDrops d;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return d;
    struct
    {
        nlmsghdr m_hdr;
        inet_diag_req_v2 m_req;
    } req{};
    req.m_hdr.nlmsg_len = sizeof req;
    req.m_hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.m_hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.m_req.sdiag_family = AF_INET;
    req.m_req.sdiag_protocol = IPPROTO_UDP;
    // All state bits are set because an unconnected UDP socket and a connected one are in
    // different states, and both kinds are wanted here: the server's and the clients'.
    req.m_req.idiag_states = ~0u;
    // Extensions are asked for by a bit mask in which attribute number n is bit n - 1. Without
    // this bit the replies carry no memory information and the drop counts would stay 0.
    req.m_req.idiag_ext = 1 << (INET_DIAG_SKMEMINFO - 1);
    const unsigned port = ntohs(server.sin_port);
    if (send(fd, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req))
    {
        std::vector<char> buf(1 << 16);
        // A dump of many sockets arrives as a series of datagrams, each holding several messages,
        // so there is one loop over the receives and one over the messages inside. The kernel
        // closes the series with NLMSG_DONE, and the flag carries that out of the inner loop.
        for (bool done = false; !done;)
        {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n))
            {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                {
                    done = true;
                    break;
                }
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                long long drops = 0;
                // What remains of the message after the fixed part is the length of its
                // attributes. RTA_NEXT lowers it while walking and RTA_OK stops once it is used
                // up. The payload test below makes sure that the array reaches as far as the drop
                // counter, since its length depends on the kernel.
                int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
                for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(m) + 1); RTA_OK(a, len);
                     a = RTA_NEXT(a, len))
                    if (a->rta_type == INET_DIAG_SKMEMINFO && RTA_PAYLOAD(a) >= (SK_MEMINFO_DROPS + 1) * 4)
                        drops = static_cast<const uint32_t*>(RTA_DATA(a))[SK_MEMINFO_DROPS];
                const unsigned sport = ntohs(m->id.idiag_sport);
                const unsigned dport = ntohs(m->id.idiag_dport);
                // A socket bound to the port with no peer is taken for a server's, and one whose
                // peer port is the server's for a client's. The clients are therefore counted
                // through connected sockets, and other programs' sockets with the same ports would
                // be counted too.
                if (sport == port && dport == 0)
                {
                    d.m_nServer += drops;
                    ++d.m_nServerSockets;
                }
                else if (dport == port)
                {
                    d.m_nClients += drops;
                }
            }
        }
    }
    close(fd);
    return d;
}

// ---- the controller ---------------------------------------------------------

class CController
{
public:
    // The options are held by reference and the shared memory by plain pointers. The controller
    // owns none of them, so they have to outlive it, as they do in main.
    CController(const SOptions& o, SControl* c, SClientStats* s) : m_o(o), m_pControl(c), m_pStats(s) {}

    // Adds up each counter over the whole fleet. The workers go on counting meanwhile, so the sums
    // are not one exact instant. The counts are totals since the start, and Tail takes the
    // difference of two snapshots.
    void Snapshot(std::vector<long long>* pOut) const
    {
        pOut->assign(kCounterCount, 0);
        for (uint32_t i = 0; i < m_o.m_nClients; ++i)
            for (int k = 0; k < kCounterCount; ++k)
                (*pOut)[k] += m_pStats[i].m_aCount[k].load(std::memory_order_relaxed);
    }

    // Counts the clients whose current online span is open, so one that was signed in and dropped
    // out is missing here, while EverOnline still counts it.
    uint32_t OnlineNow() const
    {
        uint32_t n = 0;
        for (uint32_t i = 0; i < m_o.m_nClients; ++i)
            n += m_pStats[i].m_nOnlineSinceNs.load(std::memory_order_relaxed) != 0;
        return n;
    }

    // Client-seconds online up to now, in nanoseconds.
    double OnlineNs(int64_t now) const
    {
        // A client's time is its finished spans plus the one still open. With 3 s finished and a
        // span open since second 10, a reading at second 12 gives 5 s. A span that opened after
        // now was taken is left out, as it would otherwise count as negative.
        double sum = 0;
        for (uint32_t i = 0; i < m_o.m_nClients; ++i)
        {
            sum += double(m_pStats[i].m_nOnlineTotalNs.load(std::memory_order_relaxed));
            const int64_t since = m_pStats[i].m_nOnlineSinceNs.load(std::memory_order_relaxed);
            if (since != 0 && since < now)
                sum += double(now - since);
        }
        return sum;
    }

    uint32_t EverOnline() const
    {
        uint32_t n = 0;
        for (uint32_t i = 0; i < m_o.m_nClients; ++i)
            n += m_pStats[i].m_nFirstOnlineNs.load(std::memory_order_relaxed) != 0;
        return n;
    }

    // The common tail of a phase line: counters during the phase, drops, memory.
    std::string Tail(const std::vector<long long>& before, const std::map<std::string, long long>& snmpBefore,
                     const SDrops& dropsBefore, int64_t startNs, double onlineBefore) const
    {
        // The counters are read before the slower readings of the kernel further down, the reverse
        // of the order in Begin, so what happens during those readings does not enter the client
        // counts.
        std::vector<long long> after;
        Snapshot(&after);
        std::string out;
        char buf[128];
        // The share is the online time gained in the phase over the time the whole fleet could
        // have had. For 1000 clients over 10 s that is 10,000 client-seconds, so 9500 of them
        // online print as 0.9500.
        const int64_t now = MonoNs();
        // The share of the phase's client-seconds that clients were online.
        std::snprintf(
            buf, sizeof buf, ",\"online_share\":%.4f",
            now > startNs ? (OnlineNs(now) - onlineBefore) / (double(now - startNs) * m_o.m_nClients) : 0.0);
        out += buf;
        for (int k = 0; k < kCounterCount; ++k)
        {
            std::snprintf(buf, sizeof buf, ",\"%s\":%lld", kCounterNames[k], after[k] - before[k]);
            out += buf;
        }
        const long long pushes = after[kPushes] - before[kPushes];
        const long long repeats = after[kPushRepeats] - before[kPushRepeats];
        std::snprintf(buf, sizeof buf, ",\"repeat_pct\":%.3f", pushes > 0 ? 100.0 * repeats / pushes : 0.0);
        out += buf;
        // Two signs that the server no longer knew a client are added: a reject that reached a
        // client while it was online, and a client that gave up.
        const long long forgotten =
            (after[kRejectsOnline] - before[kRejectsOnline]) + (after[kGiveUps] - before[kGiveUps]);
        std::snprintf(buf, sizeof buf, ",\"forgotten\":%lld", forgotten);
        out += buf;
        const auto snmp = UdpCounters();
        const SDrops drops = SocketDrops(m_o.m_server);
        std::snprintf(buf, sizeof buf, ",\"server_sockets\":%d,\"server_drops\":%lld,\"client_drops\":%lld",
                      drops.m_nServerSockets, drops.m_nServer - dropsBefore.m_nServer,
                      drops.m_nClients - dropsBefore.m_nClients);
        out += buf;
        for (const char* name : {"InErrors", "RcvbufErrors", "SndbufErrors", "InDatagrams", "OutDatagrams"})
        {
            // Looked up with find because operator[] can't be used on the const map. A counter
            // that the kernel does not list counts as 0 on that side instead of failing the line.
            auto a = snmp.find(name);
            auto b = snmpBefore.find(name);
            std::snprintf(buf, sizeof buf, ",\"udp_%s\":%lld", name,
                          (a != snmp.end() ? a->second : 0) - (b != snmpBefore.end() ? b->second : 0));
            out += buf;
        }
        const long rss = ServerRssKb(m_o.m_nServerPid);
        std::snprintf(buf, sizeof buf, ",\"server_rss_kb\":%ld", rss);
        out += buf;
        // Needs both a reading now and the one taken at the start of Run. Growth is measured from
        // that start, so it covers the phases up to here and not just this one. From 10,000 to
        // 30,000 KB with 10,000 clients it is 2048 bytes per client.
        if (rss > 0 && m_nBaseRssKb > 0)
        {
            // Per client of the fleet, and per client online now (the sessions the server holds).
            const uint32_t online = OnlineNow();
            std::snprintf(buf, sizeof buf,
                          ",\"server_rss_per_client_b\":%.0f,\"server_rss_per_online_b\":%.0f",
                          (rss - m_nBaseRssKb) * 1024.0 / m_o.m_nClients,
                          online > 0 ? (rss - m_nBaseRssKb) * 1024.0 / online : -1.0);
            out += buf;
        }
        return out;
    }

    // The readings at the start of a phase. They are running totals and nothing is reset, so End
    // can subtract them from fresh readings without touching what the workers count into.
    struct SPhaseStart
    {
        std::vector<long long> m_vecCounts;
        std::map<std::string, long long> m_snmp;
        SDrops m_drops;
        int64_t m_nStartNs = 0;
        double m_dOnlineNs = 0;
    };
    SPhaseStart Begin() const
    {
        // The slowest reading first, so that the others mark the phase's start.
        SPhaseStart s;
        s.m_drops = SocketDrops(m_o.m_server);
        s.m_snmp = UdpCounters();
        Snapshot(&s.m_vecCounts);
        s.m_nStartNs = MonoNs();
        s.m_dOnlineNs = OnlineNs(s.m_nStartNs);
        return s;
    }
    std::string End(const SPhaseStart& s) const
    {
        return Tail(s.m_vecCounts, s.m_snmp, s.m_drops, s.m_nStartNs, s.m_dOnlineNs);
    }

    // Picks the phases and returns the exit code. Echo, waves and the storm exclude each other,
    // and a blast after the storm takes the place of the held phase and the fan-out. The memory
    // reading comes first because Tail measures growth from the server before the fleet signs in.
    int Run()
    {
        m_nBaseRssKb = ServerRssKb(m_o.m_nServerPid);
        if (m_o.m_bEcho)
            return Blast();
        if (m_o.m_bWaves)
            return Waves() ? 0 : 1;
        if (!Storm())
            return 1;
        if (m_o.m_dBlastSec > 0)
            return Blast();
        if (m_o.m_dHoldSec > 0)
            Held();
        if (!m_o.m_strFanoutFile.empty() || !m_o.m_strFanoutCommand.empty())
            Fanout();
        return 0;
    }

private:
    bool Storm()
    {
        const SPhaseStart s = Begin();
        // The start lies 200 ms ahead so that the worker threads can see the command before it is
        // due. It is stored before the command, both with release order, so a thread that sees the
        // command through an acquire load sees this start time too.
        const int64_t start = MonoNs() + 200 * 1000000;
        m_pControl->m_nStartNs.store(start, std::memory_order_release);
        m_pControl->m_nCommand.store(kCmdRun, std::memory_order_release);
        const int64_t deadline = start + static_cast<int64_t>(m_o.m_dStormTimeoutSec * 1e9);
        uint32_t online = 0;
        int64_t lastReport = 0;
        // Waits on clients that have been online at some time, not on those online now. One that
        // signs in and drops out again would otherwise hold the storm open until the deadline.
        while ((online = EverOnline()) < m_o.m_nClients && MonoNs() < deadline)
        {
            if (MonoNs() - lastReport > 5000000000LL)
            {
                lastReport = MonoNs();
                std::fprintf(stderr, "bench_LoadGen: storm: %u of %u signed in after %.1f s\n", online,
                             m_o.m_nClients, Sec(MonoNs() - start));
            }
            SleepMs(20);
        }
        std::vector<int64_t> times;
        times.reserve(m_o.m_nClients);
        for (uint32_t i = 0; i < m_o.m_nClients; ++i)
        {
            const int64_t t = m_pStats[i].m_nFirstOnlineNs.load(std::memory_order_relaxed);
            if (t != 0)
                times.push_back(t - start);
        }
        std::sort(times.begin(), times.end());
        // At least two, because a rate needs a gap between two sign-ins. For 1000 clients it is
        // 100: if the first hundred span 0.5 s, they make 99 gaps and a rate of 198 per second.
        // The floor of a nanosecond keeps equal times from dividing by zero.
        const std::size_t tenth = std::max<std::size_t>(2, m_o.m_nClients / 10);
        double first = 0, last = 0, all = -1;
        if (times.size() >= tenth)
        {
            // From the first sign-in: the start's own latency is not a rate.
            first = (tenth - 1) / std::max(1e-9, Sec(times[tenth - 1] - times[0]));
            const std::size_t n = times.size();
            const int64_t span = times[n - 1] - times[n - tenth];
            last = (tenth - 1) / std::max(1e-9, Sec(span));
        }
        // The time for the whole fleet is given only when nobody is missing; otherwise -1 stays,
        // so that a storm cut off by the timeout can't be read as a finished one.
        if (times.size() == m_o.m_nClients && !times.empty())
            all = Sec(times.back());
        // End runs while the arguments are being built, so its readings belong to the moment of
        // printing. The string it returns lives until printf is done, which is why its c_str() can
        // be passed directly.
        std::printf("{\"phase\":\"storm\",\"clients\":%u,\"online\":%zu,\"all_online_s\":%.3f,"
                    "\"half_online_s\":%.3f,\"first10_per_s\":%.0f,\"last10_per_s\":%.0f,\"last_first_"
                    "ratio\":%.3f%s}\n",
                    m_o.m_nClients, times.size(), all, times.empty() ? -1.0 : Sec(times[times.size() / 2]),
                    first, last, first > 0 ? last / first : 0.0, End(s).c_str());
        std::fflush(stdout);
        // One signed-in client is enough to go on to the later phases. How many are missing shows
        // in the printed line and not in the exit code.
        return !times.empty();
    }

    // The storm by waves: what a sign-in costs the server with none held and
    // with nine tenths of the fleet held. Each wave is the same share of every
    // generator thread, so the generator's own order weighs alike on both.
    // The server's CPU time per sign-in is its run time during the wave less
    // what it spent at the same rate just before (the held clients' heartbeats).
    bool Waves()
    {
        struct SWave
        {
            uint32_t m_nClients = 0;
            // The -1 values mean not measured. They stay when a wave has fewer than two sign-ins,
            // when no server PID was given, or when an earlier wave stopped the run.
            double m_dRatePerS = 0, m_dSpanS = -1, m_dCpuUsPerSignin = -1, m_dBackgroundCpu = 0;
        };
        SWave waves[kWaves];
        std::vector<uint32_t> members[kWaves];
        for (uint32_t i = 0; i < m_o.m_nClients; ++i)
            members[WaveOf(i)].push_back(i);
        // The run command goes out once, ahead of the loop, and each wave is then released by
        // storing its number in m_nWave.
        m_pControl->m_nCommand.store(kCmdRun, std::memory_order_release);
        // Takes a pointer to a member so that the same wait serves for first sign-ins and for
        // acknowledged lists. It stops at the first client still at 0, which keeps the frequent
        // polling below cheap while many are missing.
        auto allOf = [this](const std::vector<uint32_t>& v, auto field)
        {
            for (uint32_t i : v)
                if ((m_pStats[i].*field).load(std::memory_order_acquire) == 0)
                    return false;
            return true;
        };
        for (int w = 0; w < kWaves; ++w)
        {
            // The server at rest with what it holds: its CPU rate over a second.
            const double b0 = ProcessRunNs(m_o.m_nServerPid);
            const int64_t tb0 = MonoNs();
            SleepMs(1000);
            const double b1 = ProcessRunNs(m_o.m_nServerPid);
            // CPU nanoseconds per nanosecond of real time, so 0.2 is a fifth of one core. The
            // elapsed time is measured and not taken as one second, because a sleep can run over.
            const double background = b0 >= 0 ? (b1 - b0) / double(MonoNs() - tb0) : 0;
            const double c0 = ProcessRunNs(m_o.m_nServerPid);
            const int64_t t0 = MonoNs();
            m_pControl->m_nWave.store(w, std::memory_order_release);
            const int64_t deadline = t0 + static_cast<int64_t>(m_o.m_dStormTimeoutSec * 1e9);
            // The short sleep matters here: the CPU reading comes after the loop ends, so a long
            // pause would add time after the last sign-in to the cost of the wave.
            while (!allOf(members[w], &SClientStats::m_nFirstOnlineNs) && MonoNs() < deadline)
                SleepMs(2);
            const double c1 = ProcessRunNs(m_o.m_nServerPid);
            const int64_t t1 = MonoNs();
            std::vector<int64_t> times;
            for (uint32_t i : members[w])
                if (const int64_t t = m_pStats[i].m_nFirstOnlineNs.load(std::memory_order_relaxed))
                    times.push_back(t);
            std::sort(times.begin(), times.end());
            SWave& r = waves[w];
            r.m_nClients = static_cast<uint32_t>(times.size());
            r.m_dBackgroundCpu = background;
            if (times.size() >= 2)
            {
                r.m_dSpanS = Sec(times.back() - times.front());
                r.m_dRatePerS = (times.size() - 1) / std::max(1e-9, r.m_dSpanS);
            }
            // With a background of 0.2, a wave of 2 s in which the server ran 1.4 s has 0.4 s
            // taken off. The remaining 1.0 s over 5000 sign-ins is 200 microseconds each.
            if (c0 >= 0 && !times.empty())
                r.m_dCpuUsPerSignin = (c1 - c0 - background * double(t1 - t0)) / 1e3 / double(times.size());
            std::fprintf(stderr, "bench_LoadGen: wave %d: %zu of %zu signed in, %.0f/s, %.1f us CPU each\n",
                         w, times.size(), members[w].size(), r.m_dRatePerS, r.m_dCpuUsPerSignin);
            // A later wave is meant to meet a known number of held clients, so an incomplete one
            // ends the loop. The waves after it keep their starting values.
            if (times.size() != members[w].size())
                break;
            // What the wave brings after it, its URL lists, is held too before the next.
            const int64_t listed = MonoNs() + static_cast<int64_t>(m_o.m_dStormTimeoutSec * 1e9);
            // List traffic left over from this wave would raise the background reading of the
            // next. Running into the time limit here is not a failure, and the next wave starts
            // all the same. The half second after it lets the server settle.
            while (m_o.m_nUrls > 0 && !allOf(members[w], &SClientStats::m_nSubscribedNs) && MonoNs() < listed)
                SleepMs(20);
            SleepMs(500);
        }
        const SWave& a = waves[0];
        const SWave& z = waves[kWaves - 1];
        std::printf("{\"phase\":\"waves\",\"clients\":%u,\"first_clients\":%u,\"last_clients\":%u,"
                    "\"held_at_last\":%zu,\"first_per_s\":%.0f,\"last_per_s\":%.0f,\"last_first_ratio\":%.3f,"
                    "\"first_span_s\":%.3f,\"last_span_s\":%.3f,\"first_cpu_us\":%.2f,\"last_cpu_us\":%.2f,"
                    "\"cpu_first_last_ratio\":%.3f,\"last_background_cpu\":%.3f,\"online_end\":%u}\n",
                    m_o.m_nClients, a.m_nClients, z.m_nClients, members[0].size() + members[1].size(),
                    a.m_dRatePerS, z.m_dRatePerS, a.m_dRatePerS > 0 ? z.m_dRatePerS / a.m_dRatePerS : 0.0,
                    a.m_dSpanS, z.m_dSpanS, a.m_dCpuUsPerSignin, z.m_dCpuUsPerSignin,
                    z.m_dCpuUsPerSignin > 0 ? a.m_dCpuUsPerSignin / z.m_dCpuUsPerSignin : 0.0,
                    z.m_dBackgroundCpu, OnlineNow());
        std::fflush(stdout);
        // True when the last wave signed in completely. After an early stop its count is still 0,
        // so the comparison with its members fails and Run returns 1.
        return z.m_nClients == members[kWaves - 1].size();
    }

    void Held()
    {
        const SPhaseStart s = Begin();
        const int64_t start = MonoNs();
        const int64_t end = start + static_cast<int64_t>(m_o.m_dHoldSec * 1e9);
        // Starts at the fleet size and is lowered by a sample every 500 ms. A shorter dip can fall
        // between two samples; the online share in the tail is built from the clients' own spans
        // and does not depend on the sampling.
        uint32_t minOnline = m_o.m_nClients;
        int64_t lastReport = start;
        while (MonoNs() < end)
        {
            SleepMs(500);
            const uint32_t online = OnlineNow();
            minOnline = std::min(minOnline, online);
            if (MonoNs() - lastReport > 30000000000LL)
            {
                lastReport = MonoNs();
                std::fprintf(stderr, "bench_LoadGen: held %.0f of %.0f s: %u online\n",
                             Sec(lastReport - start), m_o.m_dHoldSec, online);
            }
        }
        uint32_t subscribed = 0;
        for (uint32_t i = 0; i < m_o.m_nClients; ++i)
            subscribed += m_pStats[i].m_nSubscribedNs.load(std::memory_order_relaxed) != 0;
        std::printf("{\"phase\":\"held\",\"clients\":%u,\"seconds\":%.0f,\"online_end\":%u,\"online_min\":%u,"
                    "\"subscribed\":%u%s}\n",
                    m_o.m_nClients, m_o.m_dHoldSec, OnlineNow(), minOnline, subscribed, End(s).c_str());
        std::fflush(stdout);
    }

    void Fanout()
    {
        // Subscribers: online clients whose list the server acknowledged.
        std::vector<uint32_t> subscribers;
        for (uint32_t i = 0; i < m_o.m_nClients; ++i)
            if (m_pStats[i].m_nSubscribedNs.load(std::memory_order_relaxed) != 0 &&
                m_pStats[i].m_nOnlineSinceNs.load(std::memory_order_relaxed) != 0)
                subscribers.push_back(i);
        // The new text has to differ from what the clients have already seen, so its number is one
        // above the highest they report. With nothing seen yet the highest is 0 and this fan-out
        // is number 1.
        uint32_t gen = 0;
        for (uint32_t i : subscribers)
            gen = std::max(gen, m_pStats[i].m_nFanoutGen.load(std::memory_order_relaxed));
        ++gen;

        const SPhaseStart s = Begin();
        const std::string text = m_o.m_strFanoutPrefix + std::to_string(gen);
        // The new content is written beside the real file and then renamed over it. A rename
        // within one directory replaces the name in one step, so a reader finds the old file or
        // the new one and not half of either. The inner block closes the stream, and so flushes
        // it, before the rename.
        const std::string tmp = m_o.m_strFanoutFile + ".new";
        if (m_o.m_strFanoutCommand.empty())
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << m_o.m_strFanoutUrl << '\t' << text << '\n';
        }
        // The command's own time (a process started) counts into the figures.
        const int64_t written = MonoNs();
        if (!m_o.m_strFanoutCommand.empty())
        {
            const std::string command =
                m_o.m_strFanoutCommand + " '" + m_o.m_strFanoutUrl + "' '" + text + "'";
            if (std::system(command.c_str()) != 0)
            {
                std::fprintf(stderr, "bench_LoadGen: the fan-out command failed: %s\n", command.c_str());
                return;
            }
        }
        else if (std::rename(tmp.c_str(), m_o.m_strFanoutFile.c_str()) != 0)
        {
            std::fprintf(stderr, "bench_LoadGen: cannot replace %s: %s\n", m_o.m_strFanoutFile.c_str(),
                         std::strerror(errno));
            return;
        }
        const int64_t deadline = written + static_cast<int64_t>(m_o.m_dFanoutTimeoutSec * 1e9);
        std::size_t reached = 0;
        // Each pass counts afresh which subscribers report this number or a higher one. The list
        // was fixed before the change, so clients that come online later don't move the goal. With
        // no subscribers the first pass ends the wait at once.
        for (;;)
        {
            reached = 0;
            for (uint32_t i : subscribers)
                reached += m_pStats[i].m_nFanoutGen.load(std::memory_order_acquire) >= gen;
            if (reached == subscribers.size() || MonoNs() >= deadline)
                break;
            SleepMs(20);
        }
        // Let repeats of the last pushes show before counting them.
        SleepMs(2000);
        // INT64_MAX marks that no time was found, in which case the line prints -1 for the three
        // times. Otherwise, a first push 12 ms after the write and a last one after 80 ms give a
        // spread of 68 ms.
        int64_t first = INT64_MAX, last = 0;
        for (uint32_t i : subscribers)
            if (m_pStats[i].m_nFanoutGen.load(std::memory_order_acquire) >= gen)
            {
                const int64_t t = m_pStats[i].m_nFanoutNs.load(std::memory_order_relaxed) - written;
                first = std::min(first, t);
                last = std::max(last, t);
            }
        const bool any = first != INT64_MAX;
        std::printf("{\"phase\":\"fanout\",\"subscribers\":%zu,\"reached\":%zu,\"first_after_write_ms\":%.1f,"
                    "\"last_after_write_ms\":%.1f,\"first_to_last_ms\":%.1f%s}\n",
                    subscribers.size(), reached, any ? first / 1e6 : -1.0, any ? last / 1e6 : -1.0,
                    any ? (last - first) / 1e6 : -1.0, End(s).c_str());
        std::fflush(stdout);
    }

    int Blast()
    {
        // Taken before the warm-up, so the counters from End cover the warm-up as well. The reply
        // rate and the CPU figures use their own readings, taken after it.
        const SPhaseStart s = Begin();
        m_pControl->m_nCommand.store(kCmdBlast, std::memory_order_release);
        // Each worker thread counts into its own slot and the sum runs over the whole array.
        // Whatever an unused slot holds is the same in both readings and cancels out in the
        // difference.
        auto replies = [this]()
        {
            uint64_t n = 0;
            for (int i = 0; i < kMaxThreads; ++i)
                n += m_pControl->m_aBlastReplies[i].load(std::memory_order_relaxed);
            return n;
        };
        auto lost = [this]()
        {
            uint64_t n = 0;
            for (int i = 0; i < kMaxThreads; ++i)
                n += m_pControl->m_aBlastLost[i].load(std::memory_order_relaxed);
            return n;
        };
        SleepMs(static_cast<int>(m_o.m_dWarmupSec * 1000));
        const uint64_t r0 = replies(), l0 = lost();
        const int64_t t0 = MonoNs();
        const double c0 = ProcessCpuSec(m_o.m_nServerPid);
        SleepMs(static_cast<int>(m_o.m_dBlastSec * 1000));
        const uint64_t r1 = replies(), l1 = lost();
        const int64_t t1 = MonoNs();
        // Without a PID this is -1, and so is the rate per CPU second. Otherwise 400,000 replies
        // in 2.0 s of CPU time make 200,000 per CPU second, a figure that does not depend on how
        // busy the target was.
        const double cpu = c0 >= 0 ? ProcessCpuSec(m_o.m_nServerPid) - c0 : -1;
        std::printf("{\"phase\":\"blast\",\"target\":\"%s\",\"clients\":%u,\"window\":%u,\"size\":%u,"
                    "\"seconds\":%.2f,\"replies\":%llu,\"replies_per_s\":%.0f,\"lost\":%llu,"
                    "\"target_cpu_s\":%.2f,\"replies_per_cpu_s\":%.0f%s}\n",
                    m_o.m_bEcho ? "echo" : "server", m_o.m_nClients, m_o.m_nWindow, m_o.m_nSize, Sec(t1 - t0),
                    static_cast<unsigned long long>(r1 - r0), (r1 - r0) / Sec(t1 - t0),
                    static_cast<unsigned long long>(l1 - l0), cpu, cpu > 0 ? (r1 - r0) / cpu : -1.0,
                    End(s).c_str());
        std::fflush(stdout);
        return 0;
    }

    const SOptions& m_o;
    SControl* m_pControl;
    SClientStats* m_pStats;
    long m_nBaseRssKb = -1;
};

// A worker process: its share of the clients in m_nThreads threads.
int RunWorker(const SOptions& o, SControl* pControl, SClientStats* pStats, int process, uint32_t first,
              uint32_t count)
{
    std::vector<std::unique_ptr<CFleetThread>> threads;
    uint32_t begin = first;
    // A small last share can have fewer clients than there are threads, and this keeps a thread
    // from being started with none. The sum in main applies the same limit and has to stay in step
    // with it.
    const uint32_t nThreads = std::min(o.m_nThreads, count);
    for (uint32_t t = 0; t < nThreads; ++t)
    {
        // The remainder goes to the first threads, one client each: 10,000 clients in 3 threads
        // make 3334, 3333 and 3333. Adding n to begin keeps the ranges next to each other, without
        // gaps or overlap.
        const uint32_t n = count / nThreads + (t < count % nThreads ? 1 : 0);
        // Numbered with the configured threads per process, not with this worker's own count, so
        // that a smaller worker can't shift into its neighbour's slots. With 2 threads each,
        // process 3 has slots 6 and 7. main has already refused more threads than there are slots.
        const int slot = static_cast<int>((process * o.m_nThreads + t) % kMaxThreads);
        threads.push_back(std::make_unique<CFleetThread>(o, pControl, pStats, slot, begin, n));
        begin += n;
        // Every thread's sockets are opened before the first one runs, so a failure returns while
        // there are no running threads to stop. The counter is in shared memory, and it is what
        // ends the parent's wait.
        if (!threads.back()->Open())
        {
            pControl->m_nFailedThreads.fetch_add(1);
            return 1;
        }
    }
    std::vector<std::thread> running;
    // Each lambda refers to an element of the vector above, so that vector must not grow or go
    // away while the threads run. It is filled before this loop and outlives the joins.
    for (auto& t : threads)
        running.emplace_back([&t]() { t->Run(); });
    for (auto& t : running)
        t.join();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    SOptions o;
    if (!ParseOptions(argc, argv, &o))
        return 2;

    // One descriptor per client: raise the soft limit to the hard one.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // A hundred descriptors are kept back for what a process needs besides its clients' sockets.
    // The cap keeps an unlimited setting, a very large 64-bit number, within 32 bits.
    const uint32_t fit =
        lim.rlim_cur > 200 ? static_cast<uint32_t>(std::min<rlim_t>(lim.rlim_cur - 100, 1u << 30)) : 100;
    const uint32_t perProcess = std::min(o.m_nPerProcess != 0 ? o.m_nPerProcess : fit, fit);
    // Rounded up so that a partial share gets its own process: 10,000 clients at 4000 each make 3
    // processes, the last with 2000.
    const uint32_t processes = (o.m_nClients + perProcess - 1) / perProcess;
    if (processes * o.m_nThreads > static_cast<uint32_t>(kMaxThreads))
    {
        std::fprintf(stderr, "bench_LoadGen: %u processes of %u threads is more than %d threads\n", processes,
                     o.m_nThreads, kMaxThreads);
        return 2;
    }

    const std::size_t bytes = sizeof(SControl) + sizeof(SClientStats) * o.m_nClients;
    // The mapping is shared and made before the forks, so parent and workers see the same memory
    // at the same address, and pointers into it hold in each of them. A private mapping would
    // leave the parent reading its own copy, without the workers' counts.
    void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
    {
        std::perror("bench_LoadGen: mmap");
        return 1;
    }
    // The objects are constructed in place once, by the parent, before any worker exists. Doing
    // this in a worker could wipe what another had already counted. The control block comes first
    // and the array of client records follows directly behind it.
    SControl* pControl = new (shared) SControl;
    SClientStats* pStats = reinterpret_cast<SClientStats*>(static_cast<char*>(shared) + sizeof(SControl));
    for (uint32_t i = 0; i < o.m_nClients; ++i)
        new (&pStats[i]) SClientStats;

    std::fprintf(stderr, "bench_LoadGen: %u clients in %u processes of %u threads (descriptor limit %llu)\n",
                 o.m_nClients, processes, o.m_nThreads, static_cast<unsigned long long>(lim.rlim_cur));
    // Output still in the buffer would be copied by fork and could then be written more than once.
    std::fflush(stdout);
    std::vector<pid_t> workers;
    for (uint32_t p = 0; p < processes; ++p)
    {
        const uint32_t first = p * perProcess;
        const uint32_t count = std::min(perProcess, o.m_nClients - first);
        const pid_t pid = fork();
        if (pid < 0)
        {
            std::perror("bench_LoadGen: fork");
            pControl->m_nCommand.store(kCmdStop);
            break;
        }
        // The child leaves through _exit so that it does not flush inherited stdio buffers or run
        // the parent's exit handlers, and it never gets to the rest of this loop.
        if (pid == 0)
            _exit(RunWorker(o, pControl, pStats, static_cast<int>(p), first, count));
        workers.push_back(pid);
    }

    int rc = 0;
    // Counts the threads that will really report, by the same limits as RunWorker. A last process
    // with a single client runs one thread even when two are configured, and waiting for two would
    // not end.
    const uint32_t threads = [&]()
    {
        uint32_t n = 0;
        for (uint32_t p = 0; p < processes; ++p)
            n += std::min(o.m_nThreads, std::min(perProcess, o.m_nClients - p * perProcess));
        return n;
    }();
    while (pControl->m_nReadyThreads.load() < static_cast<int>(threads) &&
           pControl->m_nFailedThreads.load() == 0)
        SleepMs(10);
    if (pControl->m_nFailedThreads.load() != 0 || workers.size() != processes)
    {
        std::fprintf(stderr, "bench_LoadGen: a worker could not open its sockets\n");
        rc = 1;
    }
    else
    {
        CController controller(o, pControl, pStats);
        rc = controller.Run();
    }
    // Sent after success and failure alike, and before the waits below, which would otherwise
    // block on workers that are still running.
    pControl->m_nCommand.store(kCmdStop, std::memory_order_release);
    for (pid_t pid : workers)
    {
        int status = 0;
        waitpid(pid, &status, 0);
        // A worker that was killed by a signal counts as failed, like one with a code other than
        // 0. It turns a good result into 1, but a failure already recorded by the controller is
        // kept.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            rc = rc != 0 ? rc : 1;
    }
    return rc;
}
