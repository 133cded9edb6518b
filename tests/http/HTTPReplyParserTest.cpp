/*
 * Feeds raw HTTP replies to CHTTPReplyParser without a network and checks its outcome, code, body
 * and keep-alive answer. The parser asks for more bytes until it reports the reply complete or
 * bad, and FeedEnd tells it that the connection closed. The Parse helper drives that cycle for the
 * table tests, with the same reply cut into pieces of various sizes; the other tests call Feed
 * directly. The later tests push head, trailer, body and chunk framing up to or past their limits,
 * and bound their own loops so that a missing refusal fails instead of running forever.
 */
#include "http/HTTPReplyParser.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

// A copy of what the parser reported, taken because the parser itself lives only inside Parse.
struct Parsed
{
    CHTTPReplyParser::Outcome outcome;
    int code;
    std::string body;
    bool keepAlive;
    size_t consumed;
};

// Feeds raw in pieces of step bytes (0: all at once); ends the connection
// after the last piece when closeAfter is set.
Parsed Parse(const std::string& raw, size_t step, bool closeAfter)
{
    CHTTPReplyParser parser;
    Parsed p{CHTTPReplyParser::kNeedMore, 0, "", false, 0};
    size_t at = 0;
    while (at < raw.size() && p.outcome == CHTTPReplyParser::kNeedMore)
    {
        // With step 7, a 40-byte reply goes in as five pieces of 7 and a last one of 5.
        size_t take = step == 0 ? raw.size() - at : std::min(step, raw.size() - at);
        size_t consumed = 0;
        p.outcome = parser.Feed(raw.data() + at, take, &consumed);
        p.consumed += consumed;
        // Moves on by the whole piece, not by consumed. That relies on a parser that still wants
        // more having taken all it was given; once it has decided, the loop ends and any leftover
        // no longer matters.
        at += take;
    }
    // The close is reported only while the reply is undecided, because it can settle the matter
    // either way: it completes a body that has no stated length, but makes a reply cut short bad.
    if (p.outcome == CHTTPReplyParser::kNeedMore && closeAfter)
        p.outcome = parser.FeedEnd();
    p.code = parser.Code();
    p.body = parser.Body();
    p.keepAlive = parser.KeepAlive();
    return p;
}

TEST(HTTPReplyParserTest, RepliesInEveryPieceSize)
{
    const CHTTPReplyParser::Outcome done = CHTTPReplyParser::kComplete;
    const CHTTPReplyParser::Outcome bad = CHTTPReplyParser::kBad;
    struct Case
    {
        const char* name;
        // In the "chunked" row the sizes are hexadecimal and the extension is ignored: "3" and
        // "A;x=1" bring 3 and 10 bytes, 13 in all. The "huge length" row has a number too large
        // for 64 bits, which must be refused and not wrap round.
        std::string raw;
        bool close;
        CHTTPReplyParser::Outcome outcome;
        // For refused replies the code is 0 when the head was cut off or its status line is
        // unusable, and 200 when a whole head had a good status line and the fault lies elsewhere.
        int code;
        std::string body;
        // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 only when Keep-Alive is
        // given. A body that runs to the close can never leave a reusable connection.
        bool keepAlive;
    } cases[] = {
        {"length", "HTTP/1.1 200 Client\r\nContent-Length: 5\r\n\r\nhello", false, done, 200, "hello", true},
        {"no reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, done, 200, "ok", true},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, done, 200, "ok", true},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, done, 200, "", true},
        {"body with NUL and CRLF",
         std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n") + std::string("a\0b\r\nc", 6), false,
         done, 200, std::string("a\0b\r\nc", 6), true},
        {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false,
         done, 200, "x", false},
        {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, done, 200, "x", false},
        {"http/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx",
         false, done, 200, "x", true},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA;x=1\r\n0123456789\r\n0\r\n\r\n",
         false, done, 200, "abc0123456789", true},
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: 1\r\n\r\n", false, done,
         200, "z", true},
        {"to the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, done, 200, "until the end", false},
        {"404 with body", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", false, done, 404, "no!",
         true},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, done, 204, "", true},
        {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true, bad, 200, "short",
         false},
        {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", true, bad, 0, "", false},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false, bad, 0, "", false},
        {"http/2", "HTTP/2.0 200 OK\r\n\r\n", false, bad, 0, "", false},
        {"bad code", "HTTP/1.1 2x0 OK\r\n\r\n", false, bad, 0, "", false},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, bad, 200, "", false},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, bad,
         200, "", false},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, bad, 200,
         "", false},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, bad, 200, "",
         false},
        {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, bad, 200, "", false},
        {"header without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false, bad, 200, "", false},
    };
    // Step 1 splits between every two bytes, so also between CR and LF and inside numbers and
    // header names; the result must not depend on where the cuts fall.
    for (const Case& c : cases)
        for (size_t step : {size_t(0), size_t(1), size_t(2), size_t(7)})
        {
            Parsed p = Parse(c.raw, step, c.close);
            EXPECT_EQ(c.outcome, p.outcome) << c.name << " step " << step;
            EXPECT_EQ(c.code, p.code) << c.name << " step " << step;
            // The body is compared for complete replies only. A refused reply must also never
            // offer its connection for reuse.
            if (c.outcome == done)
            {
                EXPECT_EQ(c.body, p.body) << c.name << " step " << step;
                EXPECT_EQ(c.keepAlive, p.keepAlive) << c.name << " step " << step;
            }
            else
                EXPECT_FALSE(p.keepAlive) << c.name;
        }
}

