/*
 * Parses one HTTP/1.x reply from pieces of any size. Feed drives a state machine: it gathers the
 * head up to its empty line, ReadHead then chooses how the body is framed (none, counted, chunked
 * or up to the close), and the helpers move body bytes into m_strBody. Head, chunk framing and
 * body each have a size limit; a breach or malformed input goes through Refuse, whose state lasts
 * until Reset. FeedEnd reports that the connection closed, which is the only way a body without
 * other framing completes.
 */
#include "http/HTTPReplyParser.h"

#include <cstring>
#include <event2/util.h>

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The text between begin and end without surrounding blanks and a final CR.
std::string Trimmed(const char* begin, const char* end)
{
    // The CR goes first because IsBlank does not match it and it would shield the blanks before
    // it: "5 \r" becomes "5".
    if (end > begin && end[-1] == '\r')
        --end;
    while (begin < end && IsBlank(*begin))
        ++begin;
    while (end > begin && IsBlank(end[-1]))
        --end;
    return std::string(begin, end);
}

// Header names and tokens compare without regard to ASCII case, whatever the locale.
bool NameIs(const char* begin, const char* end, const char* name)
{
    size_t length = std::strlen(name);
    // The lengths are compared first, so the range, which has no terminating null, is not read
    // past its end and a mere prefix of the name does not match.
    return static_cast<size_t>(end - begin) == length && evutil_ascii_strncasecmp(begin, name, length) == 0;
}

// Whether a comma-separated header value lists token (without regard to case).
bool ListsToken(const std::string& value, const char* token)
{
    size_t length = std::strlen(token);
    size_t at = 0;
    // The bound includes size() so that an empty value or a trailing comma yields one last empty
    // item; at then becomes size() + 1 and the loop ends.
    while (at <= value.size())
    {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos)
            comma = value.size();
        std::string item = Trimmed(value.data() + at, value.data() + comma);
        if (item.size() == length && evutil_ascii_strncasecmp(item.data(), token, length) == 0)
            return true;
        at = comma + 1;
    }
    return false;
}

// A decimal or hexadecimal count of at most max; false for anything else.
bool ParseCount(const std::string& text, int base, size_t max, size_t* value)
{
    // Empty text is not zero: a blank Content-Length or chunk size is refused.
    if (text.empty())
        return false;
    size_t n = 0;
    for (char c : text)
    {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Tested before the multiplication so that n cannot overflow. With base 10 and max 999,
        // digit 9 gives (999 - 9) / 10 = 99, so n = 99 passes and becomes 999, while n = 100 is
        // refused. max must be at least base - 1, or the subtraction wraps.
        if (n > (max - static_cast<size_t>(digit)) / static_cast<size_t>(base))
            return false;
        n = n * static_cast<size_t>(base) + static_cast<size_t>(digit);
    }
    *value = n;
    return true;
}

} // namespace

// Required before the parser can take another reply, since kDone and kRefused otherwise persist
// and Feed would report the old outcome at once.
void CHTTPReplyParser::Reset()
{
    m_nState = kHead;
    m_bStarted = false;
    m_nCode = 0;
    m_bKeepAlive = false;
    m_bHasLocation = false;
    m_nRemaining = 0;
    m_nTrailerBytes = 0;
    m_nFramingBytes = 0;
    m_strHead.clear();
    m_strLine.clear();
    m_strBody.clear();
    m_strLocation.clear();
    m_pszProblem = "";
}

// Makes the failure permanent: later calls of Feed and FeedEnd return kBad until Reset, and the
// connection is not offered for reuse.
CHTTPReplyParser::Outcome CHTTPReplyParser::Refuse(const char* problem)
{
    m_nState = kRefused;
    m_pszProblem = problem;
    m_bKeepAlive = false;
    return kBad;
}

