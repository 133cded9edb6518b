// CClientStatus: the client's status document for the local API's "/Status"
// path, built on request from what the handler, the socket and the service
// assembly already hold. Owns only the start time and the process id; the
// objects it reads are not owned and must outlive it. Client thread only.
#pragma once

#include "http/StatusSource.h"

#include <cstdint>
#include <functional>
#include <json/json.h>
#include <string>

class CClientReliableUDPSocket;
class CKestrumClientMsgHandler;
class CResponseTablePublisher;

class CClientStatus final : public CStatusSource
{
public:
    // Wall-clock seconds since 1970; the status reads the time only through this.
    using Clock = std::function<int64_t()>;

    // Notes the start time (now) and the calling process. A null handler or
    // socket leaves their members out; an empty clock is the wall clock.
    CClientStatus(const CKestrumClientMsgHandler* handler, const CClientReliableUDPSocket* socket,
                  unsigned short localApiPort, Clock clock = Clock());

    // The document as a JSON object. It holds no URL or response text and
    // nothing of the sign-in addend.
    Json::Value Build() const;
    // The response table whose state the document tells (not owned; null:
    // the table is switched off).
    void SetResponseTable(const CResponseTablePublisher* table) { m_pTable = table; }

    // Build() as compact JSON text with a line feed at the end, always
    // well-formed UTF-8 (WriteCompactUtf8Json: other bytes as their Latin-1
    // characters).
    void WriteStatus(std::string& out) override;

private:
    const CKestrumClientMsgHandler* m_pHandler;
    const CClientReliableUDPSocket* m_pSocket;
    const CResponseTablePublisher* m_pTable = nullptr;
    unsigned short m_nLocalApiPort;
    Clock m_fnClock;
    int64_t m_tStarted;
    uint32_t m_nProcessId;
};
