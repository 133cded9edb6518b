/*
 * Holds each wanted URL with its callers and last response, and takes it through withdrawal,
 * forgetting and freeing once nobody wants it. A request puts a URL in the main map; losing its
 * last caller, by removal or by a sweep, moves its entry to a map of withdrawn URLs, from where a
 * new request can bring it back. Listings are numbered, and the delivery of a later list, or a new
 * session, decides which withdrawn entries are forgotten. The sink, the answered count and the
 * caller counts are kept in step at these same moves. Sweeping and freeing stop after a set number
 * of entries and go on from a zero-delay timer event.
 */
#include "protocol/URLCache.h"

#include "events/TimerEvent.h"
#include "platform/PlatformThread.h"
#include "protocol/URLCacheSink.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <tuple>

namespace
{

// Never destroyed: a host may stop the client from an exit handler that runs
// after the process's static objects are gone, and the loop reads this until
// it ends.
const std::string& EmptyResponse()
{
    static const std::string* const s_pEmpty = new std::string();
    return *s_pEmpty;
}

} // namespace

// An empty first slot means there are no clients at all, so the side vector is not looked at then.
// The pointer goes into this object and holds only until a client is added or removed.
const int64_t* CURLClientTimes::Find(const std::string& clientIdText) const
{
    if (m_strFirst.empty())
        return nullptr;
    if (m_strFirst == clientIdText)
        return &m_tFirst;
    if (m_pMore)
        for (const auto& item : *m_pMore)
            if (item.first == clientIdText)
                return &item.second;
    return nullptr;
}

int64_t CURLClientTimes::at(const std::string& clientIdText) const
{
    const int64_t* time = Find(clientIdText);
    if (time == nullptr)
        throw std::out_of_range("CURLClientTimes::at");
    return *time;
}

// The id must not be empty, as an empty first slot marks the whole set as empty;
// CURLCacheEntry::Touch filters such ids out.
bool CURLClientTimes::Set(const std::string& clientIdText, int64_t now)
{
    // Find is const and returns a pointer to const; the cast lets this non-const method write the
    // time it found.
    if (const int64_t* time = Find(clientIdText))
    {
        *const_cast<int64_t*>(time) = now;
        return false;
    }
    if (m_strFirst.empty())
    {
        m_strFirst = clientIdText;
        m_tFirst = now;
        return true;
    }
    if (!m_pMore)
        m_pMore.reset(new Extra);
    m_pMore->emplace_back(clientIdText, now);
    return true;
}

// The first slot is empty: the last extra client moves into it.
void CURLClientTimes::PromoteExtra()
{
    // With no extra client left the set becomes empty. The old m_tFirst may stay, since it is not
    // read while m_strFirst is empty.
    if (!m_pMore || m_pMore->empty())
    {
        m_strFirst.clear();
        m_pMore.reset();
        return;
    }
    // Taking the last one spares shifting the vector. Id and time must both be read before
    // pop_back destroys the pair.
    m_strFirst = std::move(m_pMore->back().first);
    m_tFirst = m_pMore->back().second;
    m_pMore->pop_back();
    if (m_pMore->empty())
        m_pMore.reset();
}

bool CURLClientTimes::Erase(const std::string& clientIdText)
{
    if (m_strFirst.empty())
        return false;
    if (m_strFirst == clientIdText)
    {
        PromoteExtra();
        return true;
    }
    if (!m_pMore)
        return false;
    // Ids are unique here, so the search ends at the first match; going on would use an iterator
    // that erase has invalidated.
    bool erased = false;
    for (auto it = m_pMore->begin(); it != m_pMore->end(); ++it)
        if (it->first == clientIdText)
        {
            m_pMore->erase(it);
            erased = true;
            break;
        }
    if (m_pMore->empty())
        m_pMore.reset();
    return erased;
}

