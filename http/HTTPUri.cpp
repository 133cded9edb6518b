#include "http/HTTPUri.h"

#include <cstring>
#include <event2/http.h>

void CHTTPUriFree::operator()(evhttp_uri* uri) const
{
    evhttp_uri_free(uri);
}

std::string HTTPRequestTarget(const evhttp_uri* uri)
{
    const char* path = evhttp_uri_get_path(uri);
    const char* query = evhttp_uri_get_query(uri);
    size_t pathLength = path ? std::strlen(path) : 0;
    if (pathLength == 0 && query == nullptr)
        return "/";
    std::string target = pathLength ? path : "/";
    target += '?';
    if (query != nullptr)
        target += query;
    return target;
}
