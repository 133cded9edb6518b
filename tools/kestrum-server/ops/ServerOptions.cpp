/*
 * Turns the command line into a checked CServerOptions, or into a request for help or version, or
 * into an error text. ParseServerOptions walks argv with getopt_long and checks each value as it
 * meets it, using ParseNumber for decimal ranges, ParseListenAddress for the two listen addresses,
 * and the parsers of other modules for the log level, the Redis address and the addend. Rules that
 * span several options are checked after the walk, when the order of the options no longer
 * matters. Nothing is printed here: texts and errors go back to the caller.
 */
#include "ServerOptions.h"

#include "RedisValues.h"
#include "support/Settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <getopt.h>

namespace
{

// Accepts plain decimal digits with a value from lo to hi, both included, and leaves *pOut alone
// otherwise. The first character is tested because strtoul would skip leading spaces and take a
// sign: "-1" would come back as a huge positive number. An empty string fails the same test, since
// its first character is the terminator.
bool ParseNumber(const char* text, unsigned long lo, unsigned long hi, unsigned long* pOut)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // The end must be the terminator: "80a" stops at the a and "0x10" at the x, and both are
    // refused.
    if (errno != 0 || *end != '\0' || value < lo || value > hi)
        return false;
    *pOut = value;
    return true;
}

} // namespace

const char* ServerUsage()
{
    // The ranges and defaults in this text are typed by hand. They repeat the checks in
    // ParseServerOptions and the initial values in CServerOptions, so a change to one of those has
    // to be made here too.
    return "Usage: kestrum-server [OPTION]...\n"
           "The reference Kestrum cache server: signs clients in, keeps their URL lists and\n"
           "pushes the responses it has for those URLs, over UDP.\n"
           "\n"
           "  --listen ADDR:PORT     UDP address to listen on (default 0.0.0.0:915)\n"
           "  --responses FILE       responses to push: one URL, a tab and the response per\n"
           "                         line; \\n, \\t, \\r and \\\\ in a response stand for a line\n"
           "                         feed, a tab, a carriage return and a backslash; lines\n"
           "                         starting with # are comments. Re-read when it changes.\n"
           "  --fetch                fetch listed http:// URLs that the file does not answer\n"
           "                         from their origin\n"
           "  --refresh SECONDS      with --fetch: fetch them again this often, 1 to 604800\n"
           "                         (default 300)\n"
           "  --redis redis://[USER@]HOST[:PORT][/DB]\n"
           "  --redis redis+sentinel://[USER@]HOST[:PORT][,HOST[:PORT]...]/MASTER[/DB]\n"
           "                         share responses with a fleet of servers through Redis,\n"
           "                         one server or the master that the Sentinels name\n"
           "                         (default: the environment variable KESTRUM_REDIS, else\n"
           "                         none); with --responses this server writes the file's\n"
           "                         entries there, without it it only reads them\n"
           "  --redis-password-file FILE\n"
           "                         the password of Redis and its Sentinels (of USER when\n"
           "                         given), without one trailing line feed (default: the\n"
           "                         environment variable KESTRUM_REDIS_PASSWORD, else none)\n"
           "  --heartbeat SECONDS    heartbeat interval told to clients, 1 to 3600 (default 60);\n"
           "                         a client silent for three intervals is forgotten\n"
           "  --addend N             sign-in addend, 0 to 255, decimal or 0x hex (default: the\n"
           "                         environment variable KESTRUM_SIGNIN_ADDEND, else the\n"
           "                         client's built-in value); prefer the environment variable,\n"
           "                         since other users can read a command line\n"
           "  --server-id N          server id told to clients, 1 to 65535 (default 1)\n"
           "  --workers N            worker threads, each with its own socket on the listen\n"
           "                         address and its own clients, 1 to 256 (default: one per\n"
           "                         core)\n"
           "  --receive-buffer BYTES receive buffer of each worker's socket, 65536 to\n"
           "                         1073741824 (default 8388608)\n"
           "  --log-level LEVEL      error, warning, info or debug (default debug: one line\n"
           "                         per client event; info: start, stop, counts each minute)\n"
           "  --metrics-listen ADDR:PORT\n"
           "                         serve /metrics (Prometheus text) over HTTP there, for\n"
           "                         example 127.0.0.1:9915 (default: off)\n"
           "  --help                 show this text and exit\n"
           "  --version              show the version and exit\n"
           "\n"
           "Logs to standard error; exits 0 on SIGINT or SIGTERM.\n";
}

