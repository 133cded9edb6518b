// The compact JSON text matches Json::FastWriter byte for byte wherever the
// writer is right (well-formed UTF-8), whichever path a string takes.
#include "protocol/JsonText.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <string>

namespace
{

std::string WriterText(const Json::Value& value)
{
    Json::FastWriter writer;
    return writer.write(value);
}

TEST(JsonTextWriter, PlainAndEscapedStringsMatchTheWriter)
{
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
        doc[text] = text;
        Json::Value one(Json::objectValue);
        one["URL"] = text;
        doc["URLList"].append(one);
        EXPECT_EQ(WriterText(doc), WriteCompactJson(doc)) << text;
        EXPECT_EQ(WriterText(doc).size() - 1, CompactJsonLength(doc)) << text;
    }
}

TEST(JsonTextWriter, ArraysWithHolesAndNestingMatchTheWriter)
{
    Json::Value sparse(Json::arrayValue);
    sparse[3] = "d";
    sparse[1] = 7;
    Json::Value doc(Json::objectValue);
    doc["sparse"] = sparse;
    doc["empty"] = Json::Value(Json::arrayValue);
    doc["nested"].append(Json::Value(Json::objectValue));
    doc["nested"].append(true);
    doc["nested"].append(Json::Value());
    doc["nested"].append(-2.5);
    doc["b"] = "first in byte order";
    doc["B"] = "capital before small";
    EXPECT_EQ(WriterText(doc), WriteCompactJson(doc));
    EXPECT_EQ(WriterText(sparse), WriteCompactJson(sparse));
}

TEST(JsonTextWriter, InvalidBytesStayRaw)
{
    Json::Value doc(Json::objectValue);
    doc["URL"] = std::string("a\xff\"b");
    EXPECT_EQ("{\"URL\":\"a\xff\\\"b\"}\n", WriteCompactJson(doc));
}

} // namespace