// On kComplete, *consumed may be less than length; the bytes after it do not belong to this reply.
// On kBad it is 0.
CHTTPReplyParser::Outcome CHTTPReplyParser::Feed(const char* data, size_t length, size_t* consumed)
{
    *consumed = 0;
    if (length > 0)
        m_bStarted = true;
    size_t at = 0;
    // The two end states keep the loop going without input, so a reply that ends exactly with the
    // last byte is reported by this call and not by the next one.
    while (at < length || m_nState == kDone || m_nState == kRefused)
    {
        switch (m_nState)
        {
        case kDone:
            *consumed = at;
            return kComplete;
        case kRefused:
            *consumed = at;
            return kBad;
        case kHead:
        {
            // The head ends at an empty line ("\r\n\r\n", or bare line feeds).
            size_t before = m_strHead.size();
            size_t take = length - at;
            // Cannot wrap: a head that reached the limit without its empty line was refused, so
            // before stays below kMaxHeadBytes here.
            if (before + take > kMaxHeadBytes)
                take = kMaxHeadBytes - before;
            m_strHead.append(data + at, take);
            // The empty line may be split between two calls, so the search steps back up to three
            // bytes: if "\r\n\r" is already held and "\n" arrives, the first line feed lies at
            // before - 2.
            size_t from = before > 3 ? before - 3 : 0;
            size_t end = std::string::npos;
            for (size_t i = m_strHead.find('\n', from); i != std::string::npos;
                 i = m_strHead.find('\n', i + 1))
            {
                size_t next = i + 1;
                if (next < m_strHead.size() && m_strHead[next] == '\n')
                {
                    end = next + 1;
                    break;
                }
                if (next + 1 < m_strHead.size() && m_strHead[next] == '\r' && m_strHead[next + 1] == '\n')
                {
                    end = next + 2;
                    break;
                }
            }
            if (end == std::string::npos)
            {
                if (m_strHead.size() >= kMaxHeadBytes)
                    return Refuse("reply head too long");
                at += take;
                break;
            }
            // end counts from the start of the head, of which before bytes came from earlier
            // calls. Only end - before bytes of this input are used up; body bytes appended beyond
            // them are cut off again and left for the next state.
            at += end - before;
            m_strHead.resize(end);
            if (ReadHead() == kBad)
                return kBad;
            break;
        }
        case kLengthBody:
            at += TakeCounted(data + at, length - at, kDone);
            break;
        case kBodyToClose:
            if (AddBody(data + at, length - at) == kBad)
                return kBad;
            at = length;
            break;
        case kChunkSize:
        case kChunkDataEnd:
        case kTrailer:
        {
            // A line may arrive over several calls: m_strLine holds the part so far, and the state
            // stays as it is until the line feed comes.
            size_t used = 0;
            bool whole = TakeLine(data + at, length - at, &used);
            at += used;
            // The trailer is more header lines: head and trailer together
            // stay within the head's limit.
            if (m_nState == kTrailer && m_strHead.size() + m_nTrailerBytes + m_strLine.size() > kMaxHeadBytes)
                return Refuse("reply head and trailer too long");
            // Bounds the overhead of many tiny chunks, which the body limit does not see: a chunk
            // of one byte costs "1\r\n" and "\r\n", five bytes of framing.
            if (m_nState != kTrailer && m_nFramingBytes + m_strLine.size() > kMaxChunkFramingBytes)
                return Refuse("chunk framing too long");
            if (!whole)
            {
                if (m_strLine.size() > kMaxHeadBytes)
                    return Refuse("chunk line too long");
                break;
            }
            std::string line = Trimmed(m_strLine.data(), m_strLine.data() + m_strLine.size() - 1);
            if (m_nState == kTrailer)
                m_nTrailerBytes += m_strLine.size();
            else
                m_nFramingBytes += m_strLine.size();
            m_strLine.clear();
            if (m_nState == kChunkDataEnd)
            {
                // The line end after the data carries no information, but anything else there
                // means that the chunk size and the data disagree.
                if (!line.empty())
                    return Refuse("chunk not followed by a line end");
                m_nState = kChunkSize;
            }
            else if (m_nState == kTrailer)
            {
                // Trailer lines are counted but their content is dropped; the empty line ends the
                // reply.
                if (line.empty())
                    m_nState = kDone;
            }
            else
            {
                // Chunk extensions are ignored: "1A;x=y" is cut to "1A", a chunk of 26 bytes.
                size_t semicolon = line.find(';');
                if (semicolon != std::string::npos)
                    line = Trimmed(line.data(), line.data() + semicolon);
                size_t size = 0;
                if (!ParseCount(line, 16, kMaxBodyBytes, &size))
                    return Refuse("bad chunk size");
                // ParseCount bounds only this chunk; the sum over all chunks needs its own check,
                // made before any data is taken.
                if (m_strBody.size() + size > kMaxBodyBytes)
                    return Refuse("reply body too long");
                m_nRemaining = size;
                // A chunk of size 0 is the last one and has no data, so the trailer follows
                // directly.
                m_nState = size == 0 ? kTrailer : kChunkData;
            }
            break;
        }
        case kChunkData:
            at += TakeCounted(data + at, length - at, kChunkDataEnd);
            break;
        }
    }
    *consumed = at;
    return kNeedMore;
}

// A close is a proper end only for a body that runs up to it; in the other unfinished states it
// cuts the reply short. The message tells whether any byte had arrived since Reset.
CHTTPReplyParser::Outcome CHTTPReplyParser::FeedEnd()
{
    if (m_nState == kBodyToClose)
    {
        m_nState = kDone;
        m_bKeepAlive = false;
        return kComplete;
    }
    if (m_nState == kDone)
        return kComplete;
    if (m_nState == kRefused)
        return kBad;
    return Refuse(m_bStarted ? "connection closed inside the reply" : "connection closed before a reply");
}

bool CHTTPReplyParser::TakeLine(const char* data, size_t length, size_t* used)
{
    const void* lf = std::memchr(data, '\n', length);
    // The line feed is taken along, so the next line starts right after it; without one, all the
    // input is kept as a partial line.
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) + 1 : length;
    m_strLine.append(data, take);
    *used = take;
    return lf != nullptr;
}

