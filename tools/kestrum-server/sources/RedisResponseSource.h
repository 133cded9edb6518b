// The responses of a fleet of servers, shared through one Redis server.
//
// Every instance mirrors the hash of written responses (RedisValues.h has the
// names) into its response store and reads it again whenever a message on the
// change channel names a URL; after each (re)connection it reads the whole hash
// again, in pages, so what changed while it was away is caught up without one
// long reply that would hold up the liveness check. An instance given a
// response file is also a writer: it puts the file's entries into the hash
// with the stamp of their reading, and of two writes of one URL the newer
// stays (RedisPutCommand), so several writers, and a Redis that lost its data
// and is filled again by all of them, end with the same responses whatever
// order their writes arrive in. With fetching, the instance takes a lease per
// URL before it fetches from the origin, and shares what it fetched under a
// key of its own that the others read.
//
// Given Sentinels instead of one address, the instance asks them (any that
// answers, in turn) for the master's address, checks with ROLE that the server
// there says it is the master, and follows a failover: on +switch-master (heard
// on a connection to one Sentinel kept for that) or on a lost connection it
// asks again and reconnects, reading the whole hash again as after any
// reconnection. While connected it asks the master for its ROLE once a second,
// so a master demoted while no Sentinel could tell is left too. A writer thus
// writes only to a master.
//
// Every connection, to Redis and to the Sentinels, sends AUTH first when a
// password is given. A refused password, or a user without the rights needed
// (NOPERM), is logged as an error once until the next success, counted, and
// retried with the back-off.
//
// While Redis cannot be reached, or answers the read, its liveness check or
// ROLE with an error, the instance keeps serving what it holds, logs the loss
// once and reconnects with a back-off. Values that cannot be served are logged
// and leave the response held for their URL untouched.
//
// Owns its connections (commands, and the subscription, which hiredis cannot
// mix; with Sentinels one for asking and one for their announcements) and its
// retry timer. Runs on the server's main thread and its
// event loop, like the other response sources; each change of the store goes
// out through the publish function, which hands it to every worker. The store
// is not owned and outlives it.
#pragma once

#include "FetchLease.h"
#include "RedisValues.h"
#include "ResponseSource.h"
#include "ServerCounters.h"

#include <cstdint>
#include <event2/event.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class CRedisLink;

class CRedisResponseSource : public IResponseSource, public IFetchLease
{
public:
    // Entries asked for per page of the full read: a few MiB of responses.
    static constexpr unsigned kPageEntries = 256;
    // Puts of a writer waiting for their answer at once, so that a whole file
    // put again does not sit in the connection's buffer all together.
    static constexpr std::size_t kPutsInFlight = 32;

    struct CConfig
    {
        CRedisAddress m_address;
        std::string m_strPassword;      // empty: no AUTH; never logged
        std::string m_strResponsesFile; // empty: a reader only
        bool m_bFetch = false;
        uint32_t m_nRefreshSec = 300;
        std::size_t m_nMaxValue = 48000;                   // the longest URL or response taken
        unsigned m_nPageEntries = kPageEntries;            // asked for per page of the full read
        int64_t m_nRetryFirstMs = CRedisBackoff::kFirstMs; // the back-off between attempts
        int64_t m_nRetryMaxMs = CRedisBackoff::kMaxMs;
        // The clock of the writer's stamps, milliseconds since 1970; the
        // system's when empty.
        std::function<int64_t()> m_fnWallClockMs;
        // This instance's name in leases and stamps; "host:pid" when empty.
        std::string m_strName;
    };

    // How long a connection attempt, a Sentinel's answer or the liveness check
    // (PING, or ROLE with Sentinels; sent once a second, also between the pages
    // of a read) may wait for its answer before the connection counts as lost.
    static constexpr int64_t kAnswerTimeoutMs = 5000;

    // fnPublish gets each change of the store.
    CRedisResponseSource(event_base* pBase, CResponseStore* pStore, CConfig config, PublishFn fnPublish);
    ~CRedisResponseSource() override;
    CRedisResponseSource(const CRedisResponseSource&) = delete;
    CRedisResponseSource& operator=(const CRedisResponseSource&) = delete;

    // A writer reads its file first (false, logged, when it cannot) and serves
    // it until Redis answers; then the first connection starts.
    bool Start(int64_t nowMs);

    // Once a second: the writer's file, and the answer time-outs.
    void Poll(int64_t nowMs) override;

    // The URLs that clients list now (with fetching: whose shared fetched
    // responses this instance takes).
    void SetListed(const std::set<std::string>& listed, int64_t nowMs) override;

    // Whether the connections are up and the whole hash was read since.
    bool IsLive() const { return m_state == EState::Live; }

    // The writer's writes not yet answered by Redis, sent or still to send.
    std::size_t PutsWaiting() const
    {
        return m_setDirty.size() + m_setStampOnly.size() + m_setPutting.size();
    }

    // For /metrics; read on the main thread.
    const CRedisCounters& Counters() const { return m_counters; }

    void Take(const std::string& url, std::function<void(bool)> fnAnswer) override;
    void Fetched(const std::string& url, const std::string& text) override;

private:
    enum class EState
    {
        Waiting,    // for the next attempt
        Resolving,  // asking the Sentinels for the master's address
        Connecting, // until both connections are up and subscribed
        Syncing,    // until the whole hash is read
        Live,
    };

    // One entry of the writer's file: its response, shared with the store, and
    // the stamp of the write it stands for.
    struct CFileEntry
    {
        CResponsePtr m_pResponse;
        CWriteStamp m_stamp;
    };