// A client exactly at the limit stays: with now 1000 and limit 600, a time of 400 is kept and 399
// goes. The note runs in the middle of the removal, so it must not change this set.
void CURLClientTimes::EraseIdle(int64_t now, int64_t limit, EraseNote note, void* context)
{
    if (m_pMore)
    {
        Extra& more = *m_pMore;
        more.erase(std::remove_if(more.begin(), more.end(),
                                  [&](const std::pair<std::string, int64_t>& item)
                                  {
                                      if (now - item.second <= limit)
                                          return false;
                                      if (note != nullptr)
                                          note(context, item.first);
                                      return true;
                                  }),
                   more.end());
        if (more.empty())
            m_pMore.reset();
    }
    // The extras were filtered first, so whichever one is promoted here is fresh enough and ends
    // the loop. The note comes before PromoteExtra, which overwrites the id.
    while (!m_strFirst.empty() && now - m_tFirst > limit)
    {
        if (note != nullptr)
            note(context, m_strFirst);
        PromoteExtra();
    }
}

bool CURLCacheEntry::Touch(const std::string& clientIdText, int64_t now)
{
    if (clientIdText.empty())
        return false;
    return m_mapClients.Set(clientIdText, now);
}

bool CURLCacheEntry::RemoveClient(const std::string& clientIdText)
{
    return m_mapClients.Erase(clientIdText);
}

// With a grace of 30 a client idle for 630 seconds is kept and one idle for 631 goes.
void CURLCacheEntry::ExpireClients(int64_t now, CURLClientTimes::EraseNote note, void* context, int64_t grace)
{
    m_mapClients.EraseIdle(now, CURLCache::kClientIdleLimit + grace, note, context);
}

// Without a base no timer is made, so sweeps run only when called directly, and forgotten entries
// are freed at once instead of in slices.
CURLCache::CURLCache(event_base* base)
    : m_threadChecker("CURLCache"), m_fnClock(platform::WallClockSeconds), m_pBase(base)
{
    if (base == nullptr)
        return;
    const timeval period = {kSweepPeriod, 0};
    m_pSweepTimer.reset(new CTimerEvent(base, &period, SweepCallback, this, true));
}

CURLCache::~CURLCache()
{
    m_threadChecker.Check();
    // The timer goes first so that no sweep can run over a half-destroyed map.
    m_pSweepTimer.reset();
    // The resume events carry this object as their argument, so they have to go before the maps
    // their callbacks work on.
    m_pSweepResume.reset();
    m_pSweepSpent.reset();
    m_pFreeResume.reset();
    m_pFreeSpent.reset();
    m_mapURLs.clear();
    m_lstWithdrawn.clear();
    m_lstForgotten.clear();
}

void CURLCache::SetSink(CURLCacheSink* sink)
{
    m_threadChecker.Check();
    m_pSink = sink;
    if (sink != nullptr)
        for (auto& item : m_mapURLs)
        {
            // Notes of an earlier mirror mean nothing to this one.
            item.second.m_nMirrorHint = 0;
            // Pending URLs are reported too, with an empty text. The sink gets the address of the
            // hint, so it can leave its own note in the entry.
            sink->OnResponse(item.first, item.second.m_strResponse, &item.second.m_nMirrorHint);
        }
}

void CURLCache::SetClock(Clock clock)
{
    m_threadChecker.Check();
    if (clock)
        m_fnClock = std::move(clock);
    else
        m_fnClock = platform::WallClockSeconds;
}

const std::string& CURLCache::AddRequest(const std::string& url, const std::string& clientIdText)
{
    m_threadChecker.Check();
    // An incomplete request registers nobody and is answered as a plain look-up.
    if (url.empty() || clientIdText.empty())
        return GetResponse(url);
    // lower_bound finds either the URL itself or the place where it belongs, which then serves as
    // the hint for both insertions below.
    auto it = m_mapURLs.lower_bound(url);
    if (it != m_mapURLs.end() && it->first == url)
    {
        // Touch returns true only for a caller new to this URL. The URL set stays the same, so no
        // change is stamped.
        if (it->second.Touch(clientIdText, Now()))
            AddCaller(clientIdText); // a known caller asking again does no more than the touch
        return it->second.m_strResponse;
    }
    URLMap* pFrom = nullptr;
    auto withdrawn = FindWithdrawn(url, &pFrom);
    if (pFrom != nullptr)
    {
        // Still listed at the server, which pushes it no more than its
        // changes: it comes back with its response.
        it = m_mapURLs.insert(it, pFrom->extract(withdrawn));
        // It left the mirror when it was withdrawn.
        it->second.m_nMirrorHint = 0;
        // EraseEntry took this response out of the answered count, so its return has to add it
        // again.
        if (!it->second.m_strResponse.empty())
            ++m_nAnswered;
    }
    else
    {
        it = m_mapURLs.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(url),
                                    std::forward_as_tuple());
    }
    // A new entry has no callers, and a withdrawn one lost its last before it was moved, so this
    // touch inserts and the caller is counted without a test.
    it->second.Touch(clientIdText, Now());
    AddCaller(clientIdText);
    StampChange();
    if (m_pSink != nullptr)
        m_pSink->OnResponse(url, it->second.m_strResponse, &it->second.m_nMirrorHint);
    return it->second.m_strResponse;
}

