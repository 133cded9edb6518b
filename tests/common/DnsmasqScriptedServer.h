// A scripted stand-in for dnsmasq, for replies dnsmasq will not give: it
// answers every query with the same hand-built records (or stays silent).
// Its thread serves the socket; the test thread only reads the counters.
#pragma once

#include "common/TestSocket.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Answers DNS queries on a loopback UDP port with records whose section, type and data the test
// chooses freely. A test passes a list of records to the server, whose constructor binds the
// socket and starts the thread; the thread then builds a reply from the query's own header and
// question, followed by the records. Records, socket and port are set before the thread starts and
// stay unchanged until it is joined, so only the stop flag and the query counter are atomic.
struct ScriptedDnsRecord
{
    // The values 0, 1 and 2 follow the order of the sections in a DNS message; Serve uses them as
    // indexes and as header offsets.
    enum Section
    {
        Answer,
        Authority,
        Additional
    } section;
    uint16_t wType;
    // Copied into the reply as it stands, so it must already be in wire form.
    std::vector<uint8_t> rdata;

    static ScriptedDnsRecord A(Section section, const char* dotted)
    {
        in_addr addr{};
        inet_pton(AF_INET, dotted, &addr);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
        return {section, 1, {b[0], b[1], b[2], b[3]}};
    }
};

class CScriptedDnsServer
{
public:
    // silent: receive and count queries but never answer.
    explicit CScriptedDnsServer(std::vector<ScriptedDnsRecord> records, bool silent = false)
        : m_vecRecords(std::move(records)), m_bSilent(silent)
    {
        m_fd = TestOpenSocket(AF_INET, SOCK_DGRAM);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is 0, so the system picks a free one, which has to be read back.
        if (m_fd >= 0 && TestBind(m_fd, a))
            m_nPort = LocalPortOf(m_fd);
        m_thread = std::thread([this] { Serve(); });
    }
    CScriptedDnsServer(const CScriptedDnsServer&) = delete;
    CScriptedDnsServer& operator=(const CScriptedDnsServer&) = delete;
    ~CScriptedDnsServer()
    {
        m_bStop = true;
        // Joined before the socket is closed, because Serve may still be using it.
        m_thread.join();
        TestCloseSocket(m_fd);
    }

    uint16_t Port() const { return m_nPort; }
    std::string Server() const { return "127.0.0.1:" + std::to_string(m_nPort); }
    int Queries() const { return m_nQueries.load(); }

private:
    void Serve()
    {
        while (!m_bStop)
        {
            // The short wait lets the loop notice the stop flag when no query comes.
            if (m_fd < 0 || !WaitReadable(m_fd, 20))
                continue;
            uint8_t query[512];
            sockaddr_in from{};
            long n = TestRecvFrom(m_fd, query, sizeof(query), from);
            if (n < 12)
                continue;
            ++m_nQueries;
            if (m_bSilent)
                continue;
            // The question: the name's labels, then type and class.
            size_t end = 12;
            // Each step skips a length byte and its label: for "a.test" end goes from 12 to 14 to
            // 19, and the 5 bytes added below make it 24.
            while (end < static_cast<size_t>(n) && query[end] != 0)
                end += query[end] + 1u;
            end += 5;
            if (end > static_cast<size_t>(n))
                continue;
            // Keeps the query's id and question count, and drops whatever followed the question.
            std::vector<uint8_t> reply(query, query + end);
            reply[2] = 0x81; // response, recursion desired
            reply[3] = 0x80; // recursion available, no error
            uint16_t counts[3] = {0, 0, 0};
            for (const ScriptedDnsRecord& r : m_vecRecords)
                ++counts[r.section];
            for (int s = 0; s < 3; ++s)
            {
                reply[6 + 2 * s] = static_cast<uint8_t>(counts[s] >> 8);
                reply[7 + 2 * s] = static_cast<uint8_t>(counts[s]);
            }
            for (int s = 0; s < 3; ++s)
            {
                // One pass per section keeps the sections in wire order, however the test listed
                // its records.
                for (const ScriptedDnsRecord& r : m_vecRecords)
                {
                    if (r.section != s)
                        continue;
                    uint16_t len16 = static_cast<uint16_t>(r.rdata.size());
                    // Name: a pointer to the question's name; class IN; TTL 60.
                    uint8_t head[] = {0xC0,
                                      0x0C,
                                      static_cast<uint8_t>(r.wType >> 8),
                                      static_cast<uint8_t>(r.wType),
                                      0,
                                      1,
                                      0,
                                      0,
                                      0,
                                      60,
                                      static_cast<uint8_t>(len16 >> 8),
                                      static_cast<uint8_t>(len16)};
                    reply.insert(reply.end(), head, head + sizeof(head));
                    reply.insert(reply.end(), r.rdata.begin(), r.rdata.end());
                }
            }
            TestSendTo(m_fd, reply.data(), reply.size(), from);
        }
    }

    std::vector<ScriptedDnsRecord> m_vecRecords;
    bool m_bSilent;
    TestSocketFd m_fd = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nQueries{0};
    std::thread m_thread;
};