TEST(HTTPReplyParserTest, BytesAfterTheReplyAreNotConsumed)
{
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na";
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb";
    CHTTPReplyParser parser;
    size_t consumed = 0;
    std::string both = first + second;
    ASSERT_EQ(CHTTPReplyParser::kComplete, parser.Feed(both.data(), both.size(), &consumed));
    // Each reply is 39 bytes, so 39 of the 78 given are consumed. The count tells the caller where
    // the next reply begins.
    EXPECT_EQ(first.size(), consumed);
    EXPECT_EQ("a", parser.Body());
}

TEST(HTTPReplyParserTest, LocationAndStarted)
{
    CHTTPReplyParser parser;
    EXPECT_FALSE(parser.Started());
    // The lower-case name must match too, and the second Location must not replace the first.
    std::string raw = "HTTP/1.1 302 Found\r\nlocation:  http://127.0.0.1:1/x \r\nLocation: /second\r\n"
                      "Content-Length: 0\r\n\r\n";
    size_t consumed = 0;
    ASSERT_EQ(CHTTPReplyParser::kComplete, parser.Feed(raw.data(), raw.size(), &consumed));
    EXPECT_TRUE(parser.Started());
    EXPECT_TRUE(parser.HasLocation());
    EXPECT_EQ("http://127.0.0.1:1/x", parser.Location()); // the first one, trimmed
    parser.Reset();
    EXPECT_FALSE(parser.HasLocation());
    EXPECT_FALSE(parser.Started());
    // A close before the first byte counts as bad, not as an empty reply; Started is what tells it
    // from a reply cut short.
    EXPECT_EQ(CHTTPReplyParser::kBad, parser.FeedEnd()); // closed before any byte
}

TEST(HTTPReplyParserTest, EndlessHeadIsRefused)
{
    CHTTPReplyParser parser;
    std::string piece = "HTTP/1.1 200 OK\r\n";
    size_t consumed = 0;
    ASSERT_EQ(CHTTPReplyParser::kNeedMore, parser.Feed(piece.data(), piece.size(), &consumed));
    // 1012 bytes a line and no empty line ever, so the head cannot end. A hundred of them and the
    // status line make 101,217 bytes, so the test needs a head limit below that.
    std::string header = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    CHTTPReplyParser::Outcome outcome = CHTTPReplyParser::kNeedMore;
    for (int i = 0; i < 100 && outcome == CHTTPReplyParser::kNeedMore; ++i)
        outcome = parser.Feed(header.data(), header.size(), &consumed);
    EXPECT_EQ(CHTTPReplyParser::kBad, outcome);
}

