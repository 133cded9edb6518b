// The URL response cache store: owns every wanted URL, its callers and its last pushed response.
// Client thread only (every caller is a callback of the one event loop); no lock. Made, called
// and destroyed on one thread, checked in test builds (support/ThreadChecker.h).
#pragma once

#include "support/ThreadChecker.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <json/json.h>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct event_base;
class CTimerEvent;
class CURLCacheSink;

// The callers of one URL with the time of each one's last request. Kept in
// the entry itself: nearly every URL has a single caller, which then costs no
// allocation of its own, and a sweep reads its time without leaving the entry.
// Further callers live in a small side vector. Ids are never empty.
class CURLClientTimes
{
public:
    size_t size() const { return m_strFirst.empty() ? 0 : 1 + (m_pMore ? m_pMore->size() : 0); }
    bool empty() const { return m_strFirst.empty(); }
    size_t count(const std::string& clientIdText) const { return Find(clientIdText) != nullptr ? 1 : 0; }
    // The client's last-request time; throws std::out_of_range for an unknown client.
    int64_t at(const std::string& clientIdText) const;

    // Told each client id a removal forgets, just before it goes.
    using EraseNote = void (*)(void* context, const std::string& clientIdText);

    // Sets the client's time, inserting it if new; true when it was inserted.
    bool Set(const std::string& clientIdText, int64_t now);
    // True when the client was there.
    bool Erase(const std::string& clientIdText);
    // Forgets every client whose time is more than limit seconds before now.
    void EraseIdle(int64_t now, int64_t limit, EraseNote note = nullptr, void* context = nullptr);
    // Calls f(id) for each client id.
    template <class F> void ForEachId(F f) const
    {
        if (m_strFirst.empty())
            return;
        f(m_strFirst);
        if (m_pMore)
            for (const auto& more : *m_pMore)
                f(more.first);
    }

private:
    using Extra = std::vector<std::pair<std::string, int64_t>>;
    const int64_t* Find(const std::string& clientIdText) const;
    void PromoteExtra();

    std::string m_strFirst;
    int64_t m_tFirst = 0;
    std::unique_ptr<Extra> m_pMore; // null while there is at most one client
};

// One wanted URL: the callers that want it, with the time of each one's last
// request, and the response text the server last pushed. Used by CURLCache only.
class CURLCacheEntry
{
public:
    // Sets the client's last-request time to now, inserting it if new (then
    // true); an empty id is ignored.
    bool Touch(const std::string& clientIdText, int64_t now);
    // Forgets the client (then true); nothing happens if it is not there.
    bool RemoveClient(const std::string& clientIdText);
    // Forgets every client whose last request is more than 600 seconds (and
    // grace seconds more) before now.
    void ExpireClients(int64_t now, CURLClientTimes::EraseNote note = nullptr, void* context = nullptr,
                       int64_t grace = 0);
    bool IsEmpty() const { return m_mapClients.empty(); }

    CURLClientTimes m_mapClients;
    std::string m_strResponse;
    // The mirror's note of where it keeps this URL (see CURLCacheSink).
    uint64_t m_nMirrorHint = 0;
};

class CURLCache
{
public:
    // Seconds since 1970 in signed 64 bits; the store reads "now" only through this.
    using Clock = std::function<int64_t()>;

    // Idle seconds a client may reach and still be kept by a sweep.
    static constexpr int64_t kClientIdleLimit = 600;
    // Seconds between two sweeps.
    static constexpr long kSweepPeriod = 120;
    // URLs one turn of the loop visits during the timer's sweep: a larger
    // store is swept in slices, each continued on the next turn of the loop,
    // so that requests are served in between.
    static constexpr size_t kSweepSlice = 65536;
    // Kept entries of withdrawn URLs that one turn of the loop frees, once the
    // server has forgotten them: fewer than a sweep visits, as freeing an
    // entry costs more than looking at one.
    static constexpr size_t kFreeSlice = 16384;

