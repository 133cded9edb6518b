/*
 * Splits a URL parsed by libevent into the host, port and request target of a request; the target
 * is a copy, but the host points into the parsed object and lives only as long.
 */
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
    // Added even without a query: "/a" becomes "/a?".
    target += '?';
    if (query != nullptr)
        target += query;
    return target;
}

bool HTTPHostAndPort(const evhttp_uri* uri, const char** host, unsigned short* port)
{
    const char* named = uri ? evhttp_uri_get_host(uri) : nullptr;
    if (named == nullptr || named[0] == '\0')
        return false;
    // libevent gives -1 for an absent port, so an explicit 0 stays 0.
    const int given = evhttp_uri_get_port(uri);
    *host = named;
    *port = static_cast<unsigned short>(given < 0 ? 80 : given);
    return true;
}
