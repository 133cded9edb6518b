/*
 * Keeps the response store in step with a hash in Redis that several instances share, reaching the
 * master directly or through Sentinels. An attempt moves m_state from Resolving (with Sentinels)
 * over Connecting and Syncing to Live; OnLost leads to Waiting, from which a timer starts the next
 * one. One link carries commands, another the subscription whose messages name changed URLs, which
 * are then read back. With a responses file the instance also writes: TakeFile marks differences
 * as dirty and PutDirty sends them. Start comes first, and Poll must be called regularly, as it
 * drives the timeouts.
 */
#include "RedisResponseSource.h"

#include "RedisLink.h"
#include "ResponseFile.h"
#include "ResponseStore.h"
#include "ServerLog.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

// Sets up the links and their loss handlers but connects nothing; Start does that. Losing either
// the command or the subscriber link counts as losing Redis, so the two share one handler.
CRedisResponseSource::CRedisResponseSource(event_base* pBase, CResponseStore* pStore, CConfig config,
                                           PublishFn fnPublish)
    : m_pBase(pBase), m_pStore(pStore), m_config(std::move(config)),
      m_strAddress(RedisAddressText(m_config.m_address)), m_fnPublish(std::move(fnPublish))
{
    auto lost = [this](const std::string& why) { OnLinkLost(why); };
    m_pCommands = std::make_unique<CRedisLink>(pBase, lost);
    m_pSubscriber = std::make_unique<CRedisLink>(pBase, lost);
    m_pSentinelQuery =
        std::make_unique<CRedisLink>(pBase, [this](const std::string& why) { SentinelFailed(why); });
    m_pSentinelWatch = std::make_unique<CRedisLink>(
        pBase,
        [this](const std::string& why)
        {
            // Apart from refused logins, a loss before the subscription was confirmed goes
            // unlogged, as m_bWatching is still false then; Sentinels that are down do not fill
            // the log at each try.
            if (m_pSentinelWatch->AuthRefused() || IsRedisAuthError(why))
                NoteAuthFailure("Sentinel " +
                                RedisEndpointText(m_config.m_address.m_vecSentinels[m_nWatched]) + ": " +
                                why);
            else if (m_bWatching)
                ServerLog(ELogLevel::Warning, "Redis: Sentinel %s lost (%s); watching another",
                          RedisEndpointText(m_config.m_address.m_vecSentinels[m_nWatched]).c_str(),
                          Printable(why).c_str());
            m_bWatching = false;
            // The next watch goes to the following Sentinel; Poll opens it once m_nWatchAgainMs
            // has come.
            m_nWatchNext = m_nWatched + 1;
            m_nWatchAgainMs = m_nNowMs + 1000;
        });
    m_pCommands->SetAuth(m_config.m_address.m_strUser, m_config.m_strPassword);
    m_pSubscriber->SetAuth(m_config.m_address.m_strUser, m_config.m_strPassword);
    // Sentinels are often left without a password while Redis has one.
    m_pSentinelQuery->SetAuth(m_config.m_address.m_strUser, m_config.m_strPassword, true);
    m_pSentinelWatch->SetAuth(m_config.m_address.m_strUser, m_config.m_strPassword, true);
    // With a fixed address the master is known now and stays the same; with Sentinels
    // OnSentinelAnswer sets it during each attempt.
    if (!m_config.m_address.IsSentinel())
        m_master = CRedisEndpoint{m_config.m_address.m_strHost, m_config.m_address.m_wPort};
    m_pRetry = event_new(pBase, -1, 0, &CRedisResponseSource::OnRetry, this);
    char host[256] = "";
    // The array starts zeroed and its last byte is withheld, so a name that is cut to fit still
    // ends in a zero. The process id added below, as in web1:4242, tells instances on one host
    // apart.
    gethostname(host, sizeof host - 1);
    m_strLeaseHolder = std::string(host) + ":" + std::to_string(getpid());
}

CRedisResponseSource::~CRedisResponseSource()
{
    // Waiting lease answers are dropped: their fetcher may be gone already.
    m_mapLeaseWaits.clear();
    // Reset by hand before the timer is freed, so that a handler which a link may still run finds
    // the timer and the sets in place.
    m_pCommands.reset();
    m_pSubscriber.reset();
    m_pSentinelQuery.reset();
    m_pSentinelWatch.reset();
    if (m_pRetry != nullptr)
        event_free(m_pRetry);
}

// False means that the responses file could not be read or the timer not created. An unreachable
// Redis is no failure here: the attempt ends in Waiting and is repeated. The file is taken before
// Connect, so its responses are served without Redis and are already marked dirty at the first
// full read.
bool CRedisResponseSource::Start(int64_t nowMs)
{
    m_nNowMs = nowMs;
    if (!m_config.m_strResponsesFile.empty())
    {
        m_pFile = std::make_unique<CResponseFile>(m_config.m_strResponsesFile);
        std::map<std::string, std::string> entries;
        if (!m_pFile->Poll(&entries))
            return false;
        TakeFile(std::move(entries));
    }
    if (m_pRetry == nullptr)
    {
        ServerLog(ELogLevel::Error, "Redis: cannot create a timer");
        return false;
    }
    if (m_config.m_address.IsSentinel())
        WatchSentinels();
    Connect();
    return true;
}