    // With a base, a persistent 120-second sweep timer is added on it; without
    // one nothing ever expires.
    explicit CURLCache(event_base* base);
    ~CURLCache();

    CURLCache(const CURLCache&) = delete;
    CURLCache& operator=(const CURLCache&) = delete;

    // Registers the client's interest in the URL; a new URL enters pending and stamps a change.
    // Returns what GetResponse(url) returns now, from the same look-up.
    const std::string& AddRequest(const std::string& url, const std::string& clientIdText);
    // Withdraws the client's interest; the URL goes (and a change is stamped) with its last client.
    void RemoveRequest(const std::string& url, const std::string& clientIdText);
    // The stored response, or a shared empty text. Valid until the next change of the store.
    const std::string& GetResponse(const std::string& url) const;
    // Replaces the response of a known URL and returns true; a response for an
    // unknown URL is dropped (false), except that a withdrawn URL's kept
    // response takes it (see below).
    bool SetResponse(const std::string& url, const std::string& response);
    // Appends {"URL": url} for each URL in ascending byte order; stamps the listing time.
    unsigned BuildURLList(Json::Value& list);

    // Listings so far (BuildURLList calls): the number of the last list built.
    uint64_t GetListingCount() const { return m_nListings; }
    // The server has taken the list of that number. A URL withdrawn before
    // that list was built is no longer listed at the server, so its kept
    // response is forgotten; asked for again, it starts pending.
    void ListingDelivered(uint64_t listing);
    // Withdrawn URLs whose response is still kept.
    size_t GetWithdrawnCount() const;
    // Withdrawn URLs forgotten but not yet freed (a slice per turn of the loop).
    size_t GetForgottenCount() const;
    // True when the URL set changed after the last listing. Changes are
    // counted rather than compared by their whole-second stamps, so a change
    // in the very second of a listing is still reported.
    bool HasUnlistedChanges() const { return m_nChanges != m_nListedChanges; }
    // Forgets the last listing, so any change ever seen counts as unlisted
    // again; for a new session at the server, which holds no list of ours, so
    // the withdrawn URLs' kept responses go too.
    void ResetListed();
    // Expires idle clients and drops URLs left without one. Run by the sweep timer.
    void Sweep();
    // What the sweep timer runs: starts a sweep round when none is under way
    // (reading "now" once for the whole round) and visits up to maxEntries URLs
    // from where the round stands. True when the round is complete; otherwise
    // the rest follows on the next turn of the loop (with an event base).
    bool SweepSlice(size_t maxEntries = kSweepSlice);
    // Whether a sliced sweep round is under way.
    bool IsSweeping() const { return m_bSweeping; }

    // Connects the mirror of the responses (not owned; null disconnects). A
    // new sink is told every URL the store holds now, then every change.
    void SetSink(CURLCacheSink* sink);
    // Extra idle seconds a client is kept beyond kClientIdleLimit: callers
    // that answer some calls from a mirror reach the store only now and
    // then, at most this long apart. 0 (the default) keeps the plain limit.
    void SetIdleGrace(int64_t seconds) { m_nIdleGrace = seconds > 0 ? seconds : 0; }
    int64_t GetIdleGrace() const { return m_nIdleGrace; }

    // Test seam: replaces the clock; an empty clock restores the wall clock.
    void SetClock(Clock clock);

    size_t GetURLCount() const { return m_mapURLs.size(); }

    // What the client's status tells of the store: kept as the store changes,
    // so reading them costs nothing however many URLs it holds.
    struct SCounts
    {
        size_t m_nURLs = 0;
        size_t m_nAnswered = 0; // URLs whose response is not empty
        size_t m_nCallers = 0;  // distinct client ids over all URLs
    };
    SCounts CountForStatus() const;
    // The entry of a URL, or null. For inspection; the store keeps ownership.
    const CURLCacheEntry* FindEntry(const std::string& url) const;
    int64_t GetLastChange() const { return m_tLastChange; }
    int64_t GetLastListed() const { return m_tLastListed; }
    // The sweep timer, or null without an event base.
    CTimerEvent* GetSweepTimer() const { return m_pSweepTimer.get(); }

private:
    using URLMap = std::map<std::string, CURLCacheEntry>;