void CURLCache::RemoveRequest(const std::string& url, const std::string& clientIdText)
{
    m_threadChecker.Check();
    if (url.empty() || clientIdText.empty())
        return;
    auto it = m_mapURLs.find(url);
    if (it == m_mapURLs.end())
        return;
    // Only a client that was really there is dropped; otherwise its count of wanted URLs would
    // fall too low.
    if (it->second.RemoveClient(clientIdText))
        DropCaller(this, clientIdText);
    if (!it->second.IsEmpty())
        return;
    EraseEntry(it);
    StampChange();
}

const std::string& CURLCache::GetResponse(const std::string& url) const
{
    m_threadChecker.Check();
    if (url.empty())
        return EmptyResponse();
    auto it = m_mapURLs.find(url);
    if (it == m_mapURLs.end())
        return EmptyResponse();
    return it->second.m_strResponse;
}

bool CURLCache::SetResponse(const std::string& url, const std::string& response)
{
    m_threadChecker.Check();
    if (url.empty())
        return false;
    auto it = m_mapURLs.find(url);
    if (it == m_mapURLs.end())
    {
        // A withdrawn entry takes the text without touching the answered count or the sink, which
        // cover only the URLs in the main map.
        URLMap* pFrom = nullptr;
        auto withdrawn = FindWithdrawn(url, &pFrom);
        if (pFrom != nullptr)
            withdrawn->second.m_strResponse = response;
        return false;
    }
    std::string& stored = it->second.m_strResponse;
    // Only a step between empty and non-empty changes the count: "" to "a" adds one, "a" to "b"
    // leaves it alone.
    if (stored.empty() != response.empty())
    {
        if (response.empty())
            --m_nAnswered;
        else
            ++m_nAnswered;
    }
    if (m_pSink != nullptr)
        m_pSink->Expect(it->second.m_nMirrorHint);
    stored = response;
    if (m_pSink != nullptr)
        m_pSink->OnResponse(url, stored, &it->second.m_nMirrorHint);
    return true;
}

CURLCache::SCounts CURLCache::CountForStatus() const
{
    m_threadChecker.Check();
    SCounts counts;
    counts.m_nURLs = m_mapURLs.size();
    counts.m_nAnswered = m_nAnswered;
    counts.m_nCallers = m_mapCallers.size();
    return counts;
}

void CURLCache::AddCaller(const std::string& clientIdText)
{
    ++m_mapCallers[clientIdText];
}

// Static with a void pointer so that it also fits EraseNote, through which sweeps call it. It runs
// once for each URL a client loses, and the sink is told even when the client still wants other
// URLs.
void CURLCache::DropCaller(void* self, const std::string& clientIdText)
{
    CURLCache* cache = static_cast<CURLCache*>(self);
    auto it = cache->m_mapCallers.find(clientIdText);
    if (it != cache->m_mapCallers.end() && --it->second == 0)
        cache->m_mapCallers.erase(it);
    if (cache->m_pSink != nullptr)
        cache->m_pSink->OnCallerLeft();
}