// m_nNowMs is the time of the last Start, Poll or SetListed and not of this call, so the timeouts
// that Poll measures from here are as coarse as those calls.
void CRedisResponseSource::SetState(EState state)
{
    m_state = state;
    m_nStateSinceMs = m_nNowMs;
}

void CRedisResponseSource::Connect()
{
    // A probe sent over the old connection gets no answer on the new one; if the flag stayed set,
    // Poll would report a PING timeout once Live.
    m_bPingWaiting = false;
    if (!m_config.m_address.IsSentinel())
    {
        ConnectMaster();
        return;
    }
    SetState(EState::Resolving);
    m_nSentinelTried = 0;
    m_strSentinelTrouble.clear();
    AskSentinel();
}

// Asks one Sentinel per call, beginning where the last round left off. With three Sentinels and
// m_nSentinelNext at 2 the order is 2, 0, 1; the fourth call finds m_nSentinelTried at 3 and gives
// up with the troubles collected so far.
void CRedisResponseSource::AskSentinel()
{
    const std::vector<CRedisEndpoint>& sentinels = m_config.m_address.m_vecSentinels;
    if (m_nSentinelTried == sentinels.size())
    {
        OnLost("no Sentinel named the master: " + m_strSentinelTrouble);
        return;
    }
    ++m_nSentinelTried;
    m_nSentinelAsked = m_nSentinelNext % sentinels.size();
    // Gives each Sentinel its own answer time, independent of how long the Resolving state has
    // lasted.
    m_nAskSinceMs = m_nNowMs;
    const CRedisEndpoint& sentinel = sentinels[m_nSentinelAsked];
    std::string error;
    auto up = [this]()
    {
        if (!m_pSentinelQuery->Command(
                {"SENTINEL", "get-master-addr-by-name", m_config.m_address.m_strMaster},
                [this](const redisReply* pReply) { OnSentinelAnswer(pReply); }))
            SentinelFailed("cannot send SENTINEL get-master-addr-by-name");
    };
    if (!m_pSentinelQuery->Connect(sentinel.m_strHost, sentinel.m_wPort, up, &error))
        SentinelFailed(error);
}

// Notes the trouble and goes on to the next Sentinel. AskSentinel can come straight back here when
// a connect fails at once; that recursion ends because m_nSentinelTried grows each time. Outside
// Resolving the failure belongs to an attempt that is over.
void CRedisResponseSource::SentinelFailed(const std::string& why)
{
    if (m_state != EState::Resolving)
        return;
    const std::string sentinel = RedisEndpointText(m_config.m_address.m_vecSentinels[m_nSentinelAsked]);
    if (m_pSentinelQuery->AuthRefused() || IsRedisAuthError(why))
        NoteAuthFailure("Sentinel " + sentinel + ": " + why);
    m_pSentinelQuery->Close();
    m_strSentinelTrouble += (m_strSentinelTrouble.empty() ? "" : "; ") + sentinel + ": " + why;
    m_nSentinelNext = m_nSentinelAsked + 1;
    AskSentinel();
}

void CRedisResponseSource::OnSentinelAnswer(const redisReply* pReply)
{
    if (pReply == nullptr || m_state != EState::Resolving)
        return;
    CRedisEndpoint master;
    std::string why;
    if (!ReadSentinelMaster(pReply, &master, &why))
    {
        SentinelFailed(why);
        return;
    }
    // Only the query link is closed; the watch link stays open to hear of later failovers.
    m_pSentinelQuery->Close();
    m_master = master;
    ConnectMaster();
}

// Both links get the same handler, and OnLinkUp goes on when it finds the two of them up. If the
// first connect fails, the second is not tried, so error holds the text of the one that failed.
void CRedisResponseSource::ConnectMaster()
{
    SetState(EState::Connecting);
    std::string error;
    auto up = [this]() { OnLinkUp(); };
    if (!m_pCommands->Connect(m_master.m_strHost, m_master.m_wPort, up, &error) ||
        !m_pSubscriber->Connect(m_master.m_strHost, m_master.m_wPort, up, &error))
        OnLost(error);
}

// Keeps a subscription to one Sentinel on a link of its own, so that a failover is heard even
// while the old master still answers. A connect that fails at once is followed by one to the next
// Sentinel, through Poll, a second later.
void CRedisResponseSource::WatchSentinels()
{
    const std::vector<CRedisEndpoint>& sentinels = m_config.m_address.m_vecSentinels;
    m_nWatched = m_nWatchNext % sentinels.size();
    const CRedisEndpoint& sentinel = sentinels[m_nWatched];
    std::string error;
    auto up = [this]()
    {
        if (!m_pSentinelWatch->Subscribe("+switch-master", [this](const redisReply* p) { OnWatchPush(p); }))
            m_pSentinelWatch->Close();
    };
    if (!m_pSentinelWatch->Connect(sentinel.m_strHost, sentinel.m_wPort, up, &error))
    {
        m_nWatchNext = m_nWatched + 1;
        m_nWatchAgainMs = m_nNowMs + 1000;
    }
}

