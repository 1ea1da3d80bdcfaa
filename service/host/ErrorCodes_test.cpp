#include "service/host/ErrorCodes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ErrorCase
{
    int code;
    std::string extra;
    bool extraIsJson;
    int gameId;
    std::string json;
};

class MakeErrorJsonTest : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(MakeErrorJsonTest, WritesCodeDescriptionAndOnlyTheMembersThatHaveAValue)
{
    const ErrorCase& c = GetParam();
    EXPECT_EQ(c.json, service::makeErrorJson(c.code, c.extra, c.extraIsJson, c.gameId));
}

INSTANTIATE_TEST_SUITE_P(Errors, MakeErrorJsonTest, ::testing::Values(
    ErrorCase{701, "", false, 5, "{\"code\": 701, \"desc\": \"This game does not supported\", \"serviceId\": 5}"},
    ErrorCase{702, "", false, -1, "{\"code\": 702, \"desc\": \"!!! UNKNOWN ERROR DESCRIPTION !!!\"}"},
    ErrorCase{715, "", true, -1, "{\"code\": 715, \"desc\": \"Message is not supported\"}"},
    ErrorCase{707, "say \"x\"", false, -1, "{\"code\": 707, \"desc\": \"Invalid JSON\", \"extra\": \"say \\\"x\\\"\"}"},
    ErrorCase{704, "{\"bytes\": 5}", true, 0,
              "{\"code\": 704, \"desc\": \"Update error\", \"extra\": {\"bytes\": 5}, \"serviceId\": 0}"},
    ErrorCase{731, "", false, -1, "{\"code\": 731, \"desc\": \"Hacking attempt\"}"}));

TEST(ErrorTableTest, AMissingCodeHasNoTextAndTheLookupAddsNothing)
{
    EXPECT_EQ("", service::errorText(702));
    EXPECT_EQ("", service::errorText(702));
    EXPECT_EQ("Generic error", service::errorText(799));
    for (int code : {702, 710, 711, 712, 713, 714, 717, 718, 719, 726, 800})
        EXPECT_EQ("!!! UNKNOWN ERROR DESCRIPTION !!!", service::errorDescription(code)) << code;
}

TEST(MakeNotificationJsonTest, HoldsTitleThenBody)
{
    EXPECT_EQ("{\"title\": \"Zelvo\", \"body\": \"Star \\\"Fleet\\\" installed\"}",
              service::makeNotificationJson("Zelvo", "Star \"Fleet\" installed"));
}

} // namespace