// Ends with the empty line, so whatever is fed next is read as chunks.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Trailer lines of total bytes in all, the final empty line included.
std::string Trailer(size_t total)
{
    std::string trailer;
    // Each filler line is exactly 1000 bytes: 5 for the name, 993 of filler, 2 for the line end.
    // For a total of 2500, two of them leave 500 for the last line and the empty line.
    while (total - trailer.size() > 1002)
        trailer += "X-F: " + std::string(993, 'f') + "\r\n";
    // The 9 bytes are the "X-L: " prefix, this line's end and the final empty line. With 500 left,
    // 491 bytes of filler bring the total out exactly. At least 9 must be left here, as the
    // subtraction is unsigned.
    trailer += "X-L: " + std::string(total - trailer.size() - 9, 'f') + "\r\n";
    return trailer + "\r\n";
}

// A chunked reply's trailer is more header lines: the head and the trailer
// share the head's limit, so a peer cannot hold the reader with trailer
// lines sent without end.
TEST(HTTPReplyParserTest, TrailerCountsIntoTheHeadLimit)
{
    const std::string body = "1\r\nz\r\n0\r\n";
    // Only the head is subtracted: the chunk lines and data in body do not count toward this
    // limit.
    const size_t room = CHTTPReplyParser::kMaxHeadBytes - kChunkedHead.size();
    ASSERT_EQ(room, Trailer(room).size());
    for (size_t step : {size_t(0), size_t(1), size_t(7), size_t(4096)})
    {
        Parsed fits = Parse(kChunkedHead + body + Trailer(room), step, false);
        EXPECT_EQ(CHTTPReplyParser::kComplete, fits.outcome) << "step " << step;
        EXPECT_EQ("z", fits.body);
        // A single byte more than the reply that just fitted, so the limit is pinned exactly,
        // whatever the piece size.
        Parsed over = Parse(kChunkedHead + body + Trailer(room + 1), step, false);
        EXPECT_EQ(CHTTPReplyParser::kBad, over.outcome) << "step " << step;
    }

    CHTTPReplyParser parser;
    std::string start = kChunkedHead + body;
    size_t consumed = 0;
    ASSERT_EQ(CHTTPReplyParser::kNeedMore, parser.Feed(start.data(), start.size(), &consumed));
    const std::string line = "X-Endless: " + std::string(100, 'e') + "\r\n";
    CHTTPReplyParser::Outcome outcome = CHTTPReplyParser::kNeedMore;
    size_t fed = 0;
    // The 1 MiB cap ends the loop if the parser never refuses, and the check after it then fails.
    while (outcome == CHTTPReplyParser::kNeedMore && fed < (1u << 20))
    {
        outcome = parser.Feed(line.data(), line.size(), &consumed);
        fed += line.size();
    }
    EXPECT_EQ(CHTTPReplyParser::kBad, outcome);
    EXPECT_LE(fed, CHTTPReplyParser::kMaxHeadBytes + line.size()); // refused within the line that crossed it
    EXPECT_STREQ("reply head and trailer too long", parser.Problem());
}