void CRedisResponseSource::OnWatchPush(const redisReply* pReply)
{
    std::string payload;
    switch (ReadRedisPush(pReply, &payload))
    {
    case ERedisPush::Subscribed:
        m_bWatching = true;
        // A Sentinel answers again: the next attempt need not wait for the back-off.
        if (m_state == EState::Waiting)
        {
            event_del(m_pRetry);
            // This Sentinel has just shown that it answers, so it is asked first. Unlike in
            // Follow, the back-off is not reset.
            m_nSentinelNext = m_nWatched;
            Connect();
        }
        return;
    case ERedisPush::Message:
    {
        CRedisEndpoint master;
        if (ReadSwitchMaster(payload, m_config.m_address.m_strMaster, &master))
            Follow(master);
        return;
    }
    case ERedisPush::Other:
        ServerLog(ELogLevel::Warning, "Redis: unexpected from Sentinel %s: %s; ignored",
                  RedisEndpointText(m_config.m_address.m_vecSentinels[m_nWatched]).c_str(), payload.c_str());
        return;
    }
}

// Starts a fresh attempt at once for a new master, and also for the known one if no connection to
// it is under way. The announced address is not stored: Connect asks the Sentinel again, and
// OnSentinelAnswer sets m_master from that answer.
void CRedisResponseSource::Follow(const CRedisEndpoint& master)
{
    if (master == m_master && (m_state == EState::Connecting || m_state == EState::Syncing))
        return; // on the way there already
    if (master == m_master && m_state == EState::Live)
        return;
    ServerLog(ELogLevel::Info, "Redis: Sentinel %s announces %s as the master of %s; following",
              RedisEndpointText(m_config.m_address.m_vecSentinels[m_nWatched]).c_str(),
              RedisEndpointText(master).c_str(), m_config.m_address.m_strMaster.c_str());
    DropConnections();
    m_pSentinelQuery->Close();
    event_del(m_pRetry);
    m_backoff.Reset();
    // The Sentinel that announced it is asked first; its answer is checked
    // with ROLE as after any loss.
    m_nSentinelNext = m_nWatched;
    Connect();
}

void CRedisResponseSource::OnRetry(evutil_socket_t, short, void* arg)
{
    auto self = static_cast<CRedisResponseSource*>(arg);
    if (self->m_state == EState::Waiting)
        self->Connect();
}

void CRedisResponseSource::OnLinkLost(const std::string& why)
{
    OnLost(why, m_pCommands->AuthRefused() || m_pSubscriber->AuthRefused() || IsRedisAuthError(why));
}

// Counts each refusal reported to it but logs only the first, until a full read succeeds in
// reaching Live and clears m_bAuthLogged. Retries with a wrong password thus leave one line in the
// log.
void CRedisResponseSource::NoteAuthFailure(const std::string& what)
{
    m_counters.m_nAuthFailures.Add();
    if (m_bAuthLogged)
        return;
    m_bAuthLogged = true;
    const std::string& user = m_config.m_address.m_strUser;
    // A named user can fail by password or by rights, so the text leaves both open. With neither
    // user nor password configured, what was refused is access without one.
    const std::string who = !user.empty()                    ? "user \"" + user + "\" or its rights"
                            : m_config.m_strPassword.empty() ? "access without a password"
                                                             : "the password";
    ServerLog(ELogLevel::Error, "Redis at %s: %s refused (%s); serving the %zu responses held and retrying",
              m_strAddress.c_str(), who.c_str(), Printable(what).c_str(), m_pStore->Size());
}

// Closes both links and settles what depended on them, but leaves m_state to the caller: OnLost
// sets Waiting before the call, Follow calls Connect after it.
void CRedisResponseSource::DropConnections()
{
    m_counters.m_nConnected.Set(0);
    m_pCommands->Close();
    m_pSubscriber->Close();
    // Puts that were not acknowledged go again after the reconnection.
    m_setDirty.insert(m_setPutting.begin(), m_setPutting.end());
    m_setPutting.clear();
    // Without Redis each instance fetches for itself.
    std::map<uint64_t, std::function<void(bool)>> waits;
    // Swapped out first because an answer may lead back to Take, which would change the map during
    // the loop.
    waits.swap(m_mapLeaseWaits);
    for (auto& wait : waits)
        wait.second(true);
}

