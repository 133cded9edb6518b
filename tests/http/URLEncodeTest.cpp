/*
 * Checks URL encoding and decoding against tables of input and expected text, then against each
 * other. The tables share one case struct, whose name is printed when a row fails. Encoding is
 * tested through the string function and through the one that fills a caller's buffer; a final
 * round trip feeds the encoder's output to the decoder.
 */
#include "http/URLEncode.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

struct EncodeCase
{
    const char* name;
    // A std::string rather than a char pointer, so a row can carry a NUL inside its input.
    std::string input;
    std::string expected;
};

TEST(URLEncodeTest, Table)
{
    std::string twenty = "abcdefghij/123456789";     // 20 bytes: output buffer 63 bytes, on the stack
    std::string twentyOne = "abcdefghij/1234567890"; // 21 bytes: output buffer 66 bytes, on the heap
    const EncodeCase cases[] = {
        {"empty", "", ""},
        {"letters and digits", "abcXYZ019", "abcXYZ019"},
        {"kept marks", "-_.!~*'()", "-_.!~*'()"},
        {"space", "a b", "a+b"},
        {"plus", "a+b", "a%2Bb"},
        {"percent", "100%", "100%25"},
        {"query characters", "a/b?c=1&d=2#e", "a%2Fb%3Fc%3D1%26d%3D2%23e"},
        {"high byte", "\xE9", "%E9"},
        {"tab", "\t", "%09"},
        {"control and DEL", "\x01\x7F", "%01%7F"},
        {"all high bytes escaped upper case", "\x80\xFF\xAB", "%80%FF%AB"},
        {"20 bytes", twenty, "abcdefghij%2F123456789"},
        {"21 bytes", twentyOne, "abcdefghij%2F1234567890"},
        {"only the bytes before a NUL", std::string("ab\0cd", 5), "ab"},
        {"long text of escapes", std::string(100, '&'),
         []
         {
             std::string s;
             for (int i = 0; i < 100; ++i)
                 s += "%26";
             return s;
         }()},
    };
    for (const EncodeCase& c : cases)
        EXPECT_EQ(c.expected, URLEncode(c.input)) << c.name;
}

TEST(URLEncodeTest, ByteEncoderStopsAtTheBufferEnd)
{
    // A short buffer holds only whole escapes, and always ends with a NUL.
    char dst[6];
    EncodeURLText("a&b", dst, sizeof(dst));
    EXPECT_STREQ("a%26b", dst);
    char tiny[4];
    // Each escape takes three bytes plus the closing NUL, so four bytes hold the first %26 and the
    // second is dropped whole.
    EncodeURLText("&&", tiny, sizeof(tiny));
    EXPECT_STREQ("%26", tiny);
    char three[3];
    EncodeURLText("&", three, sizeof(three));
    EXPECT_STREQ("", three);
    EncodeURLText(nullptr, tiny, sizeof(tiny));
    EXPECT_STREQ("", tiny);
}

TEST(URLEncodeTest, DecoderTable)
{
    // A percent without two hex digits after it decodes to '?', and the characters that follow are
    // kept: "a%4" gives "a?4".
    const EncodeCase cases[] = {
        {"plus", "a+b", "a b"},
        {"escapes either case", "%2f%2F%e9", std::string("//\xE9")},
        {"lone percent at the end", "100%", "100?"},
        {"percent with one character", "a%4", "a?4"},
        {"percent with non-hex", "%zz1", "?zz1"},
        {"plain", "abc", "abc"},
    };
    for (const EncodeCase& c : cases)
        EXPECT_EQ(c.expected, URLDecode(c.input)) << c.name;
}

TEST(URLEncodeTest, RoundTripOfEveryByte)
{
    std::string all;
    // Starts at 1 because the encoder stops at a NUL, which would cut the round trip short.
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    std::string encoded = URLEncode(all);
    EXPECT_EQ(std::string::npos,
              encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-_.!~*'()+%"));
    EXPECT_EQ(all, URLDecode(encoded));
}

} // namespace
