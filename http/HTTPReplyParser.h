// Reads one HTTP/1.x reply from the bytes of a client connection, fed in the
// pieces they arrive in: the status code, the "Location" header, whether the
// connection may carry another request, and the body (delimited by its
// length, by chunks or by the end of the connection). Used by the one thread
// that owns the connection.
#pragma once

#include <cstddef>
#include <string>

class CHTTPReplyParser
{
public:
    enum Outcome
    {
        kNeedMore, // the reply is not complete yet
        kComplete, // the whole reply has been read
        kBad,      // not a reply this parser accepts (malformed, or over a limit)
    };

    CHTTPReplyParser() { Reset(); }

    // Forgets the reply; the buffers keep their capacity for the next one.
    void Reset();

    // Takes the next bytes of the connection. *consumed gets how many belong
    // to this reply; with kComplete, bytes after it are not part of it.
    Outcome Feed(const char* data, size_t length, size_t* consumed);

    // The peer closed the connection: completes a body that runs to the end
    // of the connection; anything else unfinished is kBad.
    Outcome FeedEnd();

    // Whether any byte of the reply has arrived.
    bool Started() const { return m_bStarted; }
    int Code() const { return m_nCode; }
    const std::string& Body() const { return m_strBody; }
    // The first "Location" header, and whether there was one.
    const std::string& Location() const { return m_strLocation; }
    bool HasLocation() const { return m_bHasLocation; }
    // Whether the connection may carry the next request once this reply is
    // complete: HTTP/1.1 without "Connection: close" (HTTP/1.0 only with
    // "Connection: keep-alive"), and a body that did not run to the close.
    bool KeepAlive() const { return m_bKeepAlive && m_nState == kDone; }
    // Why the reply was refused, for the log.
    const char* Problem() const { return m_pszProblem; }

    // Limits against a peer that sends without end. The head's limit holds
    // for the head and a chunked reply's trailer together.
    static constexpr size_t kMaxHeadBytes = 65536;
    static constexpr size_t kMaxBodyBytes = 64u << 20;
    // A chunked body's size lines and chunk ends together: room for a whole
    // body in chunks of 1 KiB, not for endless one-byte chunks or extensions.
    static constexpr size_t kMaxChunkFramingBytes = 1u << 20;

private:
    enum State
    {
        kHead,
        kLengthBody,
        kChunkSize,
        kChunkData,
        kChunkDataEnd,
        kTrailer,
        kBodyToClose,
        kDone,
        kRefused,
    };

    Outcome Refuse(const char* problem);
    // Interprets the complete head in m_strHead; sets the body state.
    Outcome ReadHead();
    // Takes one line into m_strLine; true once its line feed has arrived.
    bool TakeLine(const char* data, size_t length, size_t* used);
    Outcome AddBody(const char* data, size_t length);
    // Takes up to m_nRemaining bytes of a counted body or chunk; moves to next
    // once the count is reached. Returns the bytes taken.
    size_t TakeCounted(const char* data, size_t length, State next);

    State m_nState;
    bool m_bStarted;
    int m_nCode;
    bool m_bKeepAlive;
    bool m_bHasLocation;
    size_t m_nRemaining;       // bytes left of the current body or chunk
    size_t m_nTrailerBytes;    // the whole lines of a chunked reply's trailer so far
    size_t m_nFramingBytes;    // the chunk-size and chunk-end lines so far
    std::string m_strHead;     // the head as it arrives, up to its empty line
    std::string m_strLine;     // a chunk-size, chunk-end or trailer line as it arrives
    std::string m_strBody;     // the body so far
    std::string m_strLocation; // the first "Location" header's value
    const char* m_pszProblem;  // static text; why the reply was refused
};