// One outage can be reported several times, by either link, a failed command or a timeout. The
// state becomes Waiting before anything is closed, so the later reports, even ones caused by the
// closing, stop at the first check and do not advance the back-off again.
void CRedisResponseSource::OnLost(const std::string& why, bool bAuth)
{
    if (m_state == EState::Waiting)
        return; // the other connection's loss, or a failed start, already handled
    const bool wasLive = m_state == EState::Live;
    SetState(EState::Waiting);
    m_pSentinelQuery->Close();
    if (m_config.m_address.IsSentinel())
        m_nSentinelNext = m_nSentinelAsked + 1; // the next attempt asks another Sentinel first
    if (bAuth)
        NoteAuthFailure(why);
    else if (!m_bTroubleLogged)
    {
        if (wasLive || m_bWasLive)
            ServerLog(ELogLevel::Warning,
                      "Redis at %s lost (%s); keeping the %zu responses held and reconnecting",
                      m_strAddress.c_str(), Printable(why).c_str(), m_pStore->Size());
        else
            ServerLog(ELogLevel::Warning,
                      "Redis at %s cannot be reached (%s); serving the %zu responses held and retrying",
                      m_strAddress.c_str(), Printable(why).c_str(), m_pStore->Size());
        // One line per outage, however many attempts fail; OnFullRead clears the flag.
        m_bTroubleLogged = true;
    }
    const int64_t delay = m_backoff.NextDelayMs();
    // tv_usec has to stay below a million, hence the split: 1500 ms becomes 1 s and 500000
    // microseconds.
    const timeval tv{static_cast<time_t>(delay / 1000), static_cast<suseconds_t>(delay % 1000 * 1000)};
    event_add(m_pRetry, &tv);
    // Done with the state already at Waiting: if a released lease wait leads to another Take, that
    // one is answered at once and does not queue on a closed link.
    DropConnections();
}

void CRedisResponseSource::OnLinkUp()
{
    if (m_state != EState::Connecting || !m_pCommands->IsUp() || !m_pSubscriber->IsUp())
        return;
    if (!m_config.m_address.IsSentinel())
    {
        Subscribe();
        return;
    }
    // A Sentinel's word is checked: a server that says it is a replica is not
    // the master, whatever a Sentinel that has not yet seen a failover says.
    if (!m_pCommands->Command({"ROLE"}, [this](const redisReply* pReply) { OnRole(pReply); }))
        OnLost("cannot send ROLE");
}

// Goes on only if the server itself confirms that it is the master. Other answers end in OnLost,
// which moves on to the next Sentinel in the list, since the one that named this server may lag
// behind a failover.
void CRedisResponseSource::OnRole(const redisReply* pReply)
{
    if (pReply == nullptr || m_state != EState::Connecting)
        return;
    std::string role;
    if (ReadRoleIsMaster(pReply, &role))
    {
        Subscribe();
        return;
    }
    // An error is kept apart from a role, so that missing rights for ROLE are counted and logged
    // as an auth failure.
    if (pReply->type == REDIS_REPLY_ERROR)
    {
        const std::string error(pReply->str, pReply->len);
        OnLost("ROLE: " + error, IsRedisAuthError(error));
        return;
    }
    OnLost("Sentinel " + RedisEndpointText(m_config.m_address.m_vecSentinels[m_nSentinelAsked]) + " named " +
           RedisEndpointText(m_master) + ", which says it is " +
           (role == "slave" || role == "replica" ? std::string("a replica") : "\"" + role + "\"") +
           "; not believed");
}

// SELECT is not waited for. Redis answers the commands of a connection in order, so a failed
// SELECT reaches OnLost before the later HGETALL is answered, and the wrong database is not taken
// for ours. The subscriber sends no SELECT, as Redis channels do not belong to a database.
void CRedisResponseSource::Subscribe()
{
    if (m_config.m_address.m_nDb != 0)
        m_pCommands->Command({"SELECT", std::to_string(m_config.m_address.m_nDb)},
                             [this](const redisReply* pReply)
                             {
                                 if (pReply != nullptr && pReply->type == REDIS_REPLY_ERROR)
                                 {
                                     const std::string error(pReply->str, pReply->len);
                                     OnLost("SELECT " + std::to_string(m_config.m_address.m_nDb) + ": " +
                                                error,
                                            IsRedisAuthError(error));
                                 }
                             });
    // Subscribed first, read next: no change can fall between the two.
    if (!m_pSubscriber->Subscribe(redis_keys::kChanges, [this](const redisReply* pReply) { OnPush(pReply); }))
        OnLost("cannot send SUBSCRIBE");
}

void CRedisResponseSource::OnPush(const redisReply* pReply)
{
    std::string payload;
    switch (ReadRedisPush(pReply, &payload))
    {
    case ERedisPush::Subscribed:
        if (m_state != EState::Connecting)
            return;
        SetState(EState::Syncing);
        if (!m_pCommands->Command({"HGETALL", redis_keys::kResponses},
                                  [this](const redisReply* p) { OnFullRead(p); }))
            OnLost("cannot send HGETALL");
        return;
    case ERedisPush::Message:
        // Also taken while Syncing: the HGET goes out behind the HGETALL on the same link, so its
        // newer value is applied after the full read and not overwritten by it.
        OnChange(payload);
        return;
    case ERedisPush::Other:
        m_counters.m_nRefusedValues.Add();
        ServerLog(ELogLevel::Warning, "Redis: unexpected on the %s subscription: %s; ignored",
                  redis_keys::kChanges, payload.c_str());
        return;
    }
}

