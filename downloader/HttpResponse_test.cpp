/*
 * Checks the text-level helpers of the downloader without a network: what they read from header
 * values, and how they shorten URLs. Most tests are table-driven: a struct pairs an input with its
 * expected result, a parameterized test makes the comparison, and the instantiation below it lists
 * the cases. Refused input is part of the tables and is expected to throw ProtocolException. The
 * header map for the length cases is filled by hand, so the test itself has to follow the rules
 * that ResponseHead states for repeated headers.
 */
#include "downloader/HttpResponse.h"
#include "downloader/UrlText.h"
#include "downloader/VAVException.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct LengthCase
{
    const char* name;
    // A list of pairs rather than a map, so that a case can name the same header twice.
    std::vector<std::pair<std::string, std::string>> headers;
    std::int64_t length; // -2: refused
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in a
// failure message.
void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << c.name;
}

class ContentLengthTest : public ::testing::TestWithParam<LengthCase>
{};

TEST_P(ContentLengthTest, ReadsOrRefusesTheStatedLength)
{
    vav::ResponseHead head;
    for (const auto& header : GetParam().headers)
    {
        // emplace keeps the first value: "5" then "6" leaves "5" stored and sets the flag, while
        // "5" twice leaves the flag alone.
        const auto inserted = head.headers.emplace(header.first, header.second);
        if (!inserted.second && inserted.first->second != header.second)
            head.conflictingLength = true;
    }
    if (GetParam().length == -2)
        EXPECT_THROW(vav::contentLength(head), vav::ProtocolException);
    else
        EXPECT_EQ(GetParam().length, vav::contentLength(head));
}

// 5368709120 is 5 * 2^30 and needs more than 32 bits; the twenty nines exceed the largest int64
// value, 9223372036854775807.
INSTANTIATE_TEST_SUITE_P(
    Forms, ContentLengthTest,
    ::testing::Values(
        LengthCase{"absent is unknown, not empty", {}, -1}, LengthCase{"explicit zero", {{"content-length", "0"}}, 0},
        LengthCase{"plain", {{"content-length", "1048576"}}, 1048576},
        LengthCase{"thousands separators", {{"content-length", "1,024"}}, 1024},
        LengthCase{"beyond 4 GiB", {{"content-length", "5368709120"}}, 5368709120},
        LengthCase{"negative", {{"content-length", "-1"}}, -2}, LengthCase{"letters", {{"content-length", "ten"}}, -2},
        LengthCase{"empty", {{"content-length", ""}}, -2},
        LengthCase{"overflow", {{"content-length", "99999999999999999999"}}, -2},
        LengthCase{"repeated with another value", {{"content-length", "5"}, {"content-length", "6"}}, -2},
        LengthCase{"repeated with the same value", {{"content-length", "5"}, {"content-length", "5"}}, 5}));

struct ContentRangeCase
{
    std::string value;
    bool valid;
    // Compared only when valid is true; refused cases leave it at its defaults.
    vav::ContentRange range;
};

class ContentRangeTest : public ::testing::TestWithParam<ContentRangeCase>
{};

TEST_P(ContentRangeTest, Parses)
{
    if (!GetParam().valid)
    {
        EXPECT_THROW(vav::parseContentRange(GetParam().value), vav::ProtocolException);
        return;
    }
    const vav::ContentRange range = vav::parseContentRange(GetParam().value);
    EXPECT_EQ(GetParam().range.first, range.first);
    EXPECT_EQ(GetParam().range.last, range.last);
    EXPECT_EQ(GetParam().range.total, range.total);
}

// Positions count from 0 and last is inclusive, so 10 bytes end at 9 and "0-10/10" is refused. The
// unit is matched without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentRangeTest,
    ::testing::Values(ContentRangeCase{"bytes 0-99/1000", true, {0, 99, 1000}},
                      ContentRangeCase{"bytes 100-100/*", true, {100, 100, -1}},
                      ContentRangeCase{"Bytes 5-9/10", true, {5, 9, 10}}, ContentRangeCase{"bytes 9-5/10", false, {}},
                      ContentRangeCase{"bytes 0-10/10", false, {}}, ContentRangeCase{"bytes */1000", false, {}},
                      ContentRangeCase{"items 0-1/2", false, {}}, ContentRangeCase{"", false, {}}));

// W/ marks a weak tag, which does not promise identical bytes, so it is passed over even when no
// date is left to use.
TEST(ResumeValidator, PrefersAStrongEntityTagThenLastModified)
{
    EXPECT_EQ("\"a\"", vav::resumeValidator("\"a\"", "M"));
    EXPECT_EQ("M", vav::resumeValidator("W/\"a\"", "M"));
    EXPECT_EQ("M", vav::resumeValidator("", "M"));
    EXPECT_EQ("", vav::resumeValidator("W/\"a\"", ""));
}

struct MaskCase
{
    std::string text;
    std::string masked;
};

class MaskQueryTest : public ::testing::TestWithParam<MaskCase>
{};

TEST_P(MaskQueryTest, HidesEveryQuery)
{
    EXPECT_EQ(GetParam().masked, vav::maskQuery(GetParam().text));
}

// The question mark and the fragment stay visible, and even an empty query is replaced: "/?"
// becomes "/?***".
INSTANTIATE_TEST_SUITE_P(Urls, MaskQueryTest,
                         ::testing::Values(MaskCase{"https://cdn.example.test/game.pak?token=s3cr3t&x=1",
                                                    "https://cdn.example.test/game.pak?***"},
                                           MaskCase{"/game.pak?token=s3cr3t#part", "/game.pak?***#part"},
                                           MaskCase{"http://example.test/plain.bin", "http://example.test/plain.bin"},
                                           MaskCase{"/?", "/?***"}));

struct TargetCase
{
    std::string uri;
    std::string target;
};

class RequestTargetTest : public ::testing::TestWithParam<TargetCase>
{};

TEST_P(RequestTargetTest, IsPathAndQueryOnly)
{
    EXPECT_EQ(GetParam().target, vav::requestTargetOf(Poco::URI(GetParam().uri)));
}

// An empty path becomes "/", the fragment is dropped, and "%20" stays encoded.
INSTANTIATE_TEST_SUITE_P(
    Uris, RequestTargetTest,
    ::testing::Values(TargetCase{"http://example.test", "/"}, TargetCase{"http://example.test/", "/"},
                      TargetCase{"http://example.test?x=1", "/?x=1"},
                      TargetCase{"http://example.test/a/b.bin?x=1&y=%20#frag", "/a/b.bin?x=1&y=%20"},
                      TargetCase{"https://[::1]:8443/v6", "/v6"}));

} // namespace
