// Who may fetch a URL from its origin now. A fleet of servers shares one lease
// per URL, so that each origin is fetched by one instance at a time; a server
// on its own fetches without asking. Used on the server's main thread only.
#pragma once

#include <functional>
#include <string>

class IFetchLease
{
public:
    virtual ~IFetchLease() = default;

    // Asks for the lease of url. fnAnswer runs once, now or later on the loop,
    // with true when this instance should fetch; it is dropped uncalled when the
    // lease goes first.
    virtual void Take(const std::string& url, std::function<void(bool)> fnAnswer) = 0;

    // A fetch under the lease brought this response (status 200, a body a
    // client can return).
    virtual void Fetched(const std::string& url, const std::string& text) = 0;
};