// Merges the whole hash into m_mapShared and the store, then goes Live. The order matters: dirty
// entries are put first, vanished URLs dropped next, the rest set, and the changes published last,
// when state and counters are settled. An HGETALL error that is not about authentication still
// ends in Live, with the responses held.
void CRedisResponseSource::OnFullRead(const redisReply* pReply)
{
    if (pReply == nullptr || m_state != EState::Syncing)
        return;
    CRedisHashRead read = ReadRedisHash(pReply, m_config.m_nMaxValue);
    m_counters.m_nRefusedValues.Add(read.m_vecProblems.size() + (read.m_bOk ? 0 : 1));
    for (const std::string& problem : read.m_vecProblems)
        ServerLog(ELogLevel::Warning, "Redis: %s %s; the response held for it stays", redis_keys::kResponses,
                  problem.c_str());
    CResponseChanges changes;
    if (!read.m_bOk && IsRedisAuthError(read.m_strError))
    {
        OnLost(std::string("HGETALL ") + redis_keys::kResponses + ": " + read.m_strError, true);
        return;
    }
    if (!read.m_bOk)
    {
        ServerLog(ELogLevel::Warning, "Redis: HGETALL %s: %s; keeping the %zu responses held",
                  redis_keys::kResponses, read.m_strError.c_str(), m_pStore->Size());
    }
    else
    {
        // A hash with nothing but refused values is not empty: its fields exist, so the whole file
        // is not put over them.
        const bool empty = read.m_mapEntries.empty() && read.m_setRefused.empty();
        // A writer fills a hash that is gone (a new fleet, or a Redis that lost
        // its data) with its whole file, and otherwise puts only what changed
        // in its file since its last acknowledged put.
        if (empty && m_pFile)
            for (const auto& entry : m_mapFile)
                m_setDirty.insert(entry.first);
        // Edits the entries read along with the puts, so that they stand for what the hash will
        // hold afterwards. Merged as they were read, they would undo the file's latest changes in
        // this instance.
        PutDirty(&read.m_mapEntries);
        // Nothing read while something is held is taken for lost data and not for a wish to drop
        // everything, so m_mapShared and the store stay as they are.
        if (read.m_mapEntries.empty() && read.m_setRefused.empty() && !m_mapShared.empty())
        {
            ServerLog(ELogLevel::Warning,
                      "Redis: %s is empty or missing (a Redis restarted without its data?); keeping the %zu "
                      "responses held until it has some",
                      redis_keys::kResponses, m_mapShared.size());
        }
        else
        {
            std::map<std::string, std::string> taken = std::move(read.m_mapEntries);
            for (const std::string& url : read.m_setRefused)
            {
                // A refused field still exists in Redis, so the held text stands in for it;
                // otherwise the URL would count as gone below. SetShared then finds no difference.
                auto held = m_mapShared.find(url);
                if (held != m_mapShared.end())
                    taken[url] = held->second;
            }
            // Collected first because SetShared erases from m_mapShared. Holding a and b and
            // reading b and c, a is gone, c is added, and b makes a change only if its text
            // differs.
            std::set<std::string> gone;
            for (const auto& entry : m_mapShared)
                if (taken.count(entry.first) == 0)
                    gone.insert(entry.first);
            for (const std::string& url : gone)
                SetShared(url, nullptr, &changes);
            for (const auto& entry : taken)
                SetShared(entry.first, &entry.second, &changes);
        }
    }
    // Other instances may have shared fetched responses while this one was away, and their
    // announcements were missed; this catches up for listed URLs without a shared response.
    if (m_config.m_bFetch)
        for (const std::string& url : m_setListed)
            if (m_mapShared.count(url) == 0)
                ReadFetched(url);
    const std::string master = RedisEndpointText(m_master);
    // The name is empty until the first full read, so the first master is no failover, and neither
    // is a return to the same address.
    if (!m_counters.m_strMaster.empty() && m_counters.m_strMaster != master)
    {
        m_counters.m_nFailovers.Add();
        ServerLog(ELogLevel::Warning, "Redis: the master of %s moved from %s to %s",
                  m_config.m_address.m_strMaster.c_str(), m_counters.m_strMaster.c_str(), master.c_str());
    }
    m_counters.m_strMaster = master;
    ServerLog(ELogLevel::Info, "Redis at %s %s: %zu shared responses%s%s", m_strAddress.c_str(),
              m_bWasLive ? "reached again" : "connected", m_mapShared.size(),
              m_pFile ? ", writing the responses file" : "",
              m_config.m_address.IsSentinel() ? (", master " + master).c_str() : "");
    SetState(EState::Live);
    m_counters.m_nConnected.Set(1);
    // Tested before the flag is set below, so the first connection does not count as a reconnect.
    if (m_bWasLive)
        m_counters.m_nReconnects.Add();
    m_bWasLive = true;
    m_bTroubleLogged = false;
    m_bAuthLogged = false;
    m_backoff.Reset();
    PublishChanges(changes);
}

