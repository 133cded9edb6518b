// kestrum-get: a command-line host of libKestrumClient.so. Asks for URLs until
// their responses arrive, or keeps a client running for other processes.
// Single-threaded; the library's client thread runs beside it.
#include "KestrumClient.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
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
               "Asks the Kestrum client for each URL until every one has a non-empty response\n"
               "or the wait runs out, then prints the responses (with several URLs, each after a\n"
               "line \"==> URL <==\").\n"
               "\n"
               "  --wait SECONDS   how long to keep asking, 0 for one round (default 150)\n"
               "  --serve          start a client in this process and keep it running for other\n"
               "                   processes until SIGINT or SIGTERM\n"
               "  --stop           stop the client that this process runs (see the manual)\n"
               "  --help           show this text and exit\n"
               "  --version        show the version and exit\n"
               "\n"
               "Exit status: 0 when every URL was answered, 1 when some stayed empty, 2 for a\n"
               "usage error, 128 + the signal number when interrupted.\n",
               out);
}

double NowSec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// SIGINT and SIGTERM stay blocked in this thread and in the client thread that
// the library starts from it; this process takes them with sigtimedwait.
sigset_t BlockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Waits up to ms milliseconds; returns the stop signal that arrived, or 0.
int WaitForSignal(const sigset_t& set, long ms)
{
    timespec timeout{ms / 1000, (ms % 1000) * 1000000};
    for (;;)
    {
        const int sig = sigtimedwait(&set, nullptr, &timeout);
        if (sig > 0)
            return sig;
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            return 0;
    }
}

int Serve(const sigset_t& set)
{
    RequestURL(kServeStartURL);
    std::fprintf(stderr, "kestrum-get: serving a Kestrum client until SIGINT or SIGTERM\n");
    int sig = 0;
    while (sig == 0)
        sig = WaitForSignal(set, 60 * 1000);
    std::fprintf(stderr, "kestrum-get: %s received; stopping the client\n",
                 sig == SIGINT ? "SIGINT" : "SIGTERM");
    StopKestrumClient();
    return 0;
}

int Fetch(const std::vector<std::string>& urls, long waitSec, const sigset_t& set)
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
            std::fprintf(stderr, "kestrum-get: waiting for %zu of %zu URLs, %ld s of %ld s\n", missing,
                         urls.size(), static_cast<long>(elapsed), waitSec);
            nextProgress += kProgressEverySec;
        }
        sig = WaitForSignal(set, kPollMs);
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
        kHelp,
        kVersion,
    };
    static const option longOptions[] = {
        {"wait", required_argument, nullptr, kWait},
        {"serve", no_argument, nullptr, kServe},
        {"stop", no_argument, nullptr, kStop},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0}, // end of the table for getopt_long
    };
    long waitSec = 150;
    bool serve = false;
    bool stop = false;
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
        case kServe:
            serve = true;
            break;
        case kStop:
            stop = true;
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
    const sigset_t set = BlockStopSignals();
    return serve ? Serve(set) : Fetch(urls, waitSec, set);
}
