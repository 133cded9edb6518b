// What one worker of the server counts: written by that worker's thread only,
// read by any thread (the metrics page, the minute's log line).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// A count with one writer: the increment is a plain load and store, no locked
// instruction on the datagram path; readers see a recent value.
class CCounter
{
public:
    void Add(uint64_t n = 1)
    {
        m_n.store(m_n.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void Set(uint64_t n) { m_n.store(n, std::memory_order_relaxed); }
    uint64_t Get() const { return m_n.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_n{0};
};

// The protocol core's counts.
struct CCoreCounters
{
    // Levels.
    CCounter m_nOnline;         // signed-in clients held
    CCounter m_nChallengesHeld; // open challenges in the table
    CCounter m_nPushesInFlight; // pushes waiting for an acknowledgement
    CCounter m_nListedUrls;     // distinct URLs listed by this worker's clients
    CCounter m_nUnheard;        // of the clients online, those not heard from since their sign-in
    CCounter m_nUnheardLimit;   // the most of those held
    // Totals since start.
    CCounter m_nChallenges;          // challenges sent
    CCounter m_nStatelessChallenges; // of those, sent while the table was full
    CCounter m_nSignins;
    CCounter m_nSigninRepeats;    // a sign-in reply sent again for a repeated request
    CCounter m_nSigninRefused;    // sign-in requests refused (wrong answer, no challenge, bad body)
    CCounter m_nNotSignedIn;      // messages of clients not signed in here, refused
    CCounter m_nRejectsSent;      // sign-in rejects sent (the two lines above)
    CCounter m_nStrayDropped;     // datagrams at a session's address and port not of that session, dropped
    CCounter m_nRefusedDatagrams; // datagrams that are not a client message
    CCounter m_nDuplicates;       // repeated messages dropped
    CCounter m_nLists;            // URL lists taken
    CCounter m_nPushes;           // pushes sent the first time
    CCounter m_nRepeats;          // pushes sent again (retransmissions)
    CCounter m_nAcks;             // pushes acknowledged
    CCounter m_nGiveUps;          // pushes given up after their last transmission
    CCounter m_nForgotten;        // clients forgotten after three silent intervals
    CCounter m_nUnheardDropped;   // clients never heard from, forgotten for newer sign-ins over the limit
    CCounter m_nSignouts;
};

// The socket's counts.
struct CEndpointCounters
{
    CCounter m_nDatagramsIn;
    CCounter m_nDatagramsOut;
    CCounter m_nBytesIn;
    CCounter m_nBytesOut;
    CCounter m_nReceiveDrops;  // datagrams the kernel dropped at this socket (its receive queue was full)
    CCounter m_nSendErrors;    // datagrams that could not be sent
    CCounter m_nReceiveBuffer; // the socket's receive buffer in bytes, as the kernel reports it
};

// A fleet's Redis source's counts, written by the main thread.
struct CRedisCounters
{
    CCounter m_nConnected;     // 1 while Redis is reached and read, else 0
    CCounter m_nReconnects;    // times Redis was reached again after a loss
    CCounter m_nRefusedValues; // values and messages from Redis that could not be served, logged
    CCounter m_nFailovers;     // times the instance moved to another master than the one it used
    CCounter m_nAuthFailures;  // credentials or rights refused by Redis or a Sentinel
    std::string m_strMaster;   // "HOST:PORT" of the Redis in use (last read from); main thread only
};
