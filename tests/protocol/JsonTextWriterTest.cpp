// The compact JSON text matches Json::FastWriter byte for byte wherever the
// writer is right (well-formed UTF-8), whichever path a string takes.
#include "protocol/JsonText.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <string>

namespace
{

// Gives the expected text that most tests compare with. FastWriter ends its output with a newline,
// so the literals expected further down end with one too.
std::string WriterText(const Json::Value& value)
{
    Json::FastWriter writer;
    return writer.write(value);
}

TEST(JsonTextWriter, PlainAndEscapedStringsMatchTheWriter)
{
    // Covers an empty string, plain text, characters with short escapes, control bytes, DEL, and
    // UTF-8 sequences of two, three and four bytes.
    const char* texts[] = {"",
                           "http://example.com/a?b=c&d=e",
                           "quote \" inside",
                           "back\\slash",
                           "tab\there",
                           "line\nfeed",
                           "del \x7f char",
                           "\x01\x1f control",
                           "caf\xc3\xa9",
                           "\xe2\x82\xac and \xf0\x9f\x98\x80",
                           "slash / stays"};
    for (const char* text : texts)
    {
        Json::Value doc(Json::objectValue);
        doc["Cmd"] = "URLSubReq";
        // The same text serves as a member name and as a value, since names need escaping as well.
        // No entry equals "Cmd" or "URLList", so nothing is overwritten.
        doc[text] = text;
        Json::Value one(Json::objectValue);
        one["URL"] = text;
        doc["URLList"].append(one);
        EXPECT_EQ(WriterText(doc), WriteCompactJson(doc)) << text;
        // The length leaves out the final newline: {"a":1} counts as 7, while the writer's text
        // has 8 characters.
        EXPECT_EQ(WriterText(doc).size() - 1, CompactJsonLength(doc)) << text;
    }
}

TEST(JsonTextWriter, ArraysWithHolesAndNestingMatchTheWriter)
{
    Json::Value sparse(Json::arrayValue);
    // Setting index 3 first makes the size 4. Indexes 0 and 2 are never set and must still be
    // written, giving [null,7,null,"d"].
    sparse[3] = "d";
    sparse[1] = 7;
    Json::Value doc(Json::objectValue);
    doc["sparse"] = sparse;
    doc["empty"] = Json::Value(Json::arrayValue);
    doc["nested"].append(Json::Value(Json::objectValue));
    doc["nested"].append(true);
    doc["nested"].append(Json::Value());
    doc["nested"].append(-2.5);
    // Members come out sorted by the bytes of their names, not in the order added: "B" (0x42)
    // precedes "b" (0x62).
    doc["b"] = "first in byte order";
    doc["B"] = "capital before small";
    EXPECT_EQ(WriterText(doc), WriteCompactJson(doc));
    EXPECT_EQ(WriterText(sparse), WriteCompactJson(sparse));
}

TEST(JsonTextWriter, InvalidBytesStayRaw)
{
    Json::Value doc(Json::objectValue);
    doc["URL"] = std::string("a\xff\"b");
    // Compared with a literal because the match with FastWriter holds only for well-formed UTF-8.
    // The quote after the bad byte must still be escaped.
    EXPECT_EQ("{\"URL\":\"a\xff\\\"b\"}\n", WriteCompactJson(doc));
}

// For strict readers each byte outside well-formed UTF-8 becomes the escape of
// its Latin-1 character; the text is well-formed UTF-8 and reads back as that
// character, while well-formed sequences stay as the writer writes them.
TEST(JsonTextWriter, Utf8TextEscapesInvalidBytesAsLatin1)
{
    const struct
    {
        const char* name;
        std::string text;
        std::string quoted; // between the quotes
        std::string read;   // what a reader gets back
    } cases[] = {
        {"a Latin-1 host name", "caf\xE9.example", "caf\\u00e9.example", "caf\xC3\xA9.example"},
        {"a lone continuation byte and a quote", "\x80\"", "\\u0080\\\"", "\xC2\x80\""},
        {"a cut sequence before a control byte", "\xE2\x82\n", "\\u00e2\\u0082\\n", "\xC3\xA2\xC2\x82\n"},
        {"an overlong slash", "\xC0\xAF", "\\u00c0\\u00af", "\xC3\x80\xC2\xAF"},
        {"a surrogate", "\xED\xA0\x80", "\\u00ed\\u00a0\\u0080", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"a byte above F4", "\xFF", "\\u00ff", "\xC3\xBF"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Json::Value doc(Json::objectValue);
        doc["ServerHost"] = c.text;
        // Every text here sorts after "ServerHost", which fixes the member order in the expected
        // string.
        doc[c.text] = 1;
        const std::string text = WriteCompactUtf8Json(doc);
        EXPECT_TRUE(IsValidUtf8(text.data(), text.size())) << text;
        const std::string quoted = "\"" + c.quoted + "\"";
        EXPECT_EQ("{\"ServerHost\":" + quoted + "," + quoted + ":1}\n", text);
        Json::Value back;
        Json::Reader reader;
        ASSERT_TRUE(reader.parse(text, back)) << text;
        EXPECT_EQ(c.read, back["ServerHost"].asString());
        // Names change on the way back just as values do, so a lookup needs the decoded form, not
        // the original bytes.
        EXPECT_TRUE(back.isMember(c.read));
    }
    // Well-formed text, escapes and all, is the writer's own.
    Json::Value valid(Json::objectValue);
    valid["ServerHost"] = "caf\xC3\xA9 \"\x01\xF0\x9F\x98\x80";
    valid["ResolvedAddresses"].append("192.0.2.7");
    EXPECT_EQ(WriterText(valid), WriteCompactUtf8Json(valid));
    EXPECT_EQ(WriteCompactJson(valid), WriteCompactUtf8Json(valid));
}

} // namespace
