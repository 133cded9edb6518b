// The command line of kestrum-server. Parsing only; any thread may call it.
#pragma once

#include "ServerLog.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>

struct CServerOptions
{
    sockaddr_in m_listen{}; // default 0.0.0.0:915
    uint8_t m_byAddend = 0; // default: the client's setting
    uint16_t m_wServerId = 1;
    uint32_t m_nHeartbeatSec = 60;
    std::string m_strResponsesFile; // empty: none
    bool m_bFetch = false;
    uint32_t m_nRefreshSec = 300;
    unsigned m_nWorkers = 0; // 0: one per core
    ELogLevel m_logLevel = ELogLevel::Debug;
    bool m_bMetrics = false;
    sockaddr_in m_metricsListen{};          // the /metrics listener, when m_bMetrics
    int m_nReceiveBuffer = 8 * 1024 * 1024; // asked for each socket
    std::string m_strRedis;                 // the fleet's Redis (RedisValues.h has the forms); empty: none
    std::string m_strRedisPasswordFile;     // --redis-password-file; empty: none
    std::string m_strRedisPassword;         // not from argv: from that file or the environment
};

enum class EParseResult
{
    Run,
    Help,
    Version,
    Error,
};

// Parses argv. On Error *pError says what was wrong. defaultAddend is the
// addend used when --addend is not given.
EParseResult ParseServerOptions(int argc, char** argv, uint8_t defaultAddend, CServerOptions* pOut,
                                std::string* pError);

// Parses "ADDR:PORT" (dotted IPv4 address, port 1 to 65535).
bool ParseListenAddress(const std::string& text, sockaddr_in* pOut);

// The text that --help prints.
const char* ServerUsage();

// The line that --version prints.
const char* ServerVersion();
