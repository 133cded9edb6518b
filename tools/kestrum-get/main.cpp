// kestrum-get: a command-line host of the Kestrum client library
// (libKestrumClient.so, KestrumClient.dll). Asks for URLs until their
// responses arrive, or keeps a client running for other processes.
// Single-threaded; the library's client thread runs beside it.
#include "KestrumClient.h"
#include "StopSignals.h"
#include "api/StatusQuery.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <json/json.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

// The URL the serving host passes to start its client; it never reaches the
// local API when the call starts the client.
const char* const kServeStartURL = "kestrum-get:serve";
const long kPollMs = 500;
const long kProgressEverySec = 5;

void Usage(FILE* out)
{
    std::fputs("Usage: kestrum-get [--wait SECONDS] URL...\n"
               "       kestrum-get --serve\n"
               "       kestrum-get --stop\n"
               "       kestrum-get --status [--json] [--timeout SECONDS]\n"
               "Asks the Kestrum client for each URL until every one has a non-empty response\n"
               "or the wait runs out, then prints the responses (with several URLs, each after a\n"
               "line \"==> URL <==\").\n"
               "\n"
               "  --wait SECONDS   how long to keep asking, 0 for one round (default 150)\n"
               "  --serve          start a client in this process and keep it running for other\n"
               "                   processes until SIGINT or SIGTERM\n"
               "  --stop           stop the client that this process runs (see the manual)\n"
               "  --status         show what the machine's running client is doing\n"
               "  --json           with --status: print its JSON document as it came\n"
               "  --timeout SECONDS\n"
               "                   how long one status query (--status, the progress lines) waits\n"
               "                   for the client's answer, fractions allowed (default 5)\n"
               "  --help           show this text and exit\n"
               "  --version        show the version and exit\n"
               "\n"
               "Exit status: 0 when every URL was answered, 1 when some stayed empty, 2 for a\n"
               "usage error, 128 + the signal number when interrupted. With --status: 0 when the\n"
               "client is online, 1 when it runs but is not online, 2 when no client answers\n"
               "(also when it does not answer within the time-out).\n",
               out);
}

double NowSec()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The status document parsed; false for text that is not a JSON object.
bool ParseStatus(const std::string& text, Json::Value& doc)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &doc, &errors) && doc.isObject();
}

std::string Seconds(const Json::Value& value)
{
    return std::to_string(value.asLargestInt());
}

bool IsCount(const Json::Value& value)
{
    return value.isIntegral() && !value.isBool();
}

// The link state as the progress line tells it.
std::string LinkPhrase(const Json::Value& doc)
{
    const std::string state = doc["LinkState"].isString() ? doc["LinkState"].asString() : "";
    const Json::Value& next = doc["NextStepSeconds"];
    const std::string in = IsCount(next) ? " in " + Seconds(next) + " s" : "";
    if (state == "Idle")
        return "about to sign in";
    if (state == "WaitRand")
        return "asking the server for its challenge, next request" + in;
    if (state == "GotRand")
        return "signing in, request due" + in;
    if (state == "WaitSignin")
        return "signing in, waiting for the reply, next request" + in;
    if (state == "Online")
    {
        const Json::Value& list = doc["LastListSeconds"];
        return IsCount(list) ? "online, URL list sent " + Seconds(list) + " s ago"
                             : "online, no URL list sent yet";
    }
    if (state == "Failed")
    {
        const Json::Value& reason = doc["LastOfflineReason"];
        return "offline (" + (reason.isString() ? reason.asString() : std::string("?")) + "), retry" + in;
    }
    if (state == "SignedOut")
        return "signed out";
    return "link state unknown";
}

// How a member of the status document is shown to a person.
enum ShowAs
{
    SHOW_Text,    // as it is
    SHOW_Link,    // the state's name and what it means now
    SHOW_Seconds, // "30 s"
    SHOW_Ago,     // seconds before now: "42 s ago", null "never"
    SHOW_In,      // seconds from now: "in 17 s", null "none"
    SHOW_Since,   // a time in seconds since 1970, shown against "Now": "42 s ago"
    SHOW_Hex8,
    SHOW_Hex4,
};

struct CStatusLine
{
    const char* m_szMember;
    const char* m_szLabel;
    ShowAs m_eShow;
};

