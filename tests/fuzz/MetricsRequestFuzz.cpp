// The request reader of the server's /metrics listener on any bytes a local
// process could send. It must not crash; its decision must be one it may make
// (more bytes wanted, or one of its replies with the parts that go with it);
// it must hold and take no more than the head limit, refuse a head past the
// limit and no other; and it must decide the same whether the bytes come at
// once, a byte at a time or in pieces of other sizes.
// Input: the bytes of the connection.
#include "MetricsRequestReader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr std::size_t kLimit = CMetricsRequestReader::kMaxHeadBytes;

[[noreturn]] void Fail(const char* szWhat, int nStatus, std::size_t nTaken)
{
    std::fprintf(stderr, "metrics request reader: %s (status %d, %zu bytes taken)\n", szWhat, nStatus,
                 nTaken);
    std::abort();
}

struct CRead
{
    CMetricsRequestReader::CDecision m_decision;
    std::size_t m_nTaken = 0;
    std::string m_strMethod;
    std::string m_strVersion;
};

// Feeds data in pieces of nStep bytes (the last may be shorter) and checks
// what must hold after each piece.
CRead ReadInPieces(const char* data, std::size_t size, std::size_t nStep)
{
    CMetricsRequestReader reader;
    CRead r;
    std::size_t at = 0;
    while (at < size && reader.Decision().m_eOutcome == CMetricsRequestReader::kNeedMore)
    {
        const std::size_t piece = size - at < nStep ? size - at : nStep;
        std::size_t taken = 0;
        const CMetricsRequestReader::CDecision& decision = reader.Feed(data + at, piece, &taken);
        if (taken > piece)
            Fail("took more bytes than it was given", decision.m_nStatus, taken);
        if (decision.m_eOutcome == CMetricsRequestReader::kNeedMore && taken != piece)
            Fail("wants more bytes but left some of these", 0, taken);
        r.m_nTaken += taken;
        at += piece;
        if (reader.HeldBytes() > kLimit || reader.HeadBytes() > kLimit)
            Fail("holds more than the head limit", decision.m_nStatus, reader.HeldBytes());
    }
    r.m_decision = reader.Decision();
    r.m_strMethod = reader.Method();
    r.m_strVersion = reader.ReplyVersion();
    if (r.m_decision.m_eOutcome == CMetricsRequestReader::kReply)
    {
        // Decided: nothing more is taken and the decision stays.
        std::size_t taken = 1;
        const CMetricsRequestReader::CDecision& again = reader.Feed("GET / HTTP/1.1\r\n\r\n", 18, &taken);
        if (taken != 0 || again.m_nStatus != r.m_decision.m_nStatus ||
            again.m_eOutcome != CMetricsRequestReader::kReply)
            Fail("took bytes or changed its mind after the decision", again.m_nStatus, taken);
    }
    return r;
}

void CheckAllowed(const CRead& r, const char* data, std::size_t size)
{
    const CMetricsRequestReader::CDecision& d = r.m_decision;
    if (d.m_eOutcome == CMetricsRequestReader::kNeedMore)
    {
        if (d.m_nStatus != 0 || r.m_nTaken != size || size > kLimit)
            Fail("wants more bytes past the limit, or with a status", d.m_nStatus, r.m_nTaken);
        return;
    }
    if (d.m_eOutcome != CMetricsRequestReader::kReply)
        Fail("an outcome that does not exist", d.m_nStatus, r.m_nTaken);
    const struct
    {
        int m_nStatus;
        const char* m_szReason;
        bool m_bRefused;
        bool m_bExtraHeader;
    } allowed[] = {
        {200, "OK", false, false},
        {400, "Bad Request", true, false},
        {404, "Not Found", false, false},
        {405, "Method Not Allowed", true, true},
        {413, "Content Too Large", true, false},
        {431, "Request Header Fields Too Large", true, false},
    };
    bool found = false;
    for (const auto& a : allowed)
    {
        if (a.m_nStatus != d.m_nStatus)
            continue;
        found = true;
        if (d.m_szReason == nullptr || std::strcmp(d.m_szReason, a.m_szReason) != 0 ||
            d.m_bRefused != a.m_bRefused || (d.m_szExtraHeader != nullptr) != a.m_bExtraHeader ||
            (d.m_szText == nullptr) != (d.m_nStatus == 200))
            Fail("a reply whose parts do not go with its status", d.m_nStatus, r.m_nTaken);
    }
    if (!found)
        Fail("a status it may not answer with", d.m_nStatus, r.m_nTaken);
    if (d.m_szExtraHeader != nullptr)
    {
        const std::size_t n = std::strlen(d.m_szExtraHeader);
        if (n < 2 || std::strcmp(d.m_szExtraHeader + n - 2, "\r\n") != 0)
            Fail("an extra header without its line end", d.m_nStatus, r.m_nTaken);
    }
    if (r.m_strVersion != "HTTP/1.0" && r.m_strVersion != "HTTP/1.1")
        Fail("replies with another version", d.m_nStatus, r.m_nTaken);
    if (d.m_nStatus == 431)
    {
        // Refused at the first byte past the limit.
        if (r.m_nTaken != kLimit + 1 || size <= kLimit)
            Fail("refused as too large a head within the limit", d.m_nStatus, r.m_nTaken);
    }
    else if (r.m_nTaken == 0 || r.m_nTaken > kLimit || data[r.m_nTaken - 1] != '\n')
        Fail("decided anywhere but at the end of a line within the limit", d.m_nStatus, r.m_nTaken);
    if (d.m_nStatus == 200 || d.m_nStatus == 404)
    {
        const std::string end(data + (r.m_nTaken < 3 ? 0 : r.m_nTaken - 3), data + r.m_nTaken);
        const bool blankLineLast = end.size() == 3 && (end == "\n\r\n" || end.compare(1, 2, "\n\n") == 0);
        if ((r.m_strMethod != "GET" && r.m_strMethod != "HEAD") || !blankLineLast)
            Fail("answered a request that is not a whole GET or HEAD", d.m_nStatus, r.m_nTaken);
    }
}

bool Same(const CRead& a, const CRead& b)
{
    return a.m_decision.m_eOutcome == b.m_decision.m_eOutcome &&
           a.m_decision.m_nStatus == b.m_decision.m_nStatus && a.m_nTaken == b.m_nTaken &&
           a.m_strMethod == b.m_strMethod && a.m_strVersion == b.m_strVersion;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const CRead whole = ReadInPieces(bytes, size, size == 0 ? 1 : size);
    CheckAllowed(whole, bytes, size);
    // A piece size from the input's first byte, so that every size is tried.
    const std::size_t step = size == 0 ? 1 : 1 + data[0] % 64;
    for (const std::size_t s : {std::size_t(1), step})
    {
        const CRead pieces = ReadInPieces(bytes, size, s);
        if (!Same(whole, pieces))
            Fail("pieces change the decision", pieces.m_decision.m_nStatus, pieces.m_nTaken);
    }
    // The limit seen from outside: the head's first kLimit bytes decide
    // unless the head is longer, and then it is refused as too large.
    if (size > kLimit)
    {
        const CRead prefix = ReadInPieces(bytes, kLimit, kLimit);
        const bool longer = prefix.m_decision.m_eOutcome == CMetricsRequestReader::kNeedMore;
        if (longer != (whole.m_decision.m_nStatus == 431) || (!longer && !Same(prefix, whole)))
            Fail("the bytes past the limit changed the decision", whole.m_decision.m_nStatus, whole.m_nTaken);
    }
    return 0;
}
