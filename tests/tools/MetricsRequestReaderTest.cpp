// The /metrics request reader without sockets: its decisions, the same
// whether a request comes at once or a byte at a time, and its head limit at
// the byte.
#include "MetricsRequestReader.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace
{

struct CResult
{
    CMetricsRequestReader::EOutcome m_eOutcome;
    int m_nStatus;
    std::size_t m_nTaken;
    std::size_t m_nMostHeld;
};

CResult Read(const std::string& bytes, std::size_t nStep)
{
    CMetricsRequestReader reader;
    CResult r{CMetricsRequestReader::kNeedMore, 0, 0, 0};
    for (std::size_t at = 0;
         at < bytes.size() && reader.Decision().m_eOutcome == CMetricsRequestReader::kNeedMore; at += nStep)
    {
        std::size_t taken = 0;
        reader.Feed(bytes.data() + at, std::min(nStep, bytes.size() - at), &taken);
        r.m_nTaken += taken;
        r.m_nMostHeld = std::max(r.m_nMostHeld, reader.HeldBytes());
    }
    r.m_eOutcome = reader.Decision().m_eOutcome;
    r.m_nStatus = reader.Decision().m_nStatus;
    return r;
}

} // namespace

TEST(MetricsRequestReaderTest, DecidesTheSameAtOnceAndAByteAtATime)
{
    const struct
    {
        const char* m_szRequest;
        int m_nStatus; // 0: more bytes wanted
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"\r\n\nHEAD /metrics?a=b HTTP/1.0\nX: y\n\n", 200},
        {"GET /metrics HTTP/1.1\r\r\n\r\n", 400}, // a carriage return alone is part of the line
        {"GET /metrics HTTP/1.1\r\nX: y\r\r\n", 0},
        {"GET /other HTTP/1.1\r\n\r\n", 404},
        {"DELETE /metrics HTTP/1.1\r\n\r\n", 405},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 413},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200},
        {"GET /metrics HTTP/1.1", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szRequest);
        const std::string request = c.m_szRequest;
        const CResult whole = Read(request, request.size());
        const CResult single = Read(request, 1);
        EXPECT_EQ(c.m_nStatus, whole.m_nStatus);
        EXPECT_EQ(c.m_nStatus, single.m_nStatus);
        EXPECT_EQ(whole.m_nTaken, single.m_nTaken);
        EXPECT_EQ(c.m_nStatus == 0 ? CMetricsRequestReader::kNeedMore : CMetricsRequestReader::kReply,
                  whole.m_eOutcome);
    }
}

// A head of exactly the limit is served; one byte more, in the request line,
// in a header or in a blank line before the request, is refused at that
// byte, with no more than the limit held at any time.
TEST(MetricsRequestReaderTest, HeadLimitHoldsToTheByte)
{
    const std::size_t limit = CMetricsRequestReader::kMaxHeadBytes;
    const std::string start = "GET /metrics HTTP/1.1\r\nX: ";
    const std::string atLimit = start + std::string(limit - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(limit, atLimit.size());
    const struct
    {
        const char* m_szName;
        std::string m_strRequest;
        int m_nStatus;
        std::size_t m_nTaken;
    } cases[] = {
        {"at the limit", atLimit, 200, limit},
        {"a longer header", start + std::string(limit - start.size() - 3, 'a') + "\r\n\r\n", 431, limit + 1},
        {"a blank line first", "\r\n" + atLimit, 431, limit + 1},
        {"a longer request line", "GET /" + std::string(limit, 'a'), 431, limit + 1},
        {"blank lines only", std::string(limit + 1, '\n'), 431, limit + 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        for (const std::size_t step : {c.m_strRequest.size(), std::size_t(1), std::size_t(1000)})
        {
            const CResult r = Read(c.m_strRequest + "GET /metrics HTTP/1.1\r\n\r\n", step);
            EXPECT_EQ(c.m_nStatus, r.m_nStatus) << "in pieces of " << step;
            EXPECT_EQ(c.m_nTaken, r.m_nTaken) << "in pieces of " << step;
            EXPECT_LE(r.m_nMostHeld, limit);
        }
    }
}