// Changes m_mapShared and the store together; a null pText removes the URL. Removing an unknown
// URL or setting the same text returns early, so the echo of this instance's own put publishes
// nothing. Changes are appended, which lets a caller gather many and publish once.
void CRedisResponseSource::SetShared(const std::string& url, const std::string* pText,
                                     CResponseChanges* pChanges)
{
    CResponseChanges changes;
    if (pText == nullptr)
    {
        if (m_mapShared.erase(url) == 0)
            return;
        changes = m_pStore->DropFileResponse(url);
    }
    else
    {
        auto it = m_mapShared.find(url);
        if (it != m_mapShared.end() && it->second == *pText)
            return;
        m_mapShared[url] = *pText;
        changes = m_pStore->SetFileResponse(url, *pText);
    }
    pChanges->insert(pChanges->end(), changes.begin(), changes.end());
}

void CRedisResponseSource::PublishChanges(const CResponseChanges& changes)
{
    if (!changes.empty() && m_fnPublish)
        m_fnPublish(changes);
}

void CRedisResponseSource::OnChange(const std::string& url)
{
    const std::string problem = RedisUrlProblem(url, m_config.m_nMaxValue);
    if (!problem.empty())
    {
        m_counters.m_nRefusedValues.Add();
        ServerLog(ELogLevel::Warning, "Redis: a message on %s names %s; ignored", redis_keys::kChanges,
                  problem.c_str());
        return;
    }
    // The message names a URL but carries no value, so the current one is read; after several
    // quick changes each read gives the latest state, not an old step.
    m_pCommands->Command({"HGET", redis_keys::kResponses, url},
                         [this, url](const redisReply* pReply) { OnSharedValue(url, pReply); });
    // Fetched announces on the same channel, and the message does not tell which of the two places
    // changed, so both are read.
    if (m_config.m_bFetch && m_setListed.count(url) != 0)
        ReadFetched(url);
}

void CRedisResponseSource::OnSharedValue(const std::string& url, const redisReply* pReply)
{
    if (pReply == nullptr)
        return;
    std::string text;
    std::string problem;
    CResponseChanges changes;
    switch (ReadRedisValue(pReply, m_config.m_nMaxValue, &text, &problem))
    {
    // This is how an HDEL by a writer arrives: the field is gone, so the response is dropped here
    // too.
    case ERedisValue::Absent:
        SetShared(url, nullptr, &changes);
        break;
    case ERedisValue::Text:
        SetShared(url, &text, &changes);
        break;
    case ERedisValue::Refused:
        m_counters.m_nRefusedValues.Add();
        ServerLog(ELogLevel::Warning, "Redis: %s \"%s\": %s; the response held for it stays",
                  redis_keys::kResponses, Printable(url).c_str(), problem.c_str());
        break;
    }
    PublishChanges(changes);
}

// Reads the response that an instance fetched and shared under a key of its own. An absent key
// changes nothing, because these keys expire by themselves and absence does not mean that the
// response was withdrawn.
void CRedisResponseSource::ReadFetched(const std::string& url)
{
    const std::string key = redis_keys::kFetchedPrefix + url;
    m_pCommands->Command(
        {"GET", key},
        [this, url, key](const redisReply* pReply)
        {
            if (pReply == nullptr || m_setListed.count(url) == 0)
                return; // no longer wanted here
            std::string text;
            std::string problem;
            const ERedisValue value = ReadRedisValue(pReply, m_config.m_nMaxValue, &text, &problem);
            if (value == ERedisValue::Refused)
            {
                m_counters.m_nRefusedValues.Add();
                ServerLog(ELogLevel::Warning, "Redis: %s: %s; the response held for it stays",
                          Printable(key).c_str(), problem.c_str());
            }
            if (value == ERedisValue::Text)
                PublishChanges(m_pStore->SetFetched(url, text));
        });
}