    void Connect();
    void ConnectMaster();
    void AskSentinel();
    void OnSentinelAnswer(const struct redisReply* pReply);
    void SentinelFailed(const std::string& why);
    void WatchSentinels();
    void OnWatchPush(const struct redisReply* pReply);
    void Follow(const CRedisEndpoint& master);
    void OnRole(const struct redisReply* pReply);
    void Subscribe();
    void OnLinkUp();
    void OnLinkLost(const std::string& why);
    // bAuth: the loss is a refusal of the credentials or of the user's rights.
    void OnLost(const std::string& why, bool bAuth = false);
    void DropConnections();
    void NoteAuthFailure(const std::string& what);
    // Sends a command of the read; a failure to send is a loss.
    void SendRead(const std::vector<std::string>& args, std::function<void(const struct redisReply*)> fn);
    // An error answer, or one that is no answer to the command, makes the read fail: a loss.
    bool ReadAnswered(const std::string& what, const struct redisReply* pReply);
    // An error answer to a command of the liveness check or the read: a loss, an auth failure too when it
    // refuses the credentials or the user's rights.
    void LostOnError(const std::string& what, const struct redisReply* pReply);
    void OnPush(const struct redisReply* pReply);
    void StartRead();
    void ReadStamps(const std::string& cursor);
    void ReadPage(const std::string& cursor);
    void TakePage(CRedisHashRead* pRead);
    void FinishRead();
    // Takes what Redis holds for url (with its text and stamp) unless this instance serves a newer write
    // (DecideRedisWrite); a writer's own newer write is put again.
    void TakeWrite(const std::string& url, ERedisValue value, std::string* pText, const CWriteStamp& stamp,
                   CResponseChanges* pChanges);
    bool IsOwn(const std::string& url) const;
    // The stamp that the read found for url; zero without one.
    CWriteStamp HeldStamp(const std::string& url) const;
    void OnChange(const std::string& url);
    void ReadShared(const std::string& url);
    void OnSharedValue(const std::string& url, const struct redisReply* pReply);
    void ReadFetched(const std::string& url);
    void PutDirty();
    void OnPutAnswer(const std::string& url, const struct redisReply* pReply);
    void TakeFile(std::map<std::string, std::string> entries);
    // The written response of one URL, taken into the store; its change, if any, goes to *pChanges.
    void SetShared(const std::string& url, std::string text, CResponseChanges* pChanges);
    void SetShared(const std::string& url, const CResponsePtr& response, CResponseChanges* pChanges);
    void DropShared(const std::string& url, CResponseChanges* pChanges);
    void PublishChanges(const CResponseChanges& changes);
    void SetState(EState state);
    int64_t WallClockMs() const;
    static void OnRetry(evutil_socket_t, short, void* arg);

    CResponseStore* m_pStore;
    CConfig m_config;
    std::string m_strAddress; // for log lines
    PublishFn m_fnPublish;
    std::unique_ptr<CRedisLink> m_pCommands;
    std::unique_ptr<CRedisLink> m_pSubscriber;
    std::unique_ptr<CRedisLink> m_pSentinelQuery; // with Sentinels: asks for the master's address
    std::unique_ptr<CRedisLink> m_pSentinelWatch; // with Sentinels: hears +switch-master
    CRedisEndpoint m_master;                      // the Redis connected to, or being connected to
    std::size_t m_nSentinelNext = 0;              // the Sentinel asked first next
    std::size_t m_nSentinelTried = 0;             // Sentinels asked in this attempt
    std::size_t m_nSentinelAsked = 0;             // the Sentinel being asked
    int64_t m_nAskSinceMs = 0;
    std::string m_strSentinelTrouble; // what each Sentinel asked in this attempt answered
    std::size_t m_nWatchNext = 0;     // the Sentinel watched next
    std::size_t m_nWatched = 0;       // the Sentinel watched now
    bool m_bWatching = false;         // subscribed to +switch-master
    int64_t m_nWatchAgainMs = 0;      // the earliest next watch attempt
    bool m_bAuthLogged = false;       // since the last time it was live
    std::unique_ptr<CResponseFile> m_pFile;
    event* m_pRetry = nullptr; // owned
    CRedisBackoff m_backoff;
    EState m_state = EState::Waiting;
    int64_t m_nNowMs = 0;
    int64_t m_nStateSinceMs = 0;
    bool m_bPingWaiting = false;
    int64_t m_nPingSentMs = 0;
    bool m_bWasLive = false;       // reached Live at least once
    bool m_bTroubleLogged = false; // since the last time it was live

    // The full read under way.
    std::string m_strGeneration;                        // of the data last read whole; empty before
    std::string m_strReadGeneration;                    // of the data being read
    std::set<std::string> m_setSeen;                    // URLs the read found, or a message's answer told
    std::set<std::string> m_setAnswered;                // URLs a message's answer told during the read
    std::map<std::string, CWriteStamp> m_mapHeldStamps; // the stamps Redis holds, read before the pages
    std::size_t m_nReadBytes = 0;                       // of responses in the pages so far

    // The stamp of the write whose response (or removal) is served here, for
    // the URLs of written responses that had one.
    std::map<std::string, CWriteStamp> m_mapServed;

    std::map<std::string, CFileEntry> m_mapFile;     // the writer's file, as checked
    std::map<std::string, CWriteStamp> m_mapRemoved; // URLs removed from the writer's file since it started
    std::set<std::string> m_setDirty;                // the writer's URLs whose write Redis still lacks
    std::set<std::string> m_setStampOnly;            // ... whose response Redis holds without a stamp
    std::set<std::string> m_setPutting;              // sent, not yet answered
    std::set<std::string> m_setListed;
    std::string m_strName; // this instance's name in a lease and a stamp
    uint64_t m_nLastLease = 0;
    std::map<uint64_t, std::function<void(bool)>> m_mapLeaseWaits;
    CRedisCounters m_counters;
};