const char* ServerVersion()
{
    // KESTRUM_VERSION has to be a string literal, since the compiler joins it to its neighbours.
    return "kestrum-server " KESTRUM_VERSION "\n";
}

bool ParseListenAddress(const std::string& text, sockaddr_in* pOut)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr.sin_addr) != 1)
        return false;
    unsigned long port = 0;
    if (!ParseNumber(text.c_str() + colon + 1, 1, 65535, &port))
        return false;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    *pOut = addr;
    return true;
}

// Options are handled in the order given and the first bad one ends the parse. A repeated option
// overwrites the earlier value. The password file is only named here, not read, and
// m_strRedisPassword stays empty.
EParseResult ParseServerOptions(int argc, char** argv, uint8_t defaultAddend, CServerOptions* pOut,
                                std::string* pError)
{
    // The codes that getopt_long returns for the options, 1 to 15. They start above 0 and stay
    // below '?' (63), which getopt_long returns for an unknown option or a missing value, so that
    // case falls to the default branch.
    enum
    {
        kListen = 1,
        kResponses,
        kFetch,
        kRefresh,
        kRedis,
        kRedisPasswordFile,
        kHeartbeat,
        kAddend,
        kServerId,
        kWorkers,
        kReceiveBuffer,
        kLogLevel,
        kMetricsListen,
        kHelp,
        kVersion,
    };
    static const option longOptions[] = {
        {"listen", required_argument, nullptr, kListen},
        {"responses", required_argument, nullptr, kResponses},
        {"fetch", no_argument, nullptr, kFetch},
        {"refresh", required_argument, nullptr, kRefresh},
        {"redis", required_argument, nullptr, kRedis},
        {"redis-password-file", required_argument, nullptr, kRedisPasswordFile},
        {"heartbeat", required_argument, nullptr, kHeartbeat},
        {"addend", required_argument, nullptr, kAddend},
        {"server-id", required_argument, nullptr, kServerId},
        {"workers", required_argument, nullptr, kWorkers},
        {"receive-buffer", required_argument, nullptr, kReceiveBuffer},
        {"log-level", required_argument, nullptr, kLogLevel},
        {"metrics-listen", required_argument, nullptr, kMetricsListen},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    // Filled step by step and copied to *pOut only on Run; after Help, Version or Error the
    // caller's options are unchanged.
    CServerOptions opts;
    // The result is not checked because the text is a constant in the accepted form.
    ParseListenAddress("0.0.0.0:915", &opts.m_listen);
    opts.m_byAddend = defaultAddend;

    optind = 0; // full re-initialisation, so the parser can run more than once
    // Keeps getopt_long from printing its own messages; the caller gets the text through *pError
    // instead.
    opterr = 0;
    bool bRefreshGiven = false;
    for (;;)
    {
        // The empty short-option string means that only long options exist. getopt_long also takes
        // an unambiguous beginning of a name, such as --heart for --heartbeat, so a new option can
        // make a shortened form ambiguous. An exact name wins, which keeps --redis apart from
        // --redis-password-file.
        const int c = getopt_long(argc, argv, "", longOptions, nullptr);
        if (c == -1)
            break;
        // optarg is null for options without a value, and a std::string must not be built from
        // null.
        const std::string arg = optarg != nullptr ? optarg : "";
        unsigned long number = 0;
        switch (c)
        {
        case kListen:
            if (!ParseListenAddress(arg, &opts.m_listen))
            {
                *pError = "--listen needs ADDR:PORT with a dotted IPv4 address and a port from 1 to 65535";
                return EParseResult::Error;
            }
            break;
        case kResponses:
            if (arg.empty())
            {
                *pError = "--responses needs a file name";
                return EParseResult::Error;
            }
            opts.m_strResponsesFile = arg;
            break;
        case kFetch:
            opts.m_bFetch = true;
            break;
        case kRefresh:
            if (!ParseNumber(arg.c_str(), 1, 86400 * 7, &number))
            {
                *pError = "--refresh needs a number of seconds from 1 to 604800";
                return EParseResult::Error;
            }
            opts.m_nRefreshSec = static_cast<uint32_t>(number);
            bRefreshGiven = true;
            break;
        case kRedis:
        {
            CRedisAddress address;
            std::string why;
            // Parsed here only to refuse a malformed address at start-up, with the parser's reason
            // added to the message. The parsed form is thrown away and the text itself is kept in
            // the options.
            if (!ParseRedisAddress(arg, &address, &why))
            {
                *pError = "--redis needs redis://[USER@]HOST[:PORT][/DB] or "
                          "redis+sentinel://[USER@]HOST[:PORT][,HOST[:PORT]...]/MASTER[/DB]: " +
                          why;
                return EParseResult::Error;
            }
            opts.m_strRedis = arg;
            break;
        }
        case kRedisPasswordFile:
            if (arg.empty())
            {
                *pError = "--redis-password-file needs a file name";
                return EParseResult::Error;
            }
            opts.m_strRedisPasswordFile = arg;
            break;
        case kHeartbeat:
            if (!ParseNumber(arg.c_str(), 1, 3600, &number))
            {
                *pError = "--heartbeat needs a number of seconds from 1 to 3600";
                return EParseResult::Error;
            }
            opts.m_nHeartbeatSec = static_cast<uint32_t>(number);
            break;
        // Does not use ParseNumber, which would refuse the 0x form that this option allows.
        case kAddend:
            // The value itself is never repeated in a message.
            if (!ParseSigninAddend(arg.c_str(), &opts.m_byAddend))
            {
                *pError = "--addend needs a number from 0 to 255 (decimal or 0x hex)";
                return EParseResult::Error;
            }
            break;
        case kServerId:
            if (!ParseNumber(arg.c_str(), 1, 65535, &number))
            {
                *pError = "--server-id needs a number from 1 to 65535";
                return EParseResult::Error;
            }
            opts.m_wServerId = static_cast<uint16_t>(number);
            break;
        case kWorkers:
            if (!ParseNumber(arg.c_str(), 1, 256, &number))
            {
                *pError = "--workers needs a number from 1 to 256";
                return EParseResult::Error;
            }
            opts.m_nWorkers = static_cast<unsigned>(number);
            break;
        case kReceiveBuffer:
            if (!ParseNumber(arg.c_str(), 65536, 1024UL * 1024 * 1024, &number))
            {
                *pError = "--receive-buffer needs a number of bytes from 65536 to 1073741824";
                return EParseResult::Error;
            }
            // The upper limit, 1073741824, is below the 2147483647 that a 32-bit int holds, so the
            // cast keeps the value.
            opts.m_nReceiveBuffer = static_cast<int>(number);
            break;
        case kLogLevel:
            if (!ParseLogLevel(arg, &opts.m_logLevel))
            {
                *pError = "--log-level needs error, warning, info or debug";
                return EParseResult::Error;
            }
            break;
        case kMetricsListen:
            if (!ParseListenAddress(arg, &opts.m_metricsListen))
            {
                *pError =
                    "--metrics-listen needs ADDR:PORT with a dotted IPv4 address and a port from 1 to 65535";
                return EParseResult::Error;
            }
            // Set only after the address has parsed, so m_bMetrics being true means that
            // m_metricsListen is filled.
            opts.m_bMetrics = true;
            break;
        case kHelp:
            // Ends the parse at once, so what follows --help is not looked at, while an error
            // before it is still reported. The same holds for --version.
            return EParseResult::Help;
        case kVersion:
            return EParseResult::Version;
        // optopt tells the cases apart: for "--heartbeat" as the last word, without its value, it
        // holds that option's code, 7, and the first text is used; for an unknown long name it is
        // 0 and the second is used.
        default:
            *pError = optopt != 0 ? std::string("option needs a value or is unknown: ") + argv[optind - 1]
                                  : std::string("unknown option: ") + argv[optind - 1];
            return EParseResult::Error;
        }
    }
    // getopt_long moves words that are not options behind the options, so a stray word is found
    // here even when options followed it. A bad option anywhere before a "--" is therefore
    // reported first.
    if (optind < argc)
    {
        *pError = std::string("unexpected argument: ") + argv[optind];
        return EParseResult::Error;
    }
    // Checked after the loop so that --refresh may come before --fetch. The flag is needed because
    // m_nRefreshSec has a default and cannot show whether the option was given.
    if (bRefreshGiven && !opts.m_bFetch)
    {
        // Only fetched responses are refreshed; alone it would be silently ignored.
        *pError = "--refresh applies only with --fetch";
        return EParseResult::Error;
    }
    *pOut = opts;
    return EParseResult::Run;
}
