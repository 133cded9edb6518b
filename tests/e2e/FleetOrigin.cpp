// fleet-origin PORT LOG: an HTTP origin on 127.0.0.1:PORT for the fleet tests.
// Answers every GET with status 200 and "fetched N <path>", N counting the
// requests, and appends one line per request (the path) to LOG, so a test
// can count how often the fleet fetched each URL. Runs until killed.
#include <cstdio>
#include <cstdlib>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <string>

namespace
{

struct COrigin
{
    std::FILE* m_pLog = nullptr;
    unsigned m_nRequests = 0;
};

void OnRequest(evhttp_request* pReq, void* arg)
{
    auto pOrigin = static_cast<COrigin*>(arg);
    const std::string path = evhttp_request_get_uri(pReq);
    std::fprintf(pOrigin->m_pLog, "%s\n", path.c_str());
    std::fflush(pOrigin->m_pLog);
    evbuffer* pBody = evbuffer_new();
    evbuffer_add_printf(pBody, "fetched %u %s", ++pOrigin->m_nRequests, path.c_str());
    evhttp_send_reply(pReq, 200, "OK", pBody);
    evbuffer_free(pBody);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: fleet-origin PORT LOG\n");
        return 2;
    }
    COrigin origin;
    origin.m_pLog = std::fopen(argv[2], "a");
    event_base* pBase = event_base_new();
    evhttp* pHttp = pBase != nullptr ? evhttp_new(pBase) : nullptr;
    if (origin.m_pLog == nullptr || pHttp == nullptr ||
        evhttp_bind_socket(pHttp, "127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1]))) != 0)
    {
        std::fprintf(stderr, "fleet-origin: cannot listen on 127.0.0.1:%s\n", argv[1]);
        return 1;
    }
    evhttp_set_gencb(pHttp, &OnRequest, &origin);
    event_base_dispatch(pBase);
    return 0;
}
