// The one-pass reader of the local API's two parameters against libevent's strict query
// parser: any target on which they disagree (usable or not, or the decoded values) aborts.
// Input: the request target (cut at the first NUL, as evhttp hands it over).
#include "http/LocalApiQuery.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string target(reinterpret_cast<const char*>(data), size);
    std::string url;
    std::string clientId;
    std::string refUrl;
    std::string refClientId;
    const bool usable = ReadLocalApiParams(target.c_str(), url, clientId);
    const bool refUsable = ReadLocalApiParamsWithLibevent(target.c_str(), refUrl, refClientId);
    if (usable != refUsable || url != refUrl || clientId != refClientId)
    {
        std::fprintf(stderr, "disagreement on \"%s\": %d [%s] [%s] against libevent %d [%s] [%s]\n",
                     target.c_str(), usable, url.c_str(), clientId.c_str(), refUsable, refUrl.c_str(),
                     refClientId.c_str());
        std::abort();
    }
    return 0;
}