    static void SweepCallback(void* arg);
    static void SweepResumeCallback(void* arg);
    static void FreeResumeCallback(void* arg);
    // The kept entry of a withdrawn URL, or null; *ppFrom is its map.
    URLMap::iterator FindWithdrawn(const std::string& url, URLMap** ppFrom);
    // Hands the kept entries of the oldest count maps to the freeing.
    void ForgetWithdrawn(size_t count);
    // Frees up to kFreeSlice forgotten entries; the rest on the next turn of
    // the loop (with an event base; without one, all at once).
    void FreeForgottenSlice();
    int64_t Now() const { return m_fnClock(); }
    // The distinct callers, counted by the URLs each one wants.
    void AddCaller(const std::string& clientIdText);
    static void DropCaller(void* self, const std::string& clientIdText);
    // Takes an entry out of the map, and its response out of the answered
    // count, keeping the response as a withdrawn URL's.
    void EraseEntry(URLMap::iterator it);
    // Records a change of the URL set.
    void StampChange()
    {
        m_tLastChange = Now();
        ++m_nChanges;
    }

    CThreadChecker m_threadChecker;
    Clock m_fnClock;
    CURLCacheSink* m_pSink = nullptr; // not owned
    int64_t m_nIdleGrace = 0;
    event_base* m_pBase;
    std::unique_ptr<CTimerEvent> m_pSweepTimer;
    // The next slice of a sweep round, and the event of the slice that runs now
    // (kept until the next one fires, as it cannot be freed from its own callback).
    std::unique_ptr<CTimerEvent> m_pSweepResume;
    std::unique_ptr<CTimerEvent> m_pSweepSpent;
    bool m_bSweeping = false;
    int64_t m_tSweepNow = 0;
    std::string m_strSweepNext; // the first URL of the next slice
    URLMap m_mapURLs;
    int64_t m_tLastChange = 0;
    int64_t m_tLastListed = 0;
    uint64_t m_nChanges = 0;       // changes of the URL set since construction
    uint64_t m_nListedChanges = 0; // m_nChanges at the last listing (0 after ResetListed)
    uint64_t m_nListings = 0;      // BuildURLList calls since construction
    // A withdrawn URL stays listed at the server until the server takes a list
    // built after the withdrawal; meanwhile the server counts what it pushed
    // for it as held here and pushes only changes. So its response is kept
    // (and pushes go on updating it), and a URL asked for again before that
    // list arrives gets it back instead of an empty text that the server would
    // never replace. Forgotten once such a list is delivered, or at a new session.
    // The entries move between the maps as they are (no copy, no allocation),
    // one map per listing count at their withdrawal, oldest first; a map the
    // server has forgotten is freed a slice per turn of the loop, so that a
    // sweep that drops a million URLs never holds the loop for all of them.
    struct SWithdrawn
    {
        uint64_t m_nListing = 0; // the listing count when its URLs were withdrawn
        URLMap m_map;
    };
    std::deque<SWithdrawn> m_lstWithdrawn;
    std::deque<URLMap> m_lstForgotten;
    std::unique_ptr<CTimerEvent> m_pFreeResume;
    std::unique_ptr<CTimerEvent> m_pFreeSpent;
    // For the status: URLs with a non-empty response, and each client id with
    // the number of URLs it wants. Changed only where a URL, a caller of a URL
    // or a response comes or goes, never by a repeated request.
    size_t m_nAnswered = 0;
    std::unordered_map<std::string, size_t> m_mapCallers;
};