const CStatusLine kStatusLines[] = {
    {"Version", "version", SHOW_Text},
    {"ProcessId", "process id", SHOW_Text},
    {"Started", "started", SHOW_Since},
    {"LocalApiPort", "local API port", SHOW_Text},
    {"LinkState", "link state", SHOW_Link},
    {"LinkStateSeconds", "in this state since", SHOW_Ago},
    {"NextStepSeconds", "next step", SHOW_In},
    {"ServerHost", "server host", SHOW_Text},
    {"ServerPort", "server port", SHOW_Text},
    {"ResolvedAddresses", "resolved addresses", SHOW_Text},
    {"ServerAddress", "server address in use", SHOW_Text},
    {"ClientId", "client id", SHOW_Hex8},
    {"ServerId", "server id", SHOW_Hex4},
    {"HeartbeatInterval", "heartbeat interval", SHOW_Seconds},
    {"LastServerDatagramSeconds", "last datagram from server", SHOW_Ago},
    {"Signins", "sign-ins", SHOW_Text},
    {"SigninAttempts", "sign-in attempts", SHOW_Text},
    {"LastOfflineReason", "last offline reason", SHOW_Text},
    {"URLs", "URLs", SHOW_Text},
    {"URLsAnswered", "URLs answered", SHOW_Text},
    {"Callers", "callers", SHOW_Text},
    {"ReliablePending", "reliable messages pending", SHOW_Text},
    {"PushesReceived", "pushes received", SHOW_Text},
    {"ResponsesStored", "responses stored", SHOW_Text},
    {"LastListSeconds", "last URL list sent", SHOW_Ago},
    {"LastListURLs", "URLs in it", SHOW_Text},
    {"LastListLeftOut", "URLs left out of it", SHOW_Text},
    {"RefusedStrangers", "refused: strangers", SHOW_Text},
    {"RefusedBadHeaders", "refused: bad headers", SHOW_Text},
    {"RefusedDuplicates", "refused: duplicates", SHOW_Text},
    {"ResponseTablePublished", "table published", SHOW_Text},
    {"ResponseTableCapacityBytes", "table bytes", SHOW_Text},
    {"ResponseTableBytesUsed", "table bytes in use", SHOW_Text},
    {"ResponseTableEntries", "table URLs", SHOW_Text},
    {"ResponseTableNotFitted", "too big for the table", SHOW_Text},
};

std::string PlainText(const Json::Value& value)
{
    if (value.isNull())
        return "-";
    if (value.isArray())
    {
        std::string joined;
        for (const Json::Value& item : value)
            joined += (joined.empty() ? "" : ", ") + PlainText(item);
        return joined.empty() ? "none" : joined;
    }
    if (value.isObject())
        return "{...}";
    return value.asString();
}

std::string ShowValue(const Json::Value& doc, const CStatusLine& line)
{
    const Json::Value& value = doc[line.m_szMember];
    char hex[16];
    switch (line.m_eShow)
    {
    case SHOW_Seconds:
        return IsCount(value) ? Seconds(value) + " s" : PlainText(value);
    case SHOW_Ago:
        return IsCount(value) ? Seconds(value) + " s ago" : value.isNull() ? "never" : PlainText(value);
    case SHOW_In:
        return IsCount(value) ? "in " + Seconds(value) + " s" : value.isNull() ? "none" : PlainText(value);
    case SHOW_Since:
        if (IsCount(value) && IsCount(doc["Now"]))
            return std::to_string(doc["Now"].asLargestInt() - value.asLargestInt()) + " s ago";
        return PlainText(value);
    case SHOW_Hex8:
    case SHOW_Hex4:
        if (!IsCount(value))
            return PlainText(value);
        std::snprintf(hex, sizeof(hex), line.m_eShow == SHOW_Hex8 ? "%.8llX" : "%.4llX",
                      static_cast<unsigned long long>(value.asLargestUInt()));
        return hex;
    case SHOW_Link:
        return PlainText(value) + " (" + LinkPhrase(doc) + ")";
    case SHOW_Text:
        break;
    }
    return PlainText(value);
}

