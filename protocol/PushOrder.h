// CPushOrder: what the subscription handler remembers of the pushes of the
// last few seconds, to tell a late copy of an older push from a newer one.
// Owned by CKestrumClientMsgHandler; client thread only.
//
// A server numbers the messages it sends in the order it sends them, so
// within one session a push numbered shortly before the one that last set a
// URL was sent before it. Arriving after it (a copy sent again by a server
// that resends what it first sent, or one the network held back), it carries
// an older state of that URL and is not applied. Numbers are 16 bits and a
// busy server's counter comes round quickly, so a push counts as older only
// when it is at most kSpan numbers behind and arrives within kWindowSeconds
// of the one that set the URL; any other push is taken as newer, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

class CPushOrder
{
public:
    // About the longest a server resends one push (ten times 900 ms), and a
    // little more for the way.
    static constexpr uint32_t kWindowSeconds = 10;
    // Far more numbers than a server sends one client between a push and its
    // last copy when it numbers that client's pushes on their own, and few
    // enough that a counter shared by many clients rarely lands there.
    static constexpr uint16_t kSpan = 256;

    // Whether an element for url in the push numbered seq, arriving at now
    // (seconds of the handler's clock), is older than the push that last set
    // url. When it is not, that push is now the one that last set url.
    bool IsLate(const std::string& url, uint16_t seq, uint32_t now);

    // Forgets every push: a new session at the server numbers afresh.
    void Reset();

    // URLs remembered now.
    size_t GetCount() const { return m_mapLast.size(); }

private:
    // Forgets the pushes that arrived more than kWindowSeconds before now.
    void Expire(uint32_t now);

    struct SLast
    {
        uint16_t m_wSeq = 0;
        uint32_t m_nAt = 0;
    };
    std::unordered_map<std::string, SLast> m_mapLast;
    std::deque<std::pair<uint32_t, std::string>> m_lstNoted; // (arrival, URL), oldest first
};