// Expects an entry without callers. The extraction takes the node out of m_mapURLs, so a loop over
// that map must have stepped past it before calling.
void CURLCache::EraseEntry(URLMap::iterator it)
{
    if (!it->second.m_strResponse.empty())
        --m_nAnswered;
    // Kept for a return, but no longer a hit for anyone.
    if (m_pSink != nullptr)
        m_pSink->OnURLGone(it->first);
    // URLs withdrawn between the same two listings share a map. Those leaving at listing count 4
    // go together; after the next BuildURLList the count is 5 and the next withdrawal opens a new
    // map.
    if (m_lstWithdrawn.empty() || m_lstWithdrawn.back().m_nListing != m_nListings)
    {
        m_lstWithdrawn.emplace_back();
        m_lstWithdrawn.back().m_nListing = m_nListings;
    }
    // A sweep withdraws in ascending order, so the end is the right place as a rule.
    URLMap& to = m_lstWithdrawn.back().m_map;
    to.insert(to.end(), m_mapURLs.extract(it));
}

CURLCache::URLMap::iterator CURLCache::FindWithdrawn(const std::string& url, URLMap** ppFrom)
{
    // A URL is kept in one map at most: asked for again, it leaves it.
    for (auto gen = m_lstWithdrawn.rbegin(); gen != m_lstWithdrawn.rend(); ++gen)
    {
        auto it = gen->m_map.find(url);
        if (it != gen->m_map.end())
        {
            *ppFrom = &gen->m_map;
            return it;
        }
    }
    *ppFrom = nullptr;
    // This iterator belongs to no map and must not be used or compared; callers test *ppFrom
    // instead.
    return URLMap::iterator();
}

size_t CURLCache::GetWithdrawnCount() const
{
    m_threadChecker.Check();
    size_t count = 0;
    for (const SWithdrawn& gen : m_lstWithdrawn)
        count += gen.m_map.size();
    return count;
}

size_t CURLCache::GetForgottenCount() const
{
    m_threadChecker.Check();
    size_t count = 0;
    for (const URLMap& map : m_lstForgotten)
        count += map.size();
    return count;
}

// m_nChanges and m_nListings keep counting, so a later list still gets a higher number than those
// before it.
void CURLCache::ResetListed()
{
    m_threadChecker.Check();
    m_tLastListed = 0;
    m_nListedChanges = 0;
    ForgetWithdrawn(m_lstWithdrawn.size());
}

// The maps stand in ascending order of listing count, so the scan can stop at the first one not
// older. For listing 5, URLs withdrawn at count 4 are forgotten, while those at 5 left after that
// list was built and stay.
void CURLCache::ListingDelivered(uint64_t listing)
{
    m_threadChecker.Check();
    size_t count = 0;
    while (count < m_lstWithdrawn.size() && m_lstWithdrawn[count].m_nListing < listing)
        ++count;
    ForgetWithdrawn(count);
}

void CURLCache::ForgetWithdrawn(size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        // Moving the map hands over its nodes without copying entries. A map emptied by returning
        // URLs is simply dropped, so the forgotten list holds no empty maps.
        if (!m_lstWithdrawn.front().m_map.empty())
            m_lstForgotten.push_back(std::move(m_lstWithdrawn.front().m_map));
        m_lstWithdrawn.pop_front();
    }
    FreeForgottenSlice();
}

void CURLCache::FreeForgottenSlice()
{
    size_t freed = 0;
    // The budget runs across maps: with 10000 and 20000 entries waiting, the first turn frees
    // 10000 and then 6384, leaving 13616 for the next.
    while (!m_lstForgotten.empty() && (m_pBase == nullptr || freed < kFreeSlice))
    {
        URLMap& map = m_lstForgotten.front();
        auto end = map.begin();
        const size_t take = std::min(map.size(), m_pBase == nullptr ? map.size() : kFreeSlice - freed);
        std::advance(end, static_cast<std::ptrdiff_t>(take));
        map.erase(map.begin(), end);
        freed += take;
        if (map.empty())
            m_lstForgotten.pop_front();
    }
    // One pending event is enough for whatever is left. Without a base the loop above has emptied
    // the list, so no event is made on a null base.
    if (!m_lstForgotten.empty() && !m_pFreeResume)
    {
        const timeval next = {0, 0};
        m_pFreeResume.reset(new CTimerEvent(m_pBase, &next, FreeResumeCallback, this, false));
    }
}

