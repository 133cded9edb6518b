// The request reader of one /metrics connection: takes the bytes a client
// sends, as they come and in pieces of any size, and decides once the request
// head is whole or refused what the reply is. It holds no more of the head
// than kMaxHeadBytes (the partial line it waits to complete) and does no I/O,
// so the listener's sockets stay apart from the handling of outside input.
//
// A line ends at a line feed, with or without a carriage return before it; a
// carriage return elsewhere is part of the line.
//
// Owns its partial line. One connection's thread (the event loop) only.
#pragma once

#include <cstddef>
#include <string>

class CMetricsRequestReader
{
public:
    // The request line and headers together, line ends included.
    static constexpr std::size_t kMaxHeadBytes = 8192;

    enum EOutcome
    {
        kNeedMore, // every byte given was taken; the head is not whole yet
        kReply,    // the decision below is final; no further byte is taken
    };

    // What to answer. Status 200 is the page; any other status has the body
    // m_szText followed by a line feed, in plain text.
    struct CDecision
    {
        EOutcome m_eOutcome = kNeedMore;
        int m_nStatus = 0;
        const char* m_szReason = nullptr;      // of the status line
        const char* m_szText = nullptr;        // the body's text (without its line feed), or null for 200
        bool m_bRefused = false;               // a refusal: m_szText is the reason, worth a log line
        const char* m_szExtraHeader = nullptr; // a whole header line with its CRLF, or null
    };

    // Takes bytes of the connection in order. *pTaken tells how many were
    // used: all of them while kNeedMore comes back, those up to the end of
    // the head (or the byte past the limit) when the decision is made, none
    // after it. Once decided, the same decision comes back.
    const CDecision& Feed(const char* pData, std::size_t nSize, std::size_t* pTaken);

    const CDecision& Decision() const { return m_decision; }
    // The method of the request line, empty before it is read.
    const std::string& Method() const { return m_strMethod; }
    // The version to reply with: the request's, HTTP/1.1 before it is known.
    const std::string& ReplyVersion() const { return m_strVersion; }
    // Bytes of the head taken so far, the partial line included.
    std::size_t HeadBytes() const { return m_nHeadBytes + m_strLine.size(); }
    // Bytes held: the partial line.
    std::size_t HeldBytes() const { return m_strLine.size(); }

private:
    // Reads one whole line (its end removed), and decides once the head is
    // whole or the line is refused.
    void TakeLine(const std::string& line);
    void Decide(int nStatus, const char* szReason, const char* szText, bool bRefused,
                const char* szExtraHeader = nullptr);

    CDecision m_decision;
    std::string m_strLine;        // the line still without its end
    std::size_t m_nHeadBytes = 0; // of the whole lines read, their ends included
    bool m_bHaveRequestLine = false;
    std::string m_strMethod;
    std::string m_strTarget;
    std::string m_strVersion = "HTTP/1.1";
    bool m_bBody = false; // the request announced a body
};