// Sends the file's text for each dirty URL with HSET, or HDEL if the file no longer has it, each
// with an announcement. pRead, if not null, is the hash just read: what it already matches is
// skipped, the rest is written into it as well. Without a responses file no URL is ever dirty, so
// nothing is sent.
void CRedisResponseSource::PutDirty(std::map<std::string, std::string>* pRead)
{
    std::set<std::string> dirty;
    // Emptied before sending, since an error reply puts its URL back into m_setDirty for a later
    // round.
    dirty.swap(m_setDirty);
    for (const std::string& url : dirty)
    {
        auto file = m_mapFile.find(url);
        if (pRead != nullptr)
        {
            // Redis has this already: nothing to put or announce.
            auto read = pRead->find(url);
            // Equal means the same text on both sides or absence on both. If the file dropped a
            // URL that Redis also lacks, nothing is sent; if Redis still has it, an HDEL follows
            // and the entry leaves pRead.
            const bool same = file != m_mapFile.end() ? read != pRead->end() && read->second == file->second
                                                      : read == pRead->end();
            if (same)
                continue;
            if (file != m_mapFile.end())
                (*pRead)[url] = file->second;
            else
                pRead->erase(url);
        }
        std::vector<std::string> command =
            file != m_mapFile.end()
                ? std::vector<std::string>{"HSET", redis_keys::kResponses, url, file->second}
                : std::vector<std::string>{"HDEL", redis_keys::kResponses, url};
        // Entered before the command goes out and removed by its reply. What is left when the
        // connection drops, because no reply or a null one came, becomes dirty again in
        // DropConnections.
        m_setPutting.insert(url);
        m_pCommands->Command(command,
                             [this, url](const redisReply* pReply)
                             {
                                 if (pReply == nullptr)
                                     return;
                                 m_setPutting.erase(url);
                                 if (pReply->type == REDIS_REPLY_ERROR)
                                 {
                                     // Tried again after the next reconnection.
                                     if (IsRedisAuthError(std::string(pReply->str, pReply->len)))
                                         m_counters.m_nAuthFailures.Add();
                                     ServerLog(ELogLevel::Warning, "Redis: cannot put \"%s\" into %s: %s",
                                               Printable(url).c_str(), redis_keys::kResponses,
                                               Printable(std::string(pReply->str, pReply->len)).c_str());
                                     m_setDirty.insert(url);
                                 }
                             });
        // Follows the write on the same link, so Redis has applied it before the other instances
        // hear of the URL and read it.
        m_pCommands->Command({"PUBLISH", redis_keys::kChanges, url},
                             [this, url](const redisReply* pReply)
                             {
                                 if (pReply == nullptr || pReply->type != REDIS_REPLY_ERROR)
                                     return;
                                 const std::string error(pReply->str, pReply->len);
                                 if (IsRedisAuthError(error))
                                     m_counters.m_nAuthFailures.Add();
                                 ServerLog(
                                     ELogLevel::Warning,
                                     "Redis: cannot announce \"%s\" on %s: %s; the other instances read it "
                                     "when they next reconnect",
                                     Printable(url).c_str(), redis_keys::kChanges, Printable(error).c_str());
                             });
    }
}

// Compares the new file with m_mapFile, the one taken last, and marks added, changed and removed
// URLs as dirty. At Start m_mapFile is empty, so each accepted entry is dirty; the comparison in
// PutDirty later leaves out those that Redis already has.
void CRedisResponseSource::TakeFile(std::map<std::string, std::string> entries)
{
    // Only what every instance can take from Redis is put there.
    for (auto it = entries.begin(); it != entries.end();)
    {
        std::string problem = RedisUrlProblem(it->first, m_config.m_nMaxValue);
        if (problem.empty())
            problem = RedisResponseProblem(it->second, m_config.m_nMaxValue);
        if (problem.empty())
        {
            ++it;
            continue;
        }
        ServerLog(ELogLevel::Warning, "responses file %s, \"%s\": %s; not put into Redis",
                  m_config.m_strResponsesFile.c_str(), Printable(it->first).c_str(), problem.c_str());
        // From here the entry counts as not in the file: if the last file had it, the loop below
        // drops it and marks it for deletion in Redis.
        it = entries.erase(it);
    }
    // This writer's latest write is served here at once, Redis or not.
    CResponseChanges changes;
    for (const auto& entry : m_mapFile)
        if (entries.count(entry.first) == 0)
        {
            m_setDirty.insert(entry.first);
            SetShared(entry.first, nullptr, &changes);
        }
    for (const auto& entry : entries)
    {
        auto old = m_mapFile.find(entry.first);
        if (old == m_mapFile.end() || old->second != entry.second)
        {
            m_setDirty.insert(entry.first);
            SetShared(entry.first, &entry.second, &changes);
        }
    }
    // Replaced after both loops, which need the old content to find the differences, and before
    // PutDirty, which takes its texts from here.
    m_mapFile = std::move(entries);
    PublishChanges(changes);
}

// Takes a changed file, renews the Sentinel watch and then looks for an answer that is overdue in
// the current state. Outside Live a file change only marks URLs as dirty; the next successful full
// read puts them.
void CRedisResponseSource::Poll(int64_t nowMs)
{
    m_nNowMs = nowMs;
    std::map<std::string, std::string> entries;
    if (m_pFile && m_pFile->Poll(&entries))
    {
        TakeFile(std::move(entries));
        if (m_state == EState::Live)
            PutDirty(nullptr);
    }
    if (m_config.m_address.IsSentinel() && !m_pSentinelWatch->IsOpen() && nowMs >= m_nWatchAgainMs)
        WatchSentinels();
    switch (m_state)
    {
    // The timer or a Sentinel's message leads out of this state, not Poll.
    case EState::Waiting:
        return;
    case EState::Resolving:
        // Counts from the last Sentinel asked, so three silent ones take three timeouts before the
        // attempt is given up.
        if (nowMs - m_nAskSinceMs > kAnswerTimeoutMs)
            SentinelFailed("no answer within " + std::to_string(kAnswerTimeoutMs / 1000) + " s");
        return;
    case EState::Connecting:
    case EState::Syncing:
        if (nowMs - m_nStateSinceMs > kAnswerTimeoutMs)
            OnLost("no answer within " + std::to_string(kAnswerTimeoutMs / 1000) + " s");
        return;
    case EState::Live:
        // One probe is out at a time, and the next leaves with the first Poll after the answer. A
        // connection whose peer has vanished can look open for long; the missing answer gives it
        // away.
        if (m_bPingWaiting)
        {
            if (nowMs - m_nPingSentMs > kAnswerTimeoutMs)
                OnLost("no answer to PING within " + std::to_string(kAnswerTimeoutMs / 1000) + " s");
            return;
        }
        if (!m_config.m_address.IsSentinel())
        {
            m_bPingWaiting =
                m_pCommands->Command({"PING"}, [this](const redisReply*) { m_bPingWaiting = false; });
        }
        else
        {
            // ROLE answers as PING does and also tells a master demoted
            // while no Sentinel could announce it.
            m_bPingWaiting = m_pCommands->Command(
                {"ROLE"},
                [this](const redisReply* pReply)
                {
                    m_bPingWaiting = false;
                    std::string role;
                    if (pReply != nullptr && m_state == EState::Live && !ReadRoleIsMaster(pReply, &role))
                        OnLost(RedisEndpointText(m_master) + " now says it is " + role +
                               ", no longer the master");
                });
        }
        m_nPingSentMs = nowMs;
        return;
    }
}