size_t CHTTPReplyParser::TakeCounted(const char* data, size_t length, State next)
{
    // Takes no more than the count, as what follows is framing or lies beyond the reply. With 10
    // bytes remaining and 4 at hand, it takes 4, leaves 6 and keeps the state. The body limit
    // needs no check here because the count was checked when it was read.
    size_t take = length < m_nRemaining ? length : m_nRemaining;
    m_strBody.append(data, take);
    m_nRemaining -= take;
    if (m_nRemaining == 0)
        m_nState = next;
    return take;
}

CHTTPReplyParser::Outcome CHTTPReplyParser::AddBody(const char* data, size_t length)
{
    // This body announces no size, so the limit is checked for each piece before it is stored.
    if (m_strBody.size() + length > kMaxBodyBytes)
        return Refuse("reply body too long");
    m_strBody.append(data, length);
    return kNeedMore;
}

// Needs the complete head: it ends in a line feed, so the searches for '\n' below cannot return
// null.
CHTTPReplyParser::Outcome CHTTPReplyParser::ReadHead()
{
    const char* p = m_strHead.data();
    const char* end = p + m_strHead.size();
    // Status line: "HTTP/<major>.<minor> <code> <reason>".
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    std::string status = Trimmed(p, eol);
    // The length is tested first because the fixed positions rely on it; "HTTP/1.1 200", with 12
    // characters, is the shortest line accepted.
    if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0 || status[6] != '.' || status[8] != ' ' ||
        status[5] != '1' || (status[7] != '0' && status[7] != '1'))
        return Refuse("not an HTTP/1.x status line");
    size_t code = 0;
    // The code is exactly three digits: "2000" fails for want of a space after "200", and "099"
    // fails as below 100.
    if (!ParseCount(status.substr(9, 3), 10, 999, &code) || code < 100 ||
        (status.size() > 12 && status[12] != ' '))
        return Refuse("bad status code");
    m_nCode = static_cast<int>(code);
    const bool http11 = status[7] == '1';
    bool close = false;
    bool keepAlive = false;
    bool chunked = false;
    bool hasLength = false;
    size_t contentLength = 0;

    for (p = eol + 1; p < end;)
    {
        eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = eol;
        if (lineEnd > p && lineEnd[-1] == '\r')
            --lineEnd;
        if (lineEnd == p)
            break; // the empty line
        // A leading blank would continue the previous header's value; such lines are refused, not
        // joined.
        if (IsBlank(*p))
            return Refuse("folded header line");
        const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(lineEnd - p)));
        if (colon == nullptr || colon == p)
            return Refuse("header line without a name");
        std::string value = Trimmed(colon + 1, lineEnd);
        if (NameIs(p, colon, "Content-Length"))
        {
            size_t n = 0;
            if (!ParseCount(value, 10, kMaxBodyBytes, &n))
                return Refuse("bad or too large Content-Length");
            // Repeated headers are accepted as long as they agree on the number.
            if (hasLength && n != contentLength)
                return Refuse("conflicting Content-Length headers");
            hasLength = true;
            contentLength = n;
        }
        else if (NameIs(p, colon, "Transfer-Encoding"))
        {
            if (!ListsToken(value, "chunked") && !ListsToken(value, "identity"))
                return Refuse("unknown Transfer-Encoding");
            chunked = chunked || ListsToken(value, "chunked");
        }
        else if (NameIs(p, colon, "Connection"))
        {
            close = close || ListsToken(value, "close");
            keepAlive = keepAlive || ListsToken(value, "keep-alive");
        }
        else if (NameIs(p, colon, "Location") && !m_bHasLocation)
        {
            // The first Location wins; later ones are passed over.
            m_bHasLocation = true;
            m_strLocation = value;
        }
        p = eol + 1;
    }

    // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 only when asked to keep it;
    // "close" outweighs "keep-alive" if both appear.
    m_bKeepAlive = !close && (http11 || keepAlive);
    // Decided before the framing headers are considered: a 304 with "Content-Length: 500" has no
    // body, and waiting for one would stall the parser.
    if ((m_nCode >= 100 && m_nCode < 200) || m_nCode == 204 || m_nCode == 304)
    {
        // No body. An interim 1xx reply is not followed by the final one
        // here: the connection is not kept.
        if (m_nCode < 200)
            m_bKeepAlive = false;
        m_nState = kDone;
    }
    else if (chunked)
        m_nState = kChunkSize;
    else if (hasLength)
    {
        // Reached only without chunked coding, which takes precedence over a Content-Length. A
        // length of 0 completes at once, since TakeCounted is meant for a count above zero.
        m_nRemaining = contentLength;
        m_nState = contentLength == 0 ? kDone : kLengthBody;
    }
    else
    {
        // The close marks the end of this body, so the connection cannot carry another reply,
        // whatever its headers said.
        m_bKeepAlive = false;
        m_nState = kBodyToClose;
    }
    return kNeedMore;
}