// One aligned line per member: the known ones in their order, then any other.
void PrintStatus(const Json::Value& doc)
{
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<std::string> known;
    for (const CStatusLine& line : kStatusLines)
    {
        known.push_back(line.m_szMember);
        if (doc.isMember(line.m_szMember))
            lines.emplace_back(line.m_szLabel, ShowValue(doc, line));
    }
    for (const std::string& name : doc.getMemberNames())
    {
        bool listed = name == "Now";
        for (const std::string& k : known)
            listed = listed || k == name;
        if (!listed)
            lines.emplace_back(name, PlainText(doc[name]));
    }
    size_t width = 0;
    for (const auto& line : lines)
        width = line.first.size() > width ? line.first.size() : width;
    for (const auto& line : lines)
        std::printf("%-*s  %s\n", static_cast<int>(width), line.first.c_str(), line.second.c_str());
    std::fflush(stdout);
}

int ShowStatus(bool asJson, long timeoutMs)
{
    std::string text;
    const StatusQuery_t answer = QueryClientStatus(text, timeoutMs);
    if (answer == STATUSQ_NoClient)
    {
        std::fprintf(stderr, "kestrum-get: no Kestrum client answers on this machine\n");
        return 2;
    }
    if (answer == STATUSQ_TimedOut)
    {
        std::fprintf(stderr,
                     "kestrum-get: the Kestrum client of this machine did not answer within %g s "
                     "(its process may be hung or stopped)\n",
                     timeoutMs / 1000.0);
        return 2;
    }
    Json::Value doc;
    if (answer == STATUSQ_NotUnderstood || !ParseStatus(text, doc))
    {
        std::fprintf(stderr, "kestrum-get: a client runs, but it sent no status document\n");
        return 1;
    }
    if (asJson)
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    else
    {
        PrintStatus(doc);
    }
    return doc["LinkState"] == Json::Value("Online") ? 0 : 1;
}

// What the progress line says of the link.
std::string ProgressLinkPhrase(long timeoutMs)
{
    std::string text;
    Json::Value doc;
    const StatusQuery_t answer = QueryClientStatus(text, timeoutMs);
    if (answer == STATUSQ_NoClient)
        return "no client answers yet";
    if (answer == STATUSQ_TimedOut)
        return "the client does not answer its status query";
    if (answer != STATUSQ_Answered || !ParseStatus(text, doc))
        return "link state unknown";
    return LinkPhrase(doc);
}

// How often --serve looks whether the machine has a client, and how long
// that status query may take.
const long kServeCheckMs = 1000;
const long kServeStatusTimeoutMs = 2000;

// Whether the machine is without a client for this process to share: no port
// is published, or nobody answers on it. A client of another process that
// answers (waiting for its sign-in, or serving) is left to serve; so is this
// process's own.
bool MachineHasNoClient()
{
    std::string text;
    return QueryClientStatus(text, kServeStatusTimeoutMs) == STATUSQ_NoClient;
}

int Serve()
{
    RequestURL(kServeStartURL);
    std::fprintf(stderr, "kestrum-get: serving a Kestrum client until SIGINT or SIGTERM\n");
    // The first call leaves the start to another process's client when one
    // publishes at that moment, and that one may be a short-lived host's,
    // gone half a second later; after it every other short-lived host would
    // start a client of its own, none living to sign in. So whenever the
    // machine has no client, ask again: a call that finds no port starts
    // this process's client, which then waits while another publishes and
    // takes the record over as soon as that one goes. A client of this
    // process that runs is left alone by these calls.
    int sig = 0;
    while (sig == 0)
    {
        sig = WaitForStopSignal(kServeCheckMs);
        if (sig == 0 && MachineHasNoClient())
            RequestURL(kServeStartURL);
    }
    std::fprintf(stderr, "kestrum-get: %s received; stopping the client\n",
                 sig == SIGINT ? "SIGINT" : "SIGTERM");
    StopKestrumClient();
    return 0;
}

