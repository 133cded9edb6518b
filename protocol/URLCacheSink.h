// What the URL cache store tells whoever mirrors its responses elsewhere (the
// shared response table): every change of a URL's response and of the set of
// URLs, and each caller that leaves a URL. Implemented above the protocol
// layer and connected by the service assembly; called on the client thread,
// inside the store's own operations, so the mirror never lags the store.
#pragma once

#include <cstdint>
#include <string>

class CURLCacheSink
{
public:
    // A URL entered the store (with an empty response) or its response was
    // replaced: the mirror now answers url with response. *pHint is the
    // mirror's own note, kept in the URL's entry for the mirror's next call
    // about it: 0 when the URL entered the store or the mirror is new to it;
    // the store keeps whatever the mirror leaves there.
    virtual void OnResponse(const std::string& url, const std::string& response, uint64_t* pHint) = 0;
    // Said just before the store takes a new response for the URL whose note
    // is hint (OnResponse follows once the store has its own copy): the mirror
    // may start bringing in the memory it will write, so that its fetches
    // overlap the store's copying. Nothing by default.
    virtual void Expect(uint64_t hint) { (void)hint; }
    // The URL left the store (its last caller withdrew or was swept).
    virtual void OnURLGone(const std::string& url) = 0;
    // A caller left a URL that may stay for others (withdrawn or swept).
    virtual void OnCallerLeft() = 0;

protected:
    ~CURLCacheSink() = default;
};
