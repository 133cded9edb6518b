// The anchor of the local API: a bare libevent HTTP server on 127.0.0.1 that
// answers every request with the same fixed body.
//   bench_BareServer PORT
//   bench_BareServer --body     prints the body (for the nginx anchor)
#include "BenchCommon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

void Ready(uint16_t port)
{
    std::printf("ready %u\n", port);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "--body") == 0)
    {
        std::fputs(AnchorBody().c_str(), stdout);
        return 0;
    }
    RunBareServer(static_cast<uint16_t>(std::atoi(argv[1])), Ready);
    return 0;
}