void CURLCache::FreeResumeCallback(void* arg)
{
    if (arg == nullptr)
        return;
    CURLCache* self = static_cast<CURLCache*>(arg);
    // The move also empties m_pFreeResume; otherwise the slice below would take the next turn as
    // already arranged and freeing would stall.
    self->m_pFreeSpent = std::move(self->m_pFreeResume);
    self->FreeForgottenSlice();
}

unsigned CURLCache::BuildURLList(Json::Value& list)
{
    m_threadChecker.Check();
    unsigned count = 0;
    for (const auto& item : m_mapURLs)
    {
        Json::Value one(Json::objectValue);
        one["URL"] = Json::Value(item.first);
        list.append(std::move(one));
        ++count;
    }
    m_tLastListed = Now();
    m_nListedChanges = m_nChanges;
    // The first list gets number 1, so URLs withdrawn before it carry 0 and are forgotten once it
    // is delivered.
    ++m_nListings;
    return count;
}

void CURLCache::Sweep()
{
    m_threadChecker.Check();
    const int64_t now = Now();
    for (auto it = m_mapURLs.begin(); it != m_mapURLs.end();)
    {
        // Step on first, because EraseEntry may take the current node out of the map.
        auto current = it++;
        current->second.ExpireClients(now, DropCaller, this, m_nIdleGrace);
        if (current->second.IsEmpty())
        {
            EraseEntry(current);
            StampChange();
        }
    }
    // A round of slices under way has nothing left to do.
    m_bSweeping = false;
    // A resume event that is still pending then finds m_bSweeping false and does nothing.
    m_strSweepNext.clear();
}

bool CURLCache::SweepSlice(size_t maxEntries)
{
    m_threadChecker.Check();
    if (!m_bSweeping)
    {
        m_bSweeping = true;
        m_tSweepNow = Now();
        m_strSweepNext.clear(); // URLs are never empty: the round starts at the first
    }
    // The place is kept as a URL, not an iterator, because entries may come and go between slices.
    // If that URL has gone, the round goes on at the next one; a URL added before it waits for the
    // next round.
    auto it = m_mapURLs.lower_bound(m_strSweepNext);
    for (size_t visited = 0; it != m_mapURLs.end() && visited < maxEntries; ++visited)
    {
        auto current = it++;
        current->second.ExpireClients(m_tSweepNow, DropCaller, this, m_nIdleGrace);
        if (current->second.IsEmpty())
        {
            EraseEntry(current);
            StampChange();
        }
    }
    // With the default slice, 150000 URLs take three visits of 65536, 65536 and 18928; exactly
    // 65536 finish in one.
    if (it == m_mapURLs.end())
    {
        m_bSweeping = false;
        m_strSweepNext.clear();
        return true;
    }
    m_strSweepNext = it->first;
    if (m_pBase != nullptr && !m_pSweepResume)
    {
        const timeval next = {0, 0};
        m_pSweepResume.reset(new CTimerEvent(m_pBase, &next, SweepResumeCallback, this, false));
    }
    return false;
}

void CURLCache::SweepCallback(void* arg)
{
    if (arg == nullptr)
        return;
    CURLCache* self = static_cast<CURLCache*>(arg);
    // A round still under way goes on by itself.
    if (!self->m_bSweeping)
        self->SweepSlice();
}

void CURLCache::SweepResumeCallback(void* arg)
{
    if (arg == nullptr)
        return;
    CURLCache* self = static_cast<CURLCache*>(arg);
    // This leaves m_pSweepResume empty, so that SweepSlice can arm the next event.
    self->m_pSweepSpent = std::move(self->m_pSweepResume);
    if (self->m_bSweeping)
        self->SweepSlice();
}

// Withdrawn URLs are not looked up here and give null, even while their response is kept.
const CURLCacheEntry* CURLCache::FindEntry(const std::string& url) const
{
    m_threadChecker.Check();
    auto it = m_mapURLs.find(url);
    return it == m_mapURLs.end() ? nullptr : &it->second;
}
