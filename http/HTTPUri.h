// A URL parsed for the local HTTP clients (the one-shot one and the kept
// connection): its owner and the request target they send for it. Plain
// functions over libevent's URI parser, for any thread.

#pragma once

#include <memory>
#include <string>

struct evhttp_uri;

struct CHTTPUriFree
{
    void operator()(evhttp_uri* uri) const;
};

using HTTPUriPtr = std::unique_ptr<evhttp_uri, CHTTPUriFree>;

// The request target: path and query joined by "?", "/" for a URL with
// neither, and "/" in place of a missing path before a query.
std::string HTTPRequestTarget(const evhttp_uri* uri);

// The host the URL names and its port (80 when it gives none); false, with
// neither set, for a missing URL or one without a host.
bool HTTPHostAndPort(const evhttp_uri* uri, const char** host, unsigned short* port);
