// The real local API (CUserInteractSvr) over a URL cache store filled with
// COUNT URLs, each with a 200-byte response, on one event loop.
//   bench_LocalAPIServer PORT [COUNT]
#include "BenchCommon.h"
#include "http/UserInteractSvr.h"
#include "protocol/URLCache.h"

#include <cstdio>
#include <cstdlib>
#include <event2/event.h>

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s PORT [COUNT]\n", argv[0]);
        return 2;
    }
    const unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
    const unsigned count = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 10000;
    event_base* base = event_base_new();
    {
        CURLCache cache(base);
        for (unsigned i = 0; i < count; ++i)
        {
            cache.AddRequest(BenchURL(i), "1");
            cache.SetResponse(BenchURL(i), BenchResponse(i));
        }
        CUserInteractSvr server(base, port, &cache);
        if (!server.IsListening())
        {
            std::fprintf(stderr, "local API: cannot bind port %u\n", port);
            return 1;
        }
        std::printf("ready %u\n", port);
        std::fflush(stdout);
        event_base_dispatch(base);
    }
    event_base_free(base);
    return 0;
}
