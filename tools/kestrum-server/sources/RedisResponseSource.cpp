/*
 * Keeps the response store in step with a hash in Redis that several instances share, and puts
 * this instance's responses file into it if there is one. An attempt passes through Resolving
 * (with Sentinels), Connecting and Syncing to Live; a loss leads to Waiting and a timed retry.
 * Syncing reads the whole hash in pages while the subscription is already open; later each change
 * message causes a read of its URL. Values read from the hash pass through TakeWrite, which weighs
 * write stamps to choose what is served and what is put. Start comes first, then regular Polls,
 * whose clock drives the time-outs.
 */
#include "RedisResponseSource.h"

#include "RedisLink.h"
#include "ResponseFile.h"
#include "ResponseStore.h"
#include "ServerLog.h"

#include <chrono>
#include <hiredis/hiredis.h>
#include <malloc.h>
#include <random>
#include <unistd.h>

namespace
{

std::string ReplyText(const redisReply* pReply)
{
    // Built from the reply's length and not up to a terminator, so a value with zero bytes in it
    // stays whole.
    return std::string(pReply->str != nullptr ? pReply->str : "", pReply->len);
}

// A name for the data of a Redis that has none yet.
std::string NewGeneration(const std::string& name)
{
    // Each call of the device gives 32 bits, printed as 8 hex digits: 16 digits and the terminator
    // fill the 17 bytes.
    std::random_device device;
    char random[17];
    std::snprintf(random, sizeof random, "%08x%08x", device(), device());
    return std::string(random) + " " + name;
}

// A whole read or a file re-read of this many bytes of responses frees as
// many in blocks of response size (the replies, the parsed file); glibc keeps
// them in the process unless asked to give the free pages back. Smaller ones
// are not worth the walk over every arena, the workers' too.
constexpr std::size_t kReturnFreeMemoryBytes = 16u << 20;

void ReturnFreeMemory(std::size_t nBytesHandled)
{
    // The limit is 16777216 bytes: a read of 10 MB returns here without a trim. Callers release
    // their own large buffers first, or there would be little to give back.
    if (nBytesHandled >= kReturnFreeMemoryBytes)
        malloc_trim(0);
}

} // namespace

CRedisResponseSource::CRedisResponseSource(event_base* pBase, CResponseStore* pStore, CConfig config,
                                           PublishFn fnPublish)
    : m_pStore(pStore), m_config(std::move(config)), m_strAddress(RedisAddressText(m_config.m_address)),
      m_fnPublish(std::move(fnPublish)), m_backoff(m_config.m_nRetryFirstMs, m_config.m_nRetryMaxMs)
{
    // Both data connections share one handler, because neither is of use alone: the loss of one
    // ends in OnLost, which closes the other too.
    auto lost = [this](const std::string& why) { OnLinkLost(why); };
    m_pCommands = std::make_unique<CRedisLink>(pBase, lost);
    m_pSubscriber = std::make_unique<CRedisLink>(pBase, lost);
    // A failed query is no loss of Redis yet; it only moves the search on to the next Sentinel.
    m_pSentinelQuery =
        std::make_unique<CRedisLink>(pBase, [this](const std::string& why) { SentinelFailed(why); });
    // The watch runs beside the state machine: losing it leaves the data connections alone and
    // only sets when Poll may try the next Sentinel, one second later.
    m_pSentinelWatch = std::make_unique<CRedisLink>(
        pBase,
        [this](const std::string& why)
        {
            // A lost watch is logged only if its subscription had been confirmed, so Sentinels
            // that stay unreachable do not add a line at each try. Refused credentials have a
            // once-only flag of their own in NoteAuthFailure.
            if (m_pSentinelWatch->AuthRefused() || IsRedisAuthError(why))
                NoteAuthFailure("Sentinel " +
                                RedisEndpointText(m_config.m_address.m_vecSentinels[m_nWatched]) + ": " +
                                why);
            else if (m_bWatching)
                ServerLog(ELogLevel::Warning, "Redis: Sentinel %s lost (%s); watching another",
                          RedisEndpointText(m_config.m_address.m_vecSentinels[m_nWatched]).c_str(),
                          Printable(why).c_str());
            m_bWatching = false;
            // May run past the end of the list; WatchSentinels takes the remainder. With three
            // Sentinels and number 2 watched, this is 3, and 3 % 3 gives 0.
            m_nWatchNext = m_nWatched + 1;
            m_nWatchAgainMs = m_nNowMs + 1000;
        });
    m_pCommands->SetAuth(m_config.m_address.m_strUser, m_config.m_strPassword);
    m_pSubscriber->SetAuth(m_config.m_address.m_strUser, m_config.m_strPassword);
    // Sentinels are often left without a password while Redis has one.
    m_pSentinelQuery->SetAuth(m_config.m_address.m_strUser, m_config.m_strPassword, true);
    m_pSentinelWatch->SetAuth(m_config.m_address.m_strUser, m_config.m_strPassword, true);
    // A plain address names the master for good. With Sentinels it stays unset until one of them
    // answers.
    if (!m_config.m_address.IsSentinel())
        m_master = CRedisEndpoint{m_config.m_address.m_strHost, m_config.m_address.m_wPort};
    // Without a descriptor or event flags this event fires only by the time-out that OnLost gives
    // it. A failed creation is reported by Start.
    m_pRetry = event_new(pBase, -1, 0, &CRedisResponseSource::OnRetry, this);
    m_strName = m_config.m_strName;
    if (m_strName.empty())
    {
        // The buffer is zeroed and one byte is held back, so the name ends properly even if it was
        // cut. The process id tells apart instances on one host; the name goes into write stamps,
        // leases and generations.
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        m_strName = std::string(host) + ":" + std::to_string(getpid());
    }
}

CRedisResponseSource::~CRedisResponseSource()
{
    // Waiting lease answers are dropped: their fetcher may be gone already.
    m_mapLeaseWaits.clear();
    // Destroying a link closes it without calling its loss handler and drops its pending replies,
    // so none of the lambdas that hold this object runs from here on.
    m_pCommands.reset();
    m_pSubscriber.reset();
    m_pSentinelQuery.reset();
    m_pSentinelWatch.reset();
    if (m_pRetry != nullptr)
        event_free(m_pRetry);
}