// Asks for the fetched responses of URLs that are new in the list and have no shared one. Outside
// Live nothing is asked, as OnFullRead goes through m_setListed anyway. The set is replaced last
// because the loop compares with the old one.
void CRedisResponseSource::SetListed(const std::set<std::string>& listed, int64_t nowMs)
{
    m_nNowMs = nowMs;
    if (m_config.m_bFetch && m_state == EState::Live)
        for (const std::string& url : listed)
            if (m_setListed.count(url) == 0 && m_mapShared.count(url) == 0)
                ReadFetched(url);
    m_setListed = listed;
}

// Tells the caller whether to fetch: true if the lease is ours or Redis cannot decide, false while
// another instance holds it. fnAnswer may run before Take returns. NX sets the key only if it is
// absent and PX lets it expire; the lease is not released here, so a holder that dies blocks the
// others no longer than that.
void CRedisResponseSource::Take(const std::string& url, std::function<void(bool)> fnAnswer)
{
    if (m_state != EState::Live)
    {
        fnAnswer(true);
        return;
    }
    const uint64_t id = ++m_nLastLease;
    // Kept under a fresh id and not the URL, so two waits for the same URL do not replace each
    // other.
    m_mapLeaseWaits[id] = std::move(fnAnswer);
    const bool sent = m_pCommands->Command(
        {"SET", redis_keys::kLeasePrefix + url, m_strLeaseHolder, "NX", "PX",
         std::to_string(FetchLeaseMs(m_config.m_nRefreshSec))},
        [this, id, url](const redisReply* pReply)
        {
            // After a null reply the wait stays in the map, where DropConnections answers it with
            // true. An id that is no longer found was answered there already, or dropped by the
            // destructor.
            auto wait = m_mapLeaseWaits.find(id);
            if (pReply == nullptr || wait == m_mapLeaseWaits.end())
                return;
            // Moved out and erased before the call, as fn may lead back to Take and change the
            // map.
            std::function<void(bool)> fn = std::move(wait->second);
            m_mapLeaseWaits.erase(wait);
            if (pReply->type == REDIS_REPLY_ERROR)
                ServerLog(ELogLevel::Warning,
                          "Redis: cannot take the fetch lease of \"%s\": %s; fetching anyway",
                          Printable(url).c_str(), Printable(std::string(pReply->str, pReply->len)).c_str());
            // OK: ours; nil: another instance holds it.
            fn(pReply->type != REDIS_REPLY_NIL);
        });
    // No reply will settle a command that was not sent, so the wait is answered here with leave to
    // fetch.
    if (!sent)
    {
        auto wait = m_mapLeaseWaits.find(id);
        std::function<void(bool)> fn = std::move(wait->second);
        m_mapLeaseWaits.erase(wait);
        fn(true);
    }
}

// Shares a response that this instance fetched, so that others can use it without a fetch of their
// own. Outside Live it is not shared later either: nothing is queued for the reconnection. The
// expiry removes the key if nobody renews it.
void CRedisResponseSource::Fetched(const std::string& url, const std::string& text)
{
    if (m_state != EState::Live)
        return;
    m_pCommands->Command(
        {"SET", redis_keys::kFetchedPrefix + url, text, "PX",
         std::to_string(FetchedExpiryMs(m_config.m_nRefreshSec))},
        [url](const redisReply* pReply)
        {
            if (pReply != nullptr && pReply->type == REDIS_REPLY_ERROR)
                ServerLog(ELogLevel::Warning, "Redis: cannot share the fetched response of \"%s\": %s",
                          Printable(url).c_str(), Printable(std::string(pReply->str, pReply->len)).c_str());
        });
    // Sent behind the SET on the same link, so an instance that gets the message finds the text.
    // The message comes back to this instance too.
    m_pCommands->Command({"PUBLISH", redis_keys::kChanges, url}, [](const redisReply*) {});
}