// Each chunk within the body's limit, together past it: the chunk that would
// cross the limit is refused as soon as its size line arrives.
TEST(HTTPReplyParserTest, ChunksThatAddUpPastTheBodyLimitAreRefused)
{
    // Four chunks must add up to the limit exactly, and each is sent in whole 1 MiB pieces. So
    // kMaxBodyBytes has to stay a multiple of 4 MiB for this test to hold.
    const size_t chunk = CHTTPReplyParser::kMaxBodyBytes / 4;
    char sizeLine[32];
    std::snprintf(sizeLine, sizeof(sizeLine), "%zx\r\n", chunk);
    const std::string data(1u << 20, 'd');
    CHTTPReplyParser full;
    size_t consumed = 0;
    ASSERT_EQ(CHTTPReplyParser::kNeedMore, full.Feed(kChunkedHead.data(), kChunkedHead.size(), &consumed));
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_EQ(CHTTPReplyParser::kNeedMore, full.Feed(sizeLine, std::strlen(sizeLine), &consumed));
        for (size_t sent = 0; sent < chunk; sent += data.size())
            ASSERT_EQ(CHTTPReplyParser::kNeedMore, full.Feed(data.data(), data.size(), &consumed));
        ASSERT_EQ(CHTTPReplyParser::kNeedMore, full.Feed("\r\n", 2, &consumed));
    }
    ASSERT_EQ(CHTTPReplyParser::kMaxBodyBytes, full.Body().size());

    // Copying the parser at the limit lets one copy go over it while the other finishes normally,
    // without feeding the whole body twice.
    CHTTPReplyParser oneMore = full;
    // Only the size line is fed, no data byte, so the refusal must come from the announced size;
    // the body held stays at the limit.
    EXPECT_EQ(CHTTPReplyParser::kBad, oneMore.Feed("1\r\n", 3, &consumed));
    EXPECT_STREQ("reply body too long", oneMore.Problem());
    EXPECT_EQ(CHTTPReplyParser::kMaxBodyBytes, oneMore.Body().size());

    // The body exactly at the limit is whole.
    EXPECT_EQ(CHTTPReplyParser::kComplete, full.Feed("0\r\n\r\n", 5, &consumed));
    EXPECT_EQ(CHTTPReplyParser::kMaxBodyBytes, full.Body().size());
}

} // namespace

// Size lines and chunk ends are bounded on their own: a peer that sends one-byte
// chunks with long extensions is refused long before the body limit, while a
// whole body at the limit in 1 KiB chunks still fits.
TEST(HTTPReplyParserTest, ChunkFramingIsBounded)
{
    const std::string extension = ";x=" + std::string(1000, 'e') + "\r\n";
    CHTTPReplyParser endless;
    size_t consumed = 0;
    ASSERT_EQ(CHTTPReplyParser::kNeedMore, endless.Feed(kChunkedHead.data(), kChunkedHead.size(), &consumed));
    size_t fed = 0;
    CHTTPReplyParser::Outcome outcome = CHTTPReplyParser::kNeedMore;
    // 1009 bytes on the wire for a single byte of body, so the framing limit is reached while the
    // body is still tiny.
    const std::string chunk = "1" + extension + "x\r\n";
    while (outcome == CHTTPReplyParser::kNeedMore && fed < 4 * CHTTPReplyParser::kMaxChunkFramingBytes)
    {
        outcome = endless.Feed(chunk.data(), chunk.size(), &consumed);
        fed += chunk.size();
    }
    EXPECT_EQ(CHTTPReplyParser::kBad, outcome);
    EXPECT_STREQ("chunk framing too long", endless.Problem());
    // fed also counts the data bytes, which are not framing, and the whole chunk in which the
    // limit was crossed; hence an allowance of two chunks.
    EXPECT_LE(fed, CHTTPReplyParser::kMaxChunkFramingBytes + 2 * chunk.size());

    const size_t kiB = 1024;
    // Hexadecimal 400 is 1024. Each piece has 7 bytes of framing, the size line's 5 and the chunk
    // end's 2, so a 1 MiB body costs 7168. The framing limit must stay above this rate for a
    // full-size body, or the loop below fails.
    const std::string piece = "400\r\n" + std::string(kiB, 'k') + "\r\n";
    CHTTPReplyParser small;
    ASSERT_EQ(CHTTPReplyParser::kNeedMore, small.Feed(kChunkedHead.data(), kChunkedHead.size(), &consumed));
    for (size_t body = 0; body < CHTTPReplyParser::kMaxBodyBytes; body += kiB)
        ASSERT_EQ(CHTTPReplyParser::kNeedMore, small.Feed(piece.data(), piece.size(), &consumed)) << body;
    // The zero-size chunk and the empty line after it end the reply; until then even a body at its
    // full size is still incomplete.
    EXPECT_EQ(CHTTPReplyParser::kComplete, small.Feed("0\r\n\r\n", 5, &consumed));
    EXPECT_EQ(CHTTPReplyParser::kMaxBodyBytes, small.Body().size());
}
