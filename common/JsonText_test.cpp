/*
 * Pins the exact text the JSON writer produces, down to blanks and commas, and the behaviour of
 * the quoting, trimming and parsing helpers. Quoted strings are also read back with parseJson(),
 * so writer and reader are checked against one another.
 */
#include "common/JsonText.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(JsonTextTest, MembersFollowEachOtherWithACommaAndABlank)
{
    common::JsonText text;
    EXPECT_EQ("{}", text.str());
    text.addString("name", "x")
        .addInt("code", -7)
        .addInt64("size", 9007199254740993LL)
        .addBool("full", true)
        .addBool("paused", false)
        .addRaw("data", "{}")
        .addArray("ids", "1, 2");
    EXPECT_EQ("{\"name\": \"x\", \"code\": -7, \"size\": 9007199254740993, \"full\": true, \"paused\": false, "
              "\"data\": {}, \"ids\": [1, 2]}",
              text.str());
}

TEST(JsonTextTest, OpenKeyIsTheFirstHalfOfAnAdder)
{
    common::JsonText text;
    // openKey() leaves the object open, so the final append("}") supplies the brace an adder would
    // have written.
    text.addString("name", "status").openKey("data").append("{\"a\": 1}").append("}");
    EXPECT_EQ("{\"name\": \"status\", \"data\": {\"a\": 1}}", text.str());
    // Braces with an explicit std::string choose the text constructor; the default one would start
    // with "{}" and openKey() would succeed.
    common::JsonText empty{std::string()};
    EXPECT_THROW(empty.openKey("x"), std::out_of_range);
}

struct QuoteCase
{
    std::string text;
    std::string quoted;
};

class QuoteJsonStringTest : public ::testing::TestWithParam<QuoteCase>
{};

TEST_P(QuoteJsonStringTest, EscapesAsTheWriterDoesAndKeepsUtf8)
{
    EXPECT_EQ(GetParam().quoted, common::quoteJsonString(GetParam().text));
    // Reading the quoted text back must give the original, which also proves that a bare string is
    // accepted as the root.
    Json::Value parsed;
    ASSERT_TRUE(common::parseJson(GetParam().quoted, parsed));
    EXPECT_EQ(GetParam().text, parsed.asString());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteJsonStringTest,
    ::testing::Values(QuoteCase{"plain", "\"plain\""}, QuoteCase{"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
                      QuoteCase{"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
                      QuoteCase{std::string("\x01\x1f", 2), "\"\\u0001\\u001F\""},
                      QuoteCase{"Zelvo \xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\"Zelvo \xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},
                      QuoteCase{"/", "\"/\""}));

TEST(JsonTextTest, KeysAreWrittenUnchanged)
{
    EXPECT_EQ("{\"a\"b\": 1}", common::JsonText().addInt("a\"b", 1).str());
}

TEST(ToJsonStringTest, IsCompactWithSortedKeysAndNoLineEnd)
{
    // The input has blanks and unsorted keys at both levels, so the expected text shows that
    // nested objects are sorted too.
    Json::Value value;
    ASSERT_TRUE(common::parseJson("{ \"b\" : [1, 2], \"a\" : {\"y\": null, \"x\": \"\xc3\xa9\"} }", value));
    EXPECT_EQ("{\"a\":{\"x\":\"\xc3\xa9\",\"y\":null},\"b\":[1,2]}", common::toJsonString(value));
}

TEST(StripTrailingNewlinesTest, RemovesOnlyLineFeedsAtTheEnd)
{
    std::string text = "a\nb\n\n";
    common::stripTrailingNewlines(text);
    EXPECT_EQ("a\nb", text);
    // A carriage return is not a line feed and stays.
    text = "a\r";
    common::stripTrailingNewlines(text);
    EXPECT_EQ("a\r", text);
}

TEST(ParseJsonTest, AcceptsCommentsAndAnyRootValue)
{
    Json::Value value;
    EXPECT_TRUE(common::parseJson("/* c */ {\"a\": 1} // end", value));
    EXPECT_EQ(1, value["a"].asInt());
    EXPECT_TRUE(common::parseJson("[]", value));
    EXPECT_FALSE(common::parseJson("{\"a\": }", value));
    EXPECT_FALSE(common::parseJson("", value));
}

TEST(ParseJsonTest, NestingDeeperThanTheReadersStackLimitDoesNotParse)
{
    Json::Value value;
    // JsonCpp's default stack limit is 1000: 900 levels stay below it, while 1500 exceed it and
    // make the reader throw, which parseJson() turns into false.
    EXPECT_TRUE(common::parseJson(std::string(900, '[') + std::string(900, ']'), value));
    EXPECT_FALSE(common::parseJson(std::string(1500, '[') + std::string(1500, ']'), value));
    EXPECT_FALSE(common::parseJson("{\"a\": " + std::string(5000, '[') + "}", value));
}
} // namespace
