// The server's counts in the Prometheus text format (version 0.0.4), for the
// local /metrics page and the minute's log line. Reads counters that the
// workers write; any thread may call it.
#pragma once

#include "ServerCounters.h"

#include <cstdint>
#include <string>
#include <vector>

// One worker's counters, not owned.
struct CWorkerCounters
{
    const CCoreCounters* m_pCore = nullptr;
    const CEndpointCounters* m_pEndpoint = nullptr;
};

// The page: each metric once with its help and type, one sample per worker
// (label worker="N").
std::string MetricsText(const std::vector<CWorkerCounters>& workers);

// The lines of a fleet's Redis source, to follow the page above (no worker
// label: one source per server).
std::string RedisMetricsText(const CRedisCounters& redis);

// The Redis part of the status line each minute: the server in use, or that
// none is reached now.
std::string RedisMinuteText(const CRedisCounters& redis);

// Sums over the workers, for the log.
struct CCountsTotal
{
    uint64_t m_nOnline = 0;
    uint64_t m_nSignins = 0;
    uint64_t m_nRejects = 0;
    uint64_t m_nSigninRefused = 0;
    uint64_t m_nNotSignedIn = 0;
    uint64_t m_nStrayDropped = 0;
    uint64_t m_nRefusedDatagrams = 0;
    uint64_t m_nLists = 0;
    uint64_t m_nPushes = 0;
    uint64_t m_nRepeats = 0;
    uint64_t m_nAcks = 0;
    uint64_t m_nGiveUps = 0;
    uint64_t m_nForgotten = 0;
    uint64_t m_nUnheardDropped = 0;
    uint64_t m_nDatagramsIn = 0;
    uint64_t m_nDatagramsOut = 0;
    uint64_t m_nReceiveDrops = 0;
    uint64_t m_nStatelessChallenges = 0;
};
CCountsTotal SumCounts(const std::vector<CWorkerCounters>& workers);

// The info line of one minute: the level of clients online and what happened
// since `before` (the previous minute's totals).
std::string MinuteLine(const CCountsTotal& now, const CCountsTotal& before);