int64_t CRedisResponseSource::WallClockMs() const
{
    // Stamps are compared with those of other instances, so they need the time since the epoch and
    // not the nowMs of Poll, which serves only for intervals here.
    if (m_config.m_fnWallClockMs)
        return m_config.m_fnWallClockMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool CRedisResponseSource::Start(int64_t nowMs)
{
    // Set before anything else, since SetState and the time-outs measure from it.
    m_nNowMs = nowMs;
    if (!m_config.m_strResponsesFile.empty())
    {
        m_pFile = std::make_unique<CResponseFile>(m_config.m_strResponsesFile);
        std::map<std::string, std::string> entries;
        // The file comes before the connection: its entries are served and queued by the time the
        // first read compares them with Redis. A file that cannot be taken at this point stops the
        // start, whereas an unreachable Redis does not.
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

void CRedisResponseSource::SetState(EState state)
{
    m_state = state;
    // Uses the clock of the last Poll or SetListed, so the time-outs are only as fine as the
    // interval between those calls.
    m_nStateSinceMs = m_nNowMs;
}

void CRedisResponseSource::Connect()
{
    // An answer still awaited from the previous connection never comes. Left set, the flag would
    // make Poll declare the new connection dead.
    m_bPingWaiting = false;
    if (!m_config.m_address.IsSentinel())
    {
        ConnectMaster();
        return;
    }
    SetState(EState::Resolving);
    // Counted anew for each attempt, so that an attempt asks each Sentinel once at most.
    m_nSentinelTried = 0;
    m_strSentinelTrouble.clear();
    AskSentinel();
}

void CRedisResponseSource::AskSentinel()
{
    const std::vector<CRedisEndpoint>& sentinels = m_config.m_address.m_vecSentinels;
    // Three Sentinels with m_nSentinelNext at 2 are asked in the order 2, 0, 1; when the third
    // fails too, m_nSentinelTried is 3 and the attempt ends with all their reasons joined.
    if (m_nSentinelTried == sentinels.size())
    {
        OnLost("no Sentinel named the master: " + m_strSentinelTrouble);
        return;
    }
    ++m_nSentinelTried;
    m_nSentinelAsked = m_nSentinelNext % sentinels.size();
    // The time-out in Poll runs for each Sentinel separately, so a silent one does not use up the
    // time of the next.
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
    // A failure to start is not reported through the link's handler, so it is passed on here.
    // SentinelFailed calls AskSentinel again; the count of those tried ends the recursion.
    if (!m_pSentinelQuery->Connect(sentinel.m_strHost, sentinel.m_wPort, up, &error))
        SentinelFailed(error);
}

void CRedisResponseSource::SentinelFailed(const std::string& why)
{
    // A failure that arrives after the master was found, or after the attempt was given up, must
    // not start another search.
    if (m_state != EState::Resolving)
        return;
    const std::string sentinel = RedisEndpointText(m_config.m_address.m_vecSentinels[m_nSentinelAsked]);
    if (m_pSentinelQuery->AuthRefused() || IsRedisAuthError(why))
        NoteAuthFailure("Sentinel " + sentinel + ": " + why);
    // After a time-out or an unusable answer the link is still open. Closing it also makes sure
    // that a late answer is not taken for the next Sentinel's.
    m_pSentinelQuery->Close();
    m_strSentinelTrouble += (m_strSentinelTrouble.empty() ? "" : "; ") + sentinel + ": " + why;
    m_nSentinelNext = m_nSentinelAsked + 1;
    AskSentinel();
}

void CRedisResponseSource::OnSentinelAnswer(const redisReply* pReply)
{
    // A null reply means the link went down; its loss handler then calls SentinelFailed, so
    // nothing is done twice here.
    if (pReply == nullptr || m_state != EState::Resolving)
        return;
    CRedisEndpoint master;
    std::string why;
    if (!ReadSentinelMaster(pReply, &master, &why))
    {
        SentinelFailed(why);
        return;
    }
    // One answer is all this link is for; the standing watch has a connection of its own.
    m_pSentinelQuery->Close();
    m_master = master;
    ConnectMaster();
}

void CRedisResponseSource::ConnectMaster()
{
    SetState(EState::Connecting);
    std::string error;
    // Two connections, because one that is subscribed does not take ordinary commands. Both call
    // the same function, and OnLinkUp waits until the second is up.
    auto up = [this]() { OnLinkUp(); };
    // If the first has started and the second cannot, OnLost closes the first as well.
    if (!m_pCommands->Connect(m_master.m_strHost, m_master.m_wPort, up, &error) ||
        !m_pSubscriber->Connect(m_master.m_strHost, m_master.m_wPort, up, &error))
        OnLost(error);
}

void CRedisResponseSource::WatchSentinels()
{
    const std::vector<CRedisEndpoint>& sentinels = m_config.m_address.m_vecSentinels;
    m_nWatched = m_nWatchNext % sentinels.size();
    const CRedisEndpoint& sentinel = sentinels[m_nWatched];
    std::string error;
    auto up = [this]()
    {
        // Close calls no loss handler; the next Poll finds the watch closed and opens it again.
        if (!m_pSentinelWatch->Subscribe("+switch-master", [this](const redisReply* p) { OnWatchPush(p); }))
            m_pSentinelWatch->Close();
    };
    if (!m_pSentinelWatch->Connect(sentinel.m_strHost, sentinel.m_wPort, up, &error))
    {
        // Nor does a failed start call the handler, so the move to the next Sentinel and the pause
        // of one second are repeated here.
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
            // The attempt starts now, so the timer set for it is taken back. The Sentinel that
            // just answered is the first to be asked.
            event_del(m_pRetry);
            m_nSentinelNext = m_nWatched;
            Connect();
        }
        return;
    case ERedisPush::Message:
    {
        CRedisEndpoint master;
        // A Sentinel may watch several masters and announces them all on this channel, so the name
        // is passed along and announcements that do not fit are skipped.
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

void CRedisResponseSource::Follow(const CRedisEndpoint& master)
{
    // Only a connection that is up or on its way makes the news redundant. In Waiting or Resolving
    // even the master known already is followed, which cuts the back-off short.
    if (master == m_master && (m_state == EState::Connecting || m_state == EState::Syncing))
        return; // on the way there already
    if (master == m_master && m_state == EState::Live)
        return;
    ServerLog(ELogLevel::Info, "Redis: Sentinel %s announces %s as the master of %s; following",
              RedisEndpointText(m_config.m_address.m_vecSentinels[m_nWatched]).c_str(),
              RedisEndpointText(master).c_str(), m_config.m_address.m_strMaster.c_str());
    // Closed directly and not through OnLost: a planned move logs no loss and sets no retry timer.
    // The waiting leases are still answered on the way.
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
    // A Sentinel's message may have started an attempt since the timer was set; a second one would
    // tear it down.
    if (self->m_state == EState::Waiting)
        self->Connect();
}

void CRedisResponseSource::OnLinkLost(const std::string& why)
{
    // Either link may be the one refused, as both log in with the same credentials. The text is
    // tested as well, for a refusal that comes as an ordinary error.
    OnLost(why, m_pCommands->AuthRefused() || m_pSubscriber->AuthRefused() || IsRedisAuthError(why));
}

void CRedisResponseSource::NoteAuthFailure(const std::string& what)
{
    // Counted at each refusal but logged once: the flag holds until FinishRead succeeds, so
    // retries do not repeat the line.
    m_counters.m_nAuthFailures.Add();
    if (m_bAuthLogged)
        return;
    m_bAuthLogged = true;
    const std::string& user = m_config.m_address.m_strUser;
    // Three cases: with a user name, the user or its rights may be at fault; with neither name nor
    // password, Redis wants a login that is not configured; otherwise the password alone was
    // refused.
    const std::string who = !user.empty()                    ? "user \"" + user + "\" or its rights"
                            : m_config.m_strPassword.empty() ? "access without a password"
                                                             : "the password";
    ServerLog(ELogLevel::Error, "Redis at %s: %s refused (%s); serving the %zu responses held and retrying",
              m_strAddress.c_str(), who.c_str(), Printable(what).c_str(), m_pStore->Size());
}

void CRedisResponseSource::DropConnections()
{
    m_counters.m_nConnected.Set(0);
    m_pCommands->Close();
    m_pSubscriber->Close();
    // Whether the writes waiting for an answer arrived is told by the next
    // whole read, which compares every entry of the file with Redis.
    m_setPutting.clear();
    // What a broken read has collected is worthless, as the next one starts from the first page.
    m_setSeen.clear();
    m_setAnswered.clear();
    m_mapHeldStamps.clear();
    // Without Redis each instance fetches for itself.
    std::map<uint64_t, std::function<void(bool)>> waits;
    // Moved out before the calls: an answer may lead to another Take, which would change the map
    // during the walk.
    waits.swap(m_mapLeaseWaits);
    for (auto& wait : waits)
        wait.second(true);
}

void CRedisResponseSource::OnLost(const std::string& why, bool bAuth)
{
    if (m_state == EState::Waiting)
        return; // the other connection's loss, or a failed start, already handled
    // Read before SetState overwrites it; the wording of the warning depends on it.
    const bool wasLive = m_state == EState::Live;
    SetState(EState::Waiting);
    m_pSentinelQuery->Close();
    if (m_config.m_address.IsSentinel())
        m_nSentinelNext = m_nSentinelAsked + 1; // the next attempt asks another Sentinel first
    // A refusal and an unreachable Redis have separate flags, so one kind of trouble does not hide
    // the first line of the other.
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
        m_bTroubleLogged = true;
    }
    const int64_t delay = m_backoff.NextDelayMs();
    // Splits the milliseconds for libevent: 1500 becomes 1 second and 500000 microseconds.
    const timeval tv{static_cast<time_t>(delay / 1000), static_cast<suseconds_t>(delay % 1000 * 1000)};
    event_add(m_pRetry, &tv);
    // Done after the change to Waiting, so a Take called from one of the lease answers is answered
    // on the spot and not sent to a connection being closed.
    DropConnections();
}

void CRedisResponseSource::LostOnError(const std::string& what, const redisReply* pReply)
{
    // The server's own text is what is tested for an auth error, without the command name put
    // before it for the log.
    const std::string error = ReplyText(pReply);
    OnLost(what + ": " + error, IsRedisAuthError(error));
}

void CRedisResponseSource::OnLinkUp()
{
    // Runs once for each link: the first to come up finds the other still down and returns, the
    // second carries on.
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

void CRedisResponseSource::OnRole(const redisReply* pReply)
{
    // Also skips an answer that comes after the attempt was given up; a lost link is handled by
    // its own loss handler.
    if (pReply == nullptr || m_state != EState::Connecting)
        return;
    std::string role;
    if (ReadRoleIsMaster(pReply, &role))
    {
        Subscribe();
        return;
    }
    // An error says nothing about the role, so it is reported as a failed command, or as refused
    // rights, and not as a wrong master.
    if (pReply->type == REDIS_REPLY_ERROR)
    {
        LostOnError("ROLE", pReply);
        return;
    }
    // OnLost moves on to the Sentinel after this one, so the next attempt does not begin with the
    // one that was wrong. A role of "slave" or "replica" is written as a replica, another role is
    // quoted as it came.
    OnLost("Sentinel " + RedisEndpointText(m_config.m_address.m_vecSentinels[m_nSentinelAsked]) + " named " +
           RedisEndpointText(m_master) + ", which says it is " +
           (role == "slave" || role == "replica" ? std::string("a replica") : "\"" + role + "\"") +
           "; not believed");
}

void CRedisResponseSource::Subscribe()
{
    // A new connection starts in database 0, so only another number needs this. Its answer is not
    // awaited: Redis runs the commands of one connection in order, so the reads sent later already
    // use that database. The subscriber needs no SELECT, as channels do not belong to a database.
    if (m_config.m_address.m_nDb != 0)
        m_pCommands->Command({"SELECT", std::to_string(m_config.m_address.m_nDb)},
                             [this](const redisReply* pReply)
                             {
                                 if (pReply != nullptr && pReply->type == REDIS_REPLY_ERROR)
                                     LostOnError("SELECT " + std::to_string(m_config.m_address.m_nDb),
                                                 pReply);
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
        // The confirmation starts the read, not the sending of SUBSCRIBE: only from here on are
        // changes sure to be delivered.
        if (m_state == EState::Connecting)
            StartRead();
        return;
    case ERedisPush::Message:
        // Handled during the read as well; OnSharedValue marks such a URL so that an older page
        // does not overwrite it.
        OnChange(payload);
        return;
    case ERedisPush::Other:
        m_counters.m_nRefusedValues.Add();
        ServerLog(ELogLevel::Warning, "Redis: unexpected on the %s subscription: %s; ignored",
                  redis_keys::kChanges, payload.c_str());
        return;
    }
}

void CRedisResponseSource::SendRead(const std::vector<std::string>& args,
                                    std::function<void(const redisReply*)> fn)
{
    // The read is a chain in which each answer sends the next command. If one cannot be sent,
    // nothing would carry the chain on, so the attempt ends here.
    if (!m_pCommands->Command(args, std::move(fn)))
        OnLost("cannot send " + args[0]);
}

bool CRedisResponseSource::ReadAnswered(const std::string& what, const redisReply* pReply)
{
    // On false the loss is dealt with already, and possibly the whole attempt with it, so callers
    // return at once.
    if (pReply == nullptr)
        return false; // the connection went down; its loss is handled
    if (pReply->type != REDIS_REPLY_ERROR)
        return true;
    // A Redis that answers with an error (LOADING while it loads its data
    // after a restart, a key of the wrong type) has not been read: tried again
    // after the back-off, as if it could not be reached. A refused user or
    // password (NOPERM, NOAUTH) is an auth failure as well.
    LostOnError(what, pReply);
    return false;
}

void CRedisResponseSource::StartRead()
{
    SetState(EState::Syncing);
    // These sets and stamps describe one read only. Anything left from another would make URLs
    // look present, or give them stamps that Redis no longer holds.
    m_setSeen.clear();
    m_setAnswered.clear();
    m_mapHeldStamps.clear();
    m_strReadGeneration.clear();
    m_nReadBytes = 0;
    // The first instance to find the data without a generation names it; a
    // later read that finds another name reads a Redis that lost its data.
    SendRead({"SET", redis_keys::kGeneration, NewGeneration(m_strName), "NX"},
             [this](const redisReply* pReply)
             { ReadAnswered(std::string("SET ") + redis_keys::kGeneration, pReply); });
    // Sent right behind the SET without waiting for it: whichever instance's name was stored
    // first, this returns it. If the SET fails, OnLost closes the link and this answer is dropped.
    SendRead({"GET", redis_keys::kGeneration},
             [this](const redisReply* pReply)
             {
                 if (!ReadAnswered(std::string("GET ") + redis_keys::kGeneration, pReply))
                     return;
                 if (pReply->type == REDIS_REPLY_STRING)
                     m_strReadGeneration = ReplyText(pReply);
                 // The stamps are read whole before the first response, because TakePage needs the
                 // stamp of each URL it meets.
                 ReadStamps("0");
             });
}

void CRedisResponseSource::ReadStamps(const std::string& cursor)
{
    // COUNT is a hint for the size of a page. Stamps get eight times the entries of a response
    // page: 800 where that is 100.
    SendRead({"HSCAN", redis_keys::kStamps, cursor, "COUNT", std::to_string(m_config.m_nPageEntries * 8)},
             [this](const redisReply* pReply)
             {
                 if (!ReadAnswered(std::string("HSCAN ") + redis_keys::kStamps, pReply))
                     return;
                 CRedisScanPage page = ReadRedisScanPage(pReply, m_config.m_nMaxValue);
                 if (!page.m_read.m_bOk)
                 {
                     OnLost(std::string("HSCAN ") + redis_keys::kStamps + ": " + page.m_read.m_strError);
                     return;
                 }
                 // A stamp that cannot be parsed is left out, and its URL then counts as one
                 // without a stamp.
                 for (const auto& entry : page.m_read.m_mapEntries)
                 {
                     CWriteStamp stamp;
                     if (ParseWriteStamp(entry.second, &stamp))
                         m_mapHeldStamps[entry.first] = stamp;
                 }
                 // A scan starts with cursor 0 and ends when Redis returns 0. An empty page with
                 // another cursor is not the end, so the cursor decides and not the number of
                 // entries.
                 if (page.m_strCursor == "0")
                     ReadPage("0");
                 else
                     ReadStamps(page.m_strCursor);
             });
}

void CRedisResponseSource::ReadPage(const std::string& cursor)
{
    SendRead({"HSCAN", redis_keys::kResponses, cursor, "COUNT", std::to_string(m_config.m_nPageEntries)},
             [this](const redisReply* pReply)
             {
                 if (!ReadAnswered(std::string("HSCAN ") + redis_keys::kResponses, pReply))
                     return;
                 CRedisScanPage page = ReadRedisScanPage(pReply, m_config.m_nMaxValue);
                 if (!page.m_read.m_bOk)
                 {
                     OnLost(std::string("HSCAN ") + redis_keys::kResponses + ": " + page.m_read.m_strError);
                     return;
                 }
                 TakePage(&page.m_read);
                 // The next page is requested only after this one was taken, so no more than one
                 // page of replies is held at a time.
                 if (page.m_strCursor == "0")
                     FinishRead();
                 else
                     ReadPage(page.m_strCursor);
             });
}

void CRedisResponseSource::TakePage(CRedisHashRead* pRead)
{
    m_counters.m_nRefusedValues.Add(pRead->m_vecProblems.size());
    for (const std::string& problem : pRead->m_vecProblems)
        ServerLog(ELogLevel::Warning, "Redis: %s %s; the response held for it stays", redis_keys::kResponses,
                  problem.c_str());
    // Each page is served at once: a large hash reaches the clients while the
    // rest of it is still read. A URL that a message's answer told during the
    // read is left as that answer left it: a later change sends another.
    CResponseChanges changes;
    // A refused value still exists in the hash. Marked as seen, its URL is not mistaken by
    // FinishRead for one that was withdrawn.
    for (const std::string& url : pRead->m_setRefused)
    {
        if (m_setAnswered.count(url) != 0)
            continue;
        m_setSeen.insert(url);
        TakeWrite(url, ERedisValue::Refused, nullptr, HeldStamp(url), &changes);
    }
    for (auto& entry : pRead->m_mapEntries)
    {
        if (m_setAnswered.count(entry.first) != 0)
            continue;
        m_setSeen.insert(entry.first);
        // Taken before the call below, which may move the text out. The sum tells FinishRead
        // whether giving memory back is worth it.
        m_nReadBytes += entry.second.size();
        TakeWrite(entry.first, ERedisValue::Text, &entry.second, HeldStamp(entry.first), &changes);
    }
    // One call for the page, so the receiver gets its changes together.
    PublishChanges(changes);
}

void CRedisResponseSource::FinishRead()
{
    CResponseChanges changes;
    // The writer's URLs that the hash lacks: removed there, or never put.
    if (m_pFile)
    {
        // Both the entries of the file and those removed from it are looked at. For the latter a
        // missing field is the wanted result, and TakeWrite recognises it as this writer's own
        // write.
        std::vector<std::string> missing;
        for (const auto& entry : m_mapFile)
            if (m_setSeen.count(entry.first) == 0)
                missing.push_back(entry.first);
        for (const auto& entry : m_mapRemoved)
            if (m_setSeen.count(entry.first) == 0)
                missing.push_back(entry.first);
        for (const std::string& url : missing)
            TakeWrite(url, ERedisValue::Absent, nullptr, HeldStamp(url), &changes);
    }
    // What the hash does not hold any more, of what was taken from it.
    std::vector<std::string> gone;
    // This writer's URLs are left out, as the loop above has settled them with their stamps.
    for (const std::string& url : m_pStore->FileUrls())
        if (m_setSeen.count(url) == 0 && !IsOwn(url))
            gone.push_back(url);
    // True only if an earlier read finished under the same generation. After a read under "a",
    // another that finds "a" may withdraw what is gone; one that finds "b" may not. The first read
    // has nothing to compare with and counts as different.
    const bool sameData = !m_strGeneration.empty() && m_strGeneration == m_strReadGeneration;
    // Tested before the generation: a hash in which nothing at all was seen withdraws nothing,
    // even if the generation is the same.
    if (!gone.empty() && m_setSeen.empty())
    {
        ServerLog(ELogLevel::Warning,
                  "Redis: %s is empty or missing (a Redis restarted without its data?); keeping the %zu "
                  "responses held until it has some",
                  redis_keys::kResponses, gone.size());
    }
    else if (!gone.empty() && !sameData)
    {
        // The writers put their files back into a Redis that lost its data,
        // each at its own pace: what they have not put yet is not withdrawn
        // from the clients in between.
        ServerLog(ELogLevel::Warning,
                  "Redis: %s holds new data (a Redis restarted without its data?); keeping the %zu responses "
                  "held that it lacks",
                  redis_keys::kResponses, gone.size());
    }
    else
    {
        // Same data and a hash that is not empty: these URLs were really removed while this
        // instance was away or reading.
        for (const std::string& url : gone)
            TakeWrite(url, ERedisValue::Absent, nullptr, HeldStamp(url), &changes);
    }
    // Remembered only now that the read is complete, so a read that broke off does not make new
    // data look familiar to the next. An empty name keeps the earlier one.
    if (!m_strReadGeneration.empty())
        m_strGeneration = m_strReadGeneration;
    m_setSeen.clear();
    m_setAnswered.clear();
    m_mapHeldStamps.clear();
    // SetListed sends no such reads before Live, so the URLs listed until now are asked for here.
    // Those with a shared response need none.
    if (m_config.m_bFetch)
        for (const std::string& url : m_setListed)
            if (!m_pStore->HasFileResponse(url))
                ReadFetched(url);
    const std::string master = RedisEndpointText(m_master);
    // The remembered master is empty before the first complete read, so the first connection does
    // not count as a failover.
    if (!m_counters.m_strMaster.empty() && m_counters.m_strMaster != master)
    {
        m_counters.m_nFailovers.Add();
        ServerLog(ELogLevel::Warning, "Redis: the master of %s moved from %s to %s",
                  m_config.m_address.m_strMaster.c_str(), m_counters.m_strMaster.c_str(), master.c_str());
    }
    m_counters.m_strMaster = master;
    ServerLog(ELogLevel::Info, "Redis at %s %s: %zu shared responses%s%s", m_strAddress.c_str(),
              m_bWasLive ? "reached again" : "connected", m_pStore->FileCount(),
              m_pFile ? ", writing the responses file" : "",
              m_config.m_address.IsSentinel() ? (", master " + master).c_str() : "");
    // Has to come before PutDirty, which sends nothing in another state.
    SetState(EState::Live);
    m_counters.m_nConnected.Set(1);
    if (m_bWasLive)
        m_counters.m_nReconnects.Add();
    // Set after the log line and the counter, which use it to tell a reconnection from the first
    // connection.
    m_bWasLive = true;
    // A complete read ends the trouble: the next loss is logged again, and its retries start from
    // the shortest delay.
    m_bTroubleLogged = false;
    m_bAuthLogged = false;
    m_backoff.Reset();
    PublishChanges(changes);
    // Entries queued while Redis was away, and those this read found older or missing there, are
    // sent now.
    PutDirty();
    ReturnFreeMemory(m_nReadBytes);
    m_nReadBytes = 0;
}

CWriteStamp CRedisResponseSource::HeldStamp(const std::string& url) const
{
    auto held = m_mapHeldStamps.find(url);
    // A default stamp stands for none at all; TakeWrite compares with it to find writes that carry
    // no stamp.
    return held != m_mapHeldStamps.end() ? held->second : CWriteStamp();
}

bool CRedisResponseSource::IsOwn(const std::string& url) const
{
    // A URL taken out of the file stays this writer's concern, since its removal is a write with a
    // stamp like any other.
    return m_pFile && (m_mapFile.count(url) != 0 || m_mapRemoved.count(url) != 0);
}

// Settles one URL between the value in Redis, this writer's own write and what is served now.
// pText is needed only for Text and may be moved from. Changes are added to pChanges for the
// caller to publish, so many URLs can go out in one call.
void CRedisResponseSource::TakeWrite(const std::string& url, ERedisValue value, std::string* pText,
                                     const CWriteStamp& stamp, CResponseChanges* pChanges)
{
    auto file = m_pFile ? m_mapFile.find(url) : m_mapFile.end();
    auto removed = m_pFile ? m_mapRemoved.find(url) : m_mapRemoved.end();
    // At most one of the two maps holds the URL, as TakeFile erases it from one when it enters it
    // in the other. Without a file both iterators are at their end and pOwn is null.
    CWriteStamp* pOwn = file != m_mapFile.end()         ? &file->second.m_stamp
                        : removed != m_mapRemoved.end() ? &removed->second
                                                        : nullptr;
    // A write is the same if its outcome is: equal texts for an entry of the file, or no field for
    // a removed one. A refused value is never the same.
    const bool same = file != m_mapFile.end()
                          ? value == ERedisValue::Text && *pText == file->second.m_pResponse->m_strText
                          : removed != m_mapRemoved.end() && value == ERedisValue::Absent;
    auto served = m_mapServed.find(url);
    const CWriteStamp* pServed = served != m_mapServed.end() ? &served->second : nullptr;
    // Dereferences pOwn, so it is only for outcomes that concern a write of this writer. The stamp
    // is noted along with the response, so the next decision knows how new the served one is.
    auto serveOwn = [&]()
    {
        m_mapServed[url] = *pOwn;
        if (file != m_mapFile.end())
            SetShared(url, file->second.m_pResponse, pChanges);
        else
            DropShared(url, pChanges);
    };
    const ERedisTake take = DecideRedisWrite(stamp, pServed, pOwn, same);
    // Putting a stamp alone is right only while Redis holds this very content. With another
    // outcome it could mark someone else's text as ours.
    if (take != ERedisTake::SameAsOwn)
        m_setStampOnly.erase(url);
    switch (take)
    {
    case ERedisTake::SameAsOwn:
        // Its write is that one; Redis holding it without a stamp (put before
        // stamps were kept) is given this writer's.
        m_setDirty.erase(url);
        if (stamp == CWriteStamp())
            m_setStampOnly.insert(url);
        else
            *pOwn = stamp;
        // After the stamps were settled, so that a stamp adopted from Redis is also the one noted
        // as served.
        serveOwn();
        return;
    case ERedisTake::PutOwn:
        // Newer than what Redis holds, or Redis lost it; unless on its way
        // already (an answer sent before the put arrived tells of the older).
        if (m_setPutting.count(url) == 0)
            m_setDirty.insert(url);
        serveOwn();
        return;
    case ERedisTake::Keep:
        // What is served stays, and a put still queued for the URL is withdrawn as no longer
        // wanted.
        if (pOwn != nullptr)
            m_setDirty.erase(url);
        return;
    case ERedisTake::Take:
        break;
    }
    // The newer write by another writer, or an operator's change of the same
    // write: Redis's is served here too.
    if (pOwn != nullptr)
        m_setDirty.erase(url);
    // There is no usable text to serve, so the response held and its stamp stay; only the queued
    // put was dropped above.
    if (value == ERedisValue::Refused)
        return;
    // A write without a stamp leaves no entry, so later decisions see no served stamp instead of
    // an outdated one.
    if (stamp == CWriteStamp())
        m_mapServed.erase(url);
    else
        m_mapServed[url] = stamp;
    if (value == ERedisValue::Text)
        SetShared(url, std::move(*pText), pChanges);
    else
        DropShared(url, pChanges);
}

void CRedisResponseSource::SetShared(const std::string& url, std::string text, CResponseChanges* pChanges)
{
    // The store reports which responses really changed. They are appended and not published here,
    // so that a page or a whole file goes out as one set.
    CResponseChanges changes = m_pStore->SetFileResponse(url, std::move(text));
    pChanges->insert(pChanges->end(), changes.begin(), changes.end());
}

void CRedisResponseSource::SetShared(const std::string& url, const CResponsePtr& response,
                                     CResponseChanges* pChanges)
{
    // Takes the response object that m_mapFile holds as well, so the file's text is not passed as
    // a second string.
    CResponseChanges changes = m_pStore->SetFileResponse(url, response);
    pChanges->insert(pChanges->end(), changes.begin(), changes.end());
}

void CRedisResponseSource::DropShared(const std::string& url, CResponseChanges* pChanges)
{
    CResponseChanges changes = m_pStore->DropFileResponse(url);
    pChanges->insert(pChanges->end(), changes.begin(), changes.end());
}

void CRedisResponseSource::PublishChanges(const CResponseChanges& changes)
{
    // Reads that change nothing are common, as an instance also hears of its own writes; they end
    // here.
    if (!changes.empty() && m_fnPublish)
        m_fnPublish(changes);
}

void CRedisResponseSource::OnChange(const std::string& url)
{
    // The message carries only a URL, which is checked before it is used in a command. The value
    // always comes from Redis itself, with its stamp, so messages that arrive late or twice do no
    // harm.
    const std::string problem = RedisUrlProblem(url, m_config.m_nMaxValue);
    if (!problem.empty())
    {
        m_counters.m_nRefusedValues.Add();
        ServerLog(ELogLevel::Warning, "Redis: a message on %s names %s; ignored", redis_keys::kChanges,
                  problem.c_str());
        return;
    }
    ReadShared(url);
    // Fetched announces on this channel too, and the message does not say which kind changed, so
    // the fetched copy is looked up as well.
    if (m_config.m_bFetch && m_setListed.count(url) != 0)
        ReadFetched(url);
}

void CRedisResponseSource::ReadShared(const std::string& url)
{
    // The result may be ignored: if the link is down, the next connection reads the whole hash
    // anyway.
    m_pCommands->Command(RedisReadCommand(url),
                         [this, url](const redisReply* pReply) { OnSharedValue(url, pReply); });
}

void CRedisResponseSource::OnSharedValue(const std::string& url, const redisReply* pReply)
{
    if (pReply == nullptr)
        return;
    // Newer than any page of a read under way: the read leaves it as it is.
    if (m_state == EState::Syncing)
    {
        // Two marks with different uses: m_setAnswered makes TakePage skip the URL, m_setSeen
        // keeps FinishRead from treating it as missing. Both are set even if the field is absent,
        // because TakeWrite below deals with that.
        m_setSeen.insert(url);
        m_setAnswered.insert(url);
    }
    CRedisWrite write = ReadRedisWrite(pReply, m_config.m_nMaxValue);
    if (write.m_value == ERedisValue::Refused)
    {
        m_counters.m_nRefusedValues.Add();
        ServerLog(ELogLevel::Warning, "Redis: %s \"%s\": %s; the response held for it stays",
                  redis_keys::kResponses, Printable(url).c_str(), write.m_strProblem.c_str());
        return;
    }
    CResponseChanges changes;
    // Text and stamp come from the same answer here, unlike in a whole read, where the stamps were
    // scanned earlier.
    TakeWrite(url, write.m_value, &write.m_strText, write.m_stamp, &changes);
    PublishChanges(changes);
}

void CRedisResponseSource::ReadFetched(const std::string& url)
{
    const std::string key = redis_keys::kFetchedPrefix + url;
    m_pCommands->Command(
        {"GET", key},
        [this, url, key](const redisReply* pReply)
        {
            // Clients may have dropped the URL while the answer was on its way. A null reply is
            // left to the link's loss handler.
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
            // Goes straight into the store: fetched responses carry no stamps and have no
            // competing writers. If the key is absent or has expired, nothing changes.
            if (value == ERedisValue::Text)
                PublishChanges(m_pStore->SetFetched(url, std::move(text)));
        });
}

void CRedisResponseSource::PutDirty()
{
    // Sends until kPutsInFlight answers are outstanding. OnPutAnswer calls this again, so each
    // answer lets the next put go and a large file does not fill the output buffer at once.
    while (m_state == EState::Live && (!m_setDirty.empty() || !m_setStampOnly.empty()) &&
           m_setPutting.size() < kPutsInFlight)
    {
        // Stamps alone are put only when no real write is queued. Redis already holds those
        // responses, so they can wait.
        const bool stampOnly = m_setDirty.empty();
        std::set<std::string>& queue = stampOnly ? m_setStampOnly : m_setDirty;
        // A copy, since the erase below destroys the element.
        const std::string url = *queue.begin();
        queue.erase(queue.begin());
        ERedisPut put = ERedisPut::Removal;
        const std::string* pText = nullptr;
        CWriteStamp stamp;
        auto file = m_mapFile.find(url);
        auto removed = m_mapRemoved.find(url);
        if (file != m_mapFile.end())
        {
            put = ERedisPut::Response;
            pText = &file->second.m_pResponse->m_strText;
            stamp = file->second.m_stamp;
        }
        else if (removed != m_mapRemoved.end())
        {
            stamp = removed->second;
        }
        else
        {
            // Neither in the file nor removed from it: there is nothing to put, and the URL has
            // already left the queue.
            continue;
        }
        if (stampOnly)
            put = ERedisPut::Stamp;
        // Marked before sending, so that TakeWrite does not queue the same write again on an
        // answer that was sent before the put arrived.
        m_setPutting.insert(url);
        if (!m_pCommands->Command(RedisPutCommand(url, put, pText, stamp),
                                  [this, url](const redisReply* pReply) { OnPutAnswer(url, pReply); }))
        {
            // Not sent: the mark and the queue are restored as they were, and the loop stops
            // because the other entries would fail too.
            m_setPutting.erase(url);
            queue.insert(url);
            return;
        }
    }
}

void CRedisResponseSource::OnPutAnswer(const std::string& url, const redisReply* pReply)
{
    if (pReply == nullptr)
        return;
    // The place in the window is given back whatever the answer is, or refused puts would block
    // the queue in the end.
    m_setPutting.erase(url);
    if (pReply->type == REDIS_REPLY_ERROR)
    {
        // Tried again after the next reconnection, whose read finds Redis
        // without this write.
        if (IsRedisAuthError(ReplyText(pReply)))
            m_counters.m_nAuthFailures.Add();
        ServerLog(ELogLevel::Warning, "Redis: cannot put \"%s\" into %s: %s", Printable(url).c_str(),
                  redis_keys::kResponses, Printable(ReplyText(pReply)).c_str());
    }
    else if (pReply->type == REDIS_REPLY_INTEGER && pReply->integer == 0)
    {
        // Another writer wrote the URL after this one read its file: that
        // write stays, and is what this instance serves too.
        ServerLog(ELogLevel::Info, "Redis: %s \"%s\" holds a newer write than this writer's file; serving it",
                  redis_keys::kResponses, Printable(url).c_str());
        ReadShared(url);
    }
    // Runs after an error as well, so one refused entry does not hold up the rest.
    PutDirty();
}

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
        // From here on a refused entry counts as not in the file. If an earlier reading had put
        // that URL, the loop below turns it into a removal.
        it = entries.erase(it);
    }
    // This writer's latest write is served here at once, Redis or not; each
    // changed entry is stamped with the time it was read.
    const CWriteStamp stamp{WallClockMs(), m_strName};
    // Added up before the texts are moved out of the map.
    std::size_t bytes = 0;
    for (const auto& entry : entries)
        bytes += entry.second.size();
    CResponseChanges changes;
    // What the last reading had and this one lacks becomes a removal with its own stamp. It is
    // remembered in m_mapRemoved, so that a later read can tell it from a URL this writer never
    // had.
    for (auto it = m_mapFile.begin(); it != m_mapFile.end();)
    {
        if (entries.count(it->first) != 0)
        {
            ++it;
            continue;
        }
        m_mapRemoved[it->first] = stamp;
        m_mapServed[it->first] = stamp;
        m_setDirty.insert(it->first);
        // The full write queued above brings its stamp along, so a put of the stamp alone is
        // superseded.
        m_setStampOnly.erase(it->first);
        DropShared(it->first, &changes);
        it = m_mapFile.erase(it);
    }
    for (auto& entry : entries)
    {
        auto old = m_mapFile.find(entry.first);
        // An unchanged entry keeps its old stamp. Say it was stamped 1000 and another writer
        // changed the URL at 2000: a re-read at 3000 with the same text leaves it at 1000 and does
        // not pass for a newer write.
        if (old != m_mapFile.end() && old->second.m_pResponse->m_strText == entry.second)
            continue;
        // One response object goes to both the store and m_mapFile. The text is moved, so
        // entry.second must not be read after this.
        CFileEntry fresh{m_pStore->Make(std::move(entry.second)), stamp};
        SetShared(entry.first, fresh.m_pResponse, &changes);
        m_mapFile[entry.first] = std::move(fresh);
        m_mapRemoved.erase(entry.first);
        m_mapServed[entry.first] = stamp;
        m_setDirty.insert(entry.first);
        m_setStampOnly.erase(entry.first);
    }
    PublishChanges(changes);
    // Emptied before the trim, so that the map's own blocks are free by then.
    entries.clear();
    ReturnFreeMemory(bytes);
}

void CRedisResponseSource::Poll(int64_t nowMs)
{
    m_nNowMs = nowMs;
    std::map<std::string, std::string> entries;
    // The file is followed even while Redis is away: its changes are served here at once and stay
    // queued.
    if (m_pFile && m_pFile->Poll(&entries))
    {
        TakeFile(std::move(entries));
        // Does nothing unless the state is Live; otherwise FinishRead sends the queue later.
        PutDirty();
    }
    if (m_config.m_address.IsSentinel() && !m_pSentinelWatch->IsOpen() && nowMs >= m_nWatchAgainMs)
        WatchSentinels();
    switch (m_state)
    {
    case EState::Waiting:
        // The timer ends this state, not Poll.
        return;
    case EState::Resolving:
        if (nowMs - m_nAskSinceMs > kAnswerTimeoutMs)
            SentinelFailed("no answer within " + std::to_string(kAnswerTimeoutMs / 1000) + " s");
        return;
    case EState::Connecting:
        // One limit covers all steps of this state: both connects, AUTH, ROLE and the confirmation
        // of the subscription.
        if (nowMs - m_nStateSinceMs > kAnswerTimeoutMs)
            OnLost("no answer within " + std::to_string(kAnswerTimeoutMs / 1000) + " s");
        return;
    case EState::Syncing:
    case EState::Live:
        // Also while the hash is read: its pages are short, so the check waits
        // behind one page at most, and a long read is no loss.
        if (m_bPingWaiting)
        {
            // One check is outstanding at a time, so the age of m_nPingSentMs is the time Redis
            // has been silent on it.
            if (nowMs - m_nPingSentMs > kAnswerTimeoutMs)
                OnLost("no answer to " + std::string(m_config.m_address.IsSentinel() ? "ROLE" : "PING") +
                       " within " + std::to_string(kAnswerTimeoutMs / 1000) + " s");
            return;
        }
        if (!m_config.m_address.IsSentinel())
        {
            // False if the command could not be sent, so the next Poll tries again. The reply
            // comes later from the event loop and cannot clear the flag before it is set here.
            m_bPingWaiting = m_pCommands->Command({"PING"},
                                                  [this](const redisReply* pReply)
                                                  {
                                                      if (pReply == nullptr)
                                                          return;
                                                      m_bPingWaiting = false;
                                                      if (pReply->type == REDIS_REPLY_ERROR)
                                                          LostOnError("PING", pReply);
                                                  });
        }
        else
        {
            // ROLE answers as PING does and also tells a master demoted
            // while no Sentinel could announce it.
            m_bPingWaiting =
                m_pCommands->Command({"ROLE"},
                                     [this](const redisReply* pReply)
                                     {
                                         if (pReply == nullptr)
                                             return;
                                         m_bPingWaiting = false;
                                         // The state may have changed since the command was sent,
                                         // and then its answer no longer matters.
                                         if (m_state != EState::Syncing && m_state != EState::Live)
                                             return;
                                         std::string role;
                                         if (pReply->type == REDIS_REPLY_ERROR)
                                             LostOnError("ROLE", pReply);
                                         else if (!ReadRoleIsMaster(pReply, &role))
                                             OnLost(RedisEndpointText(m_master) + " now says it is " + role +
                                                    ", no longer the master");
                                     });
        }
        m_nPingSentMs = nowMs;
        return;
    }
}

void CRedisResponseSource::SetListed(const std::set<std::string>& listed, int64_t nowMs)
{
    m_nNowMs = nowMs;
    // Only URLs that are new in the list are asked for. In other states nothing is sent, because
    // FinishRead goes through the whole list when the read is done.
    if (m_config.m_bFetch && m_state == EState::Live)
        for (const std::string& url : listed)
            if (m_setListed.count(url) == 0 && !m_pStore->HasFileResponse(url))
                ReadFetched(url);
    // Replaced after the loop, which needs the old list to find the new URLs. The answers arrive
    // later and are checked against this one.
    m_setListed = listed;
}

void CRedisResponseSource::Take(const std::string& url, std::function<void(bool)> fnAnswer)
{
    // Without a usable Redis there is nobody to ask, so the caller may fetch at once; fnAnswer
    // then runs before Take returns.
    if (m_state != EState::Live)
    {
        fnAnswer(true);
        return;
    }
    // Waits are kept by number and not by URL, so two requests for one URL each get their own
    // answer.
    const uint64_t id = ++m_nLastLease;
    m_mapLeaseWaits[id] = std::move(fnAnswer);
    // NX lets a single instance set the key, and PX makes it expire by itself, so a holder that
    // dies does not block the URL for good.
    const bool sent = m_pCommands->Command(
        {"SET", redis_keys::kLeasePrefix + url, m_strName, "NX", "PX",
         std::to_string(FetchLeaseMs(m_config.m_nRefreshSec))},
        [this, id, url](const redisReply* pReply)
        {
            // DropConnections may have answered this wait already; the missing entry keeps
            // fnAnswer from running twice.
            auto wait = m_mapLeaseWaits.find(id);
            if (pReply == nullptr || wait == m_mapLeaseWaits.end())
                return;
            // Taken out of the map before the call, since the function may call Take again.
            std::function<void(bool)> fn = std::move(wait->second);
            m_mapLeaseWaits.erase(wait);
            if (pReply->type == REDIS_REPLY_ERROR)
                ServerLog(ELogLevel::Warning,
                          "Redis: cannot take the fetch lease of \"%s\": %s; fetching anyway",
                          Printable(url).c_str(), Printable(ReplyText(pReply)).c_str());
            // OK: ours; nil: another instance holds it.
            fn(pReply->type != REDIS_REPLY_NIL);
        });
    // No reply will come for a command that was not sent, so the wait is ended here, in favour of
    // fetching.
    if (!sent)
    {
        auto wait = m_mapLeaseWaits.find(id);
        std::function<void(bool)> fn = std::move(wait->second);
        m_mapLeaseWaits.erase(wait);
        fn(true);
    }
}

void CRedisResponseSource::Fetched(const std::string& url, const std::string& text)
{
    if (m_state != EState::Live)
        return;
    // The copy expires, so a URL that nobody fetches any more disappears from Redis without a
    // cleanup.
    m_pCommands->Command({"SET", redis_keys::kFetchedPrefix + url, text, "PX",
                          std::to_string(FetchedExpiryMs(m_config.m_nRefreshSec))},
                         [url](const redisReply* pReply)
                         {
                             if (pReply != nullptr && pReply->type == REDIS_REPLY_ERROR)
                                 ServerLog(ELogLevel::Warning,
                                           "Redis: cannot share the fetched response of \"%s\": %s",
                                           Printable(url).c_str(), Printable(ReplyText(pReply)).c_str());
                         });
    // Sent after the SET on the same connection, so whoever gets the message finds the new text.
    // This instance hears it as well and reads its own copy back if the URL is listed.
    m_pCommands->Command({"PUBLISH", redis_keys::kChanges, url}, [](const redisReply*) {});
}
