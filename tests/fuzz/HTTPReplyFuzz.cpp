// The reply reader of the kept connection on any bytes a local server could
// send: it must not crash, must never claim more bytes than it was given, and
// must read the same reply whether the bytes come at once or one by one.
// Input: the bytes of the connection; the connection ends after them.
#include "http/HTTPReplyParser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

struct Read
{
    CHTTPReplyParser::Outcome outcome;
    size_t consumed;
    int code;
    std::string body;
    bool keepAlive;
};

Read ReadAll(const char* data, size_t size, size_t step)
{
    CHTTPReplyParser parser;
    Read r{CHTTPReplyParser::kNeedMore, 0, 0, "", false};
    size_t at = 0;
    while (at < size && r.outcome == CHTTPReplyParser::kNeedMore)
    {
        size_t take = size - at < step ? size - at : step;
        size_t consumed = 0;
        r.outcome = parser.Feed(data + at, take, &consumed);
        if (consumed > take)
            std::abort();
        r.consumed += consumed;
        at += take;
    }
    if (r.outcome == CHTTPReplyParser::kNeedMore)
        r.outcome = parser.FeedEnd();
    r.code = parser.Code();
    r.body = parser.Body();
    r.keepAlive = parser.KeepAlive();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    Read whole = ReadAll(bytes, size, size == 0 ? 1 : size);
    Read single = ReadAll(bytes, size, 1);
    if (whole.outcome != single.outcome || whole.code != single.code || whole.keepAlive != single.keepAlive ||
        (whole.outcome == CHTTPReplyParser::kComplete &&
         (whole.body != single.body || whole.consumed != single.consumed)))
    {
        std::fprintf(stderr, "pieces change the reply: outcome %d/%d code %d/%d body %zu/%zu\n",
                     whole.outcome, single.outcome, whole.code, single.code, whole.body.size(),
                     single.body.size());
        std::abort();
    }
    if (whole.outcome == CHTTPReplyParser::kComplete && whole.consumed > size)
        std::abort();
    return 0;
}
