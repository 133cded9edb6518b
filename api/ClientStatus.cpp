/*
 * Assembles the running client's state into one JSON object and writes it out as text for the
 * local API. Each request reads the handler, the response table and the socket afresh; the start
 * time, process id and port are the values kept from construction. Members of an absent handler or
 * socket are missing from the document, while the table's members stay, as false and zeros. The
 * pointers are used directly, so RunClientServices clears the table pointer before the table goes
 * and detaches this object from the local API before destroying it.
 */
#include "api/ClientStatus.h"

#include "api/ResponseTablePublisher.h"
#include "platform/PlatformResolver.h"
#include "platform/PlatformThread.h"
#include "protocol/JsonText.h"
#include "protocol/KestrumClientMsgHandler.h"
#include "protocol/URLCache.h"
#include "transport/ClientReliableUDPSocket.h"

#include <utility>

#ifndef KESTRUM_VERSION
// A build that defines no version still yields a Version member, so readers can rely on the key.
#define KESTRUM_VERSION "unknown"
#endif

namespace
{

// JsonCpp's own integer types, so that every count reads back as the same number.
Json::Value Count(uint64_t n)
{
    // Where uint64_t and Json::UInt64 are different types, passing n uncast could leave the choice
    // of Json::Value constructor ambiguous.
    return Json::Value(static_cast<Json::UInt64>(n));
}

// Seconds, or null when there is no such time.
Json::Value OptionalSeconds(bool known, uint32_t seconds)
{
    // A default Json::Value is null, which keeps "no such time" apart from a real zero: (false, 0)
    // gives null, (true, 0) gives 0.
    return known ? Json::Value(static_cast<Json::UInt>(seconds)) : Json::Value();
}

} // namespace

// Members initialise in the order the class declares them, so m_fnClock must stay declared before
// m_tStarted, which calls it. The parameter may already have been moved from by then.
CClientStatus::CClientStatus(const CKestrumClientMsgHandler* handler, const CClientReliableUDPSocket* socket,
                             unsigned short localApiPort, Clock clock)
    : m_pHandler(handler), m_pSocket(socket), m_nLocalApiPort(localApiPort),
      m_fnClock(clock ? std::move(clock) : Clock(platform::WallClockSeconds)), m_tStarted(m_fnClock()),
      m_nProcessId(platform::CurrentProcessId())
{
}

Json::Value CClientStatus::Build() const
{
    Json::Value doc(Json::objectValue);
    doc["Version"] = KESTRUM_VERSION;
    doc["ProcessId"] = Json::Value(static_cast<Json::UInt>(m_nProcessId));
    doc["Started"] = Json::Value(static_cast<Json::Int64>(m_tStarted));
    // Read from the same clock as Started, so the difference is the uptime: 1000 and 1090 mean 90
    // seconds. A wall clock set back can make it negative.
    doc["Now"] = Json::Value(static_cast<Json::Int64>(m_fnClock()));
    doc["LocalApiPort"] = Json::Value(static_cast<Json::UInt>(m_nLocalApiPort));

    if (m_pHandler != nullptr)
    {
        const CKestrumClientMsgHandler& h = *m_pHandler;
        doc["LinkState"] = LinkStateName(h.GetLinkState());
        doc["LinkStateSeconds"] = Json::Value(static_cast<Json::UInt>(h.GetLinkStateSeconds()));
        uint32_t next = 0;
        const bool due = h.GetNextStepSeconds(next);
        doc["NextStepSeconds"] = OptionalSeconds(due, next);
        doc["ServerId"] = Json::Value(static_cast<Json::UInt>(h.GetServerId()));
        // A global rather than handler state, yet reported only when there is a handler.
        doc["HeartbeatInterval"] = Json::Value(static_cast<Json::UInt>(g_nHeartbeatInterval));
        doc["Signins"] = Count(h.GetSignins());
        doc["SigninAttempts"] = Count(h.GetSigninAttempts());
        doc["LastOfflineReason"] = LinkFailureName(h.GetLastFailure());

        const CURLCache* cache = h.GetURLCache();
        if (cache != nullptr)
        {
            const CURLCache::SCounts counts = cache->CountForStatus();
            doc["URLs"] = Count(counts.m_nURLs);
            doc["URLsAnswered"] = Count(counts.m_nAnswered);
            doc["Callers"] = Count(counts.m_nCallers);
        }
        doc["PushesReceived"] = Count(h.GetPushesReceived());
        doc["ResponsesStored"] = Count(h.GetResponsesStored());
        uint32_t listAge = 0;
        unsigned listed = 0, leftOut = 0;
        // The counts start at zero, so both members below have a value even if no list was sent;
        // only the age turns null.
        const bool sent = h.GetLastList(listAge, listed, leftOut);
        doc["LastListSeconds"] = OptionalSeconds(sent, listAge);
        doc["LastListURLs"] = Count(listed);
        doc["LastListLeftOut"] = Count(leftOut);
    }

    // The shared response table: whether hosts can answer from it, how
    // large it is, what it holds, and what went to the local API alone.
    doc["ResponseTablePublished"] = m_pTable != nullptr && m_pTable->IsPublished();
    doc["ResponseTableCapacityBytes"] = Count(m_pTable != nullptr ? m_pTable->GetCapacity() : 0);
    doc["ResponseTableBytesUsed"] = Count(m_pTable != nullptr ? m_pTable->GetBytesUsed() : 0);
    doc["ResponseTableEntries"] = Count(m_pTable != nullptr ? m_pTable->GetEntries() : 0);
    doc["ResponseTableNotFitted"] = Count(m_pTable != nullptr ? m_pTable->GetNotFitted() : 0);

    if (m_pSocket != nullptr)
    {
        const CClientReliableUDPSocket& s = *m_pSocket;
        doc["ServerHost"] = s.GetServerHost();
        doc["ServerPort"] = Json::Value(static_cast<Json::UInt>(s.GetServerPort()));
        Json::Value resolved(Json::arrayValue);
        for (const std::string& addr : s.GetResolvedAddrs())
            resolved.append(addr);
        doc["ResolvedAddresses"] = std::move(resolved);
        // No port until an address has been chosen.
        const platform::SocketAddress& server = s.GetServerAddr();
        // Port zero marks an unchosen address, reported as an empty string.
        doc["ServerAddress"] = server.wPort != 0 ? platform::FormatIPv4(server.nAddr) : std::string();
        doc["ClientId"] = Json::Value(static_cast<Json::UInt>(s.GetClientId()));
        doc["ReliablePending"] = Count(s.GetPendingCount());
        // Whole seconds, fraction dropped: heard at tick 1200, now 1234, gives 34 / 10 = 3.
        const SReceiveCounts& counts = s.GetReceiveCounts();
        // The retransmission tick counts tenths of a second.
        doc["LastServerDatagramSeconds"] =
            OptionalSeconds(counts.m_bHeard, (s.GetTick() - counts.m_nHeardTick) / 10);
        doc["RefusedStrangers"] = Count(counts.m_nStrangers);
        doc["RefusedBadHeaders"] = Count(counts.m_nBadHeaders);
        doc["RefusedDuplicates"] = Count(counts.m_nDuplicates);
    }
    return doc;
}

void CClientStatus::WriteStatus(std::string& out)
{
    // The text is complete before the assignment, so an exception while building leaves out
    // unchanged.
    out = WriteCompactUtf8Json(Build());
}