int Fetch(const std::vector<std::string>& urls, long waitSec, long timeoutMs)
{
    std::vector<std::string> responses(urls.size());
    const double start = NowSec();
    double nextProgress = start;
    int sig = 0;
    for (;;)
    {
        std::size_t missing = 0;
        for (std::size_t i = 0; i < urls.size(); ++i)
        {
            if (!responses[i].empty())
                continue;
            responses[i] = RequestURL(urls[i].c_str());
            if (responses[i].empty())
                ++missing;
        }
        const double elapsed = NowSec() - start;
        if (missing == 0 || elapsed >= double(waitSec))
            break;
        if (NowSec() >= nextProgress)
        {
            std::fprintf(stderr, "kestrum-get: waiting for %zu of %zu URLs, %ld s of %ld s; %s\n", missing,
                         urls.size(), static_cast<long>(elapsed), waitSec,
                         ProgressLinkPhrase(timeoutMs).c_str());
            nextProgress += kProgressEverySec;
        }
        sig = WaitForStopSignal(kPollMs);
        if (sig != 0)
            break;
    }
    // Stops the client thread if this process started one; returns at once otherwise.
    StopKestrumClient();

    int status = 0;
    for (std::size_t i = 0; i < urls.size(); ++i)
    {
        if (urls.size() > 1)
            std::printf("%s==> %s <==\n", i == 0 ? "" : "\n", urls[i].c_str());
        std::fwrite(responses[i].data(), 1, responses[i].size(), stdout);
        if (!responses[i].empty() && responses[i].back() != '\n')
            std::fputc('\n', stdout);
        if (responses[i].empty())
        {
            std::fprintf(stderr, "kestrum-get: no response for %s\n", urls[i].c_str());
            status = 1;
        }
    }
    std::fflush(stdout);
    if (sig != 0)
        return 128 + sig;
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    enum
    {
        kWait = 1,
        kServe,
        kStop,
        kStatus,
        kJson,
        kTimeout,
        kHelp,
        kVersion,
    };
    static const option longOptions[] = {
        {"wait", required_argument, nullptr, kWait},
        {"serve", no_argument, nullptr, kServe},
        {"stop", no_argument, nullptr, kStop},
        {"status", no_argument, nullptr, kStatus},
        {"json", no_argument, nullptr, kJson},
        {"timeout", required_argument, nullptr, kTimeout},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0}, // end of the table for getopt_long
    };
    long waitSec = 150;
    long timeoutMs = kStatusQueryTimeoutMs;
    bool serve = false;
    bool stop = false;
    bool status = false;
    bool json = false;
    opterr = 0;
    for (;;)
    {
        const int c = getopt_long(argc, argv, "", longOptions, nullptr);
        if (c == -1)
            break;
        switch (c)
        {
        case kWait:
        {
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(optarg, &end, 10);
            if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || value > 86400 * 365)
            {
                std::fprintf(stderr, "kestrum-get: --wait needs a number of seconds\n");
                return 2;
            }
            waitSec = value;
            break;
        }
        case kTimeout:
        {
            // Seconds, fractions allowed, down to one millisecond.
            char* end = nullptr;
            errno = 0;
            const double value = std::strtod(optarg, &end);
            if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || !(value >= 0.001) ||
                value > 3600)
            {
                std::fprintf(stderr, "kestrum-get: --timeout needs a number of seconds, 0.001 to 3600\n");
                return 2;
            }
            timeoutMs = static_cast<long>(value * 1000 + 0.5);
            break;
        }
        case kServe:
            serve = true;
            break;
        case kStop:
            stop = true;
            break;
        case kStatus:
            status = true;
            break;
        case kJson:
            json = true;
            break;
        case kHelp:
            Usage(stdout);
            return 0;
        case kVersion:
            std::fputs("kestrum-get " KESTRUM_VERSION "\n", stdout);
            return 0;
        default:
            std::fprintf(stderr, "kestrum-get: unknown option or missing value: %s\n", argv[optind - 1]);
            Usage(stderr);
            return 2;
        }
    }
    std::vector<std::string> urls(argv + optind, argv + argc);
    for (const std::string& url : urls)
    {
        if (url.empty())
        {
            std::fprintf(stderr, "kestrum-get: an empty URL cannot be asked for\n");
            return 2;
        }
    }
    if ((serve || stop) && (!urls.empty() || (serve && stop)))
    {
        std::fprintf(stderr, "kestrum-get: --serve and --stop take no URLs and not each other\n");
        return 2;
    }
    if (json && !status)
    {
        std::fprintf(stderr, "kestrum-get: --json goes with --status\n");
        return 2;
    }
    if (status)
    {
        if (!urls.empty() || serve || stop)
        {
            std::fprintf(stderr, "kestrum-get: --status takes no URLs, --serve or --stop\n");
            return 2;
        }
        return ShowStatus(json, timeoutMs);
    }
    if (stop)
    {
        StopKestrumClient();
        return 0;
    }
    if (!serve && urls.empty())
    {
        Usage(stderr);
        return 2;
    }
    TakeStopSignals();
    return serve ? Serve() : Fetch(urls, waitSec, timeoutMs);
}
