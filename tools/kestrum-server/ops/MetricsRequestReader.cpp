/*
 * Parses an HTTP request head that arrives in pieces of any size and decides the status to answer
 * with. Feed cuts the input into lines, keeping an unfinished one in m_strLine until its rest
 * comes, and gives whole lines to TakeLine, which expects the request line, then headers, then the
 * blank line that ends the head. Decide records the outcome, after which Feed takes no more input.
 */
#include "MetricsRequestReader.h"

#include <cstring>
#include <strings.h>

namespace
{

std::string Trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

const CMetricsRequestReader::CDecision& CMetricsRequestReader::Feed(const char* pData, std::size_t nSize,
                                                                    std::size_t* pTaken)
{
    *pTaken = 0;
    std::size_t at = 0;
    while (m_decision.m_eOutcome == kNeedMore && at < nSize)
    {
        const void* pEnd = std::memchr(pData + at, '\n', nSize - at);
        const std::size_t take =
            pEnd != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pEnd) - pData) + 1 - at
                            : nSize - at;
        // Checked before the bytes are stored, so an endless line cannot grow m_strLine past the
        // limit. With 8000 bytes counted and a take of 300, at moves on by 8192 + 1 - 8000 = 193.
        if (HeadBytes() + take > kMaxHeadBytes)
        {
            // Taken up to the first byte past the limit; the rest is not looked at.
            at += kMaxHeadBytes + 1 - HeadBytes();
            static_assert(kMaxHeadBytes == 8192, "the text below names the limit");
            Decide(431, "Request Header Fields Too Large", "the request head is over 8192 bytes", true);
            break;
        }
        if (pEnd == nullptr)
        {
            m_strLine.append(pData + at, take);
            at += take;
            break; // the rest of the line is still to come
        }
        std::string line;
        line.swap(m_strLine);
        line.append(pData + at, take - 1);
        at += take;
        // Counted with the line end: "GET /metrics HTTP/1.1\r\n" adds 22 + 1 = 23 bytes.
        m_nHeadBytes += line.size() + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        TakeLine(line);
    }
    *pTaken = at;
    return m_decision;
}

void CMetricsRequestReader::TakeLine(const std::string& line)
{
    if (!m_bHaveRequestLine)
    {
        if (line.empty())
            return; // a blank line before the request line is allowed
        // In "GET /metrics HTTP/1.1" sp1 is 3 and sp2 is 12, so the target is the 8 characters
        // from position 4. An empty method or target, or a third space, is refused.
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp1 == 0 || sp2 == std::string::npos || sp2 == sp1 + 1 ||
            line.find(' ', sp2 + 1) != std::string::npos)
        {
            Decide(400, "Bad Request", "not an HTTP request line", true);
            return;
        }
        const std::string version = line.substr(sp2 + 1);
        if (version != "HTTP/1.0" && version != "HTTP/1.1")
        {
            Decide(400, "Bad Request", "only HTTP/1.0 and HTTP/1.1 are served", true);
            return;
        }
        m_strMethod = line.substr(0, sp1);
        m_strTarget = line.substr(sp1 + 1, sp2 - sp1 - 1);
        m_strVersion = version;
        m_bHaveRequestLine = true;
        return;
    }
    if (!line.empty())
    {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
        {
            Decide(400, "Bad Request", "a header line without a name", true);
            return;
        }
        const std::string name = line.substr(0, colon);
        const std::string value = Trim(line.substr(colon + 1));
        // A length of 0 means no body. The refusal waits for the end of the head, where the method
        // is judged first: a POST with a body gets 405, not 413.
        if ((strcasecmp(name.c_str(), "Content-Length") == 0 && value != "0") ||
            strcasecmp(name.c_str(), "Transfer-Encoding") == 0)
            m_bBody = true;
        return;
    }

    // The head is whole.
    if (m_strMethod != "GET" && m_strMethod != "HEAD")
    {
        Decide(405, "Method Not Allowed", "only GET and HEAD are served", true, "Allow: GET, HEAD\r\n");
        return;
    }
    if (m_bBody)
    {
        Decide(413, "Content Too Large", "a request body is not taken", true);
        return;
    }
    // "/metrics?x=1" becomes "/metrics"; without a '?' find gives npos and substr keeps the whole
    // target.
    const std::string path = m_strTarget.substr(0, m_strTarget.find('?'));
    if (path != "/metrics")
    {
        Decide(404, "Not Found", "only /metrics is served here", false);
        return;
    }
    Decide(200, "OK", nullptr, false);
}

// Stores the pointers and copies no text, so the strings must outlive the decision; the callers
// here pass literals or null.
void CMetricsRequestReader::Decide(int nStatus, const char* szReason, const char* szText, bool bRefused,
                                   const char* szExtraHeader)
{
    m_decision.m_eOutcome = kReply;
    m_decision.m_nStatus = nStatus;
    m_decision.m_szReason = szReason;
    m_decision.m_szText = szText;
    m_decision.m_bRefused = bRefused;
    m_decision.m_szExtraHeader = szExtraHeader;
    m_strLine.clear();
}
