// The one-pass reader of "url" and "clientid" against libevent's strict query parser: every
// case of the table is checked for its expected result and for agreement with libevent, and a
// seeded generator of near-valid targets looks for any target on which the two disagree.
#include "http/LocalApiQuery.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace
{

// One reader's answer to one target: its return value and both output strings. The strings start
// empty, so whatever a reader leaves in them after a refusal takes part in the comparison too.
struct SReading
{
    bool usable = false;
    std::string url;
    std::string clientId;
};

SReading Fast(const std::string& target)
{
    SReading r;
    r.usable = ReadLocalApiParams(target.c_str(), r.url, r.clientId);
    return r;
}

SReading Reference(const std::string& target)
{
    SReading r;
    r.usable = ReadLocalApiParamsWithLibevent(target.c_str(), r.url, r.clientId);
    return r;
}

::testing::AssertionResult Agree(const std::string& target)
{
    const SReading fast = Fast(target);
    const SReading ref = Reference(target);
    // All three parts must match, even on a refusal: a reader that refused a target but left a
    // half-read url behind would count as a disagreement.
    if (fast.usable == ref.usable && fast.url == ref.url && fast.clientId == ref.clientId)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "target \"" << target << "\": one pass gives " << fast.usable
                                         << " [" << fast.url << "] [" << fast.clientId << "], libevent gives "
                                         << ref.usable << " [" << ref.url << "] [" << ref.clientId << "]";
}

struct SCase
{
    const char* target;
    bool usable;
    const char* url;
    const char* clientId;
};

// Rows fix the rules both readers share. With duplicate keys the first wins, so url=a&url=b gives
// "a". Keys match in any case but are not unescaped, so u%72l=a is passed over and url=b gives
// "b". An escaped zero byte refuses the target even under an unrelated key (x=%00), yet does no
// harm after the #. Refused rows expect both strings empty.
const SCase kCases[] = {
    {"/RequestURL?url=http%3A%2F%2Fa.test%2Fx&clientid=7", true, "http://a.test/x", "7"},
    {"/RequestURL?clientid=7&url=a", true, "a", "7"},
    {"/RequestURL?URL=a&ClientID=7", true, "a", "7"},
    {"/RequestURL?url=a&url=b&clientid=1&clientid=2", true, "a", "1"},
    {"/RequestURL?url=a+b%20c&clientid=1", true, "a b c", "1"},
    {"/RequestURL?url=%e4%b8%ad&clientid=1", true, "\xe4\xb8\xad", "1"},
    {"/RequestURL?url=a?b=c/d:e@f&clientid=1", true, "a?b=c/d:e@f", "1"},
    {"/RequestURL?url=a&clientid=1&", true, "a", "1"},
    {"/RequestURL?url=a&clientid=1#frag?x", true, "a", "1"},
    {"/RequestURL?url=a&clientid=1#x=y&&z", true, "a", "1"},
    {"/RequestURL?url=a&clientid=1&other=", true, "a", "1"},
    {"/Request%55RL?url=a&clientid=1", true, "a", "1"},
    {"/RequestURL?u%72l=a&url=b&clientid=1", true, "b", "1"},
    {"http://127.0.0.1:915/RequestURL?url=a&clientid=1", true, "a", "1"},
    {"/RequestURL?url=a&clientid=1#%00", true, "a", "1"},
    {"/RequestURL?url=a%0Ab&clientid=1", true, "a\nb", "1"},
    // Refused.
    {"/RequestURL", false, "", ""},
    {"/RequestURL?", false, "", ""},
    {"/RequestURL?url=a", false, "", ""},
    {"/RequestURL?url=&clientid=1", false, "", ""},
    {"/RequestURL?url=a&clientid=", false, "", ""},
    {"/RequestURL?url=a&clientid=1&flag", false, "", ""},
    {"/RequestURL?url=a&&clientid=1", false, "", ""},
    {"/RequestURL?&url=a&clientid=1", false, "", ""},
    {"/RequestURL?=x&url=a&clientid=1", false, "", ""},
    {"/RequestURL?url=a b&clientid=1", false, "", ""},
    {"/RequestURL?url=a%zz&clientid=1", false, "", ""},
    {"/RequestURL?url=a%2&clientid=1", false, "", ""},
    {"/RequestURL?url=a\"&clientid=1", false, "", ""},
    {"/RequestURL?url=\xc3\xa9&clientid=1", false, "", ""},
    {"/Request URL?url=a&clientid=1", false, "", ""},
    {"/RequestURL?url=a&clientid=1#x#y", false, "", ""},
    {"/RequestURL?url=a%00b&clientid=1", false, "", ""},
    {"/RequestURL?url=a&clientid=1&x=%00", false, "", ""},
    {"//host/RequestURL?url=a&clientid=1%", false, "", ""},
};

TEST(LocalApiQueryTest, TableOfTargets)
{
    for (const SCase& c : kCases)
    {
        // Adds the target to the message of any check that fails below; the checks are EXPECTs, so
        // the remaining rows still run.
        SCOPED_TRACE(c.target);
        const SReading fast = Fast(c.target);
        EXPECT_EQ(fast.usable, c.usable);
        EXPECT_EQ(fast.url, c.url);
        EXPECT_EQ(fast.clientId, c.clientId);
        EXPECT_TRUE(Agree(c.target));
    }
}

// Calls the reader directly, because Fast takes a std::string, which cannot be built from a null
// pointer.
TEST(LocalApiQueryTest, NullTargetIsRefused)
{
    // Starting from "old" shows that a refusal clears the outputs; with empty strings, a reader
    // that left them untouched would pass as well.
    std::string url = "old";
    std::string clientId = "old";
    EXPECT_FALSE(ReadLocalApiParams(nullptr, url, clientId));
    EXPECT_EQ(url, "");
    EXPECT_EQ(clientId, "");
}

// Targets built from pieces that sit on the edges of the grammar: separators, escapes
// good and bad, keys in both cases, characters just outside the allowed set.
TEST(LocalApiQueryTest, AgreesWithLibeventOnGeneratedTargets)
{
    static const char* const kGood[] = {"url", "URL",  "clientid", "ClientId", "u%72l", "=",   "=",    "&",
                                        "&",   "?",    "/",        "%20",      "%2F",   "%3a", "+",    "a",
                                        "Z9",  "-._~", "!$'()*,;", ":",        "@",     "1",   "http", "x:"};
    // An edge piece can be mended by its neighbour: "%2" followed by "a" becomes the valid escape
    // %2a.
    static const char* const kEdge[] = {"#", "%",    "%2",   "%00",  "%0", "%G1", " ",  "\"",
                                        "<", "\\",   "^",    "`",    "{",  "|",   "}",  "[",
                                        "]", "\x7f", "\x80", "\xff", "\t", "//",  "&&", "=&"};
    static const char* const kStarts[] = {
        "/RequestURL?",    "/RequestURL?url=", "/",          "/a?url=b&clientid=",
        "//h/RequestURL?", "RequestURL?",      "http://h/?", "/x:y?"};
    // The fixed seed, with plain remainders instead of library distributions, yields the same
    // targets on every run, so a failure can be repeated.
    std::mt19937 random(20261222);
    // The list must be taken by reference: by value the array would decay to a pointer and sizeof
    // would no longer give its length.
    const auto pick = [&random](const auto& list)
    { return list[random() % (sizeof(list) / sizeof(list[0]))]; };
    size_t usable = 0;
    for (int i = 0; i < 200000; ++i)
    {
        std::string target = pick(kStarts);
        // Between 0 and 11 pieces, about one in ten of them from kEdge, so that many targets stay
        // free of edge pieces.
        const int count = static_cast<int>(random() % 12);
        for (int k = 0; k < count; ++k)
            target += random() % 10 == 0 ? pick(kEdge) : pick(kGood);
        // The tail supplies both keys to half the targets. After "/RequestURL?url=" and "a" it
        // makes url=a&url=v&clientid=1, which reads as "a" and "1".
        if (random() % 2 == 0)
            target += "&url=v&clientid=1";
        const ::testing::AssertionResult agree = Agree(target);
        // Stops at the first disagreement, whose message already carries the target and both
        // readings.
        ASSERT_TRUE(agree);
        usable += Fast(target).usable ? 1 : 0;
    }
    // The generator must reach both outcomes often, or it shows nothing.
    EXPECT_GT(usable, 10000u);
    // The bounds are 5% and 90% of the 200000 targets.
    EXPECT_LT(usable, 180000u);
}

} // namespace
