/*
 * Pins the exact JSON text and the code table that readers of the service's messages depend on.
 * One parameterised suite compares whole error objects, including member order and spacing; a
 * second checks each named constant against a literal number and its text. Two plain tests cover
 * codes without an entry and the notice object. Wording in the table is compared literally, so
 * changing a text there means changing it here too.
 */
#include "service/host/ErrorCodes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One call of makeErrorJson and its expected result. The cases are filled by position, so the
// field order must match the initialisers below.
struct ErrorCase
{
    int code;
    std::string extra;
    bool extraIsJson;
    int gameId;
    std::string json;
};

class MakeErrorJsonTest : public ::testing::TestWithParam<ErrorCase>
{};

TEST_P(MakeErrorJsonTest, WritesCodeDescriptionAndOnlyTheMembersThatHaveAValue)
{
    const ErrorCase& c = GetParam();
    EXPECT_EQ(c.json, service::makeErrorJson(c.code, c.extra, c.extraIsJson, c.gameId));
}

// The cases cover each optional member being present and absent. 702 has no table entry and shows
// the fallback text; 707 passes text with quotes, which must come out escaped; 704 passes an
// object that must stay unquoted, with game id 0, which must still be written. 715 sets
// extraIsJson with an empty extra, and no "extra" may appear.
INSTANTIATE_TEST_SUITE_P(
    Errors, MakeErrorJsonTest,
    ::testing::Values(
        ErrorCase{701, "", false, 5, "{\"code\": 701, \"desc\": \"This game does not supported\", \"serviceId\": 5}"},
        ErrorCase{702, "", false, -1, "{\"code\": 702, \"desc\": \"!!! UNKNOWN ERROR DESCRIPTION !!!\"}"},
        ErrorCase{715, "", true, -1, "{\"code\": 715, \"desc\": \"Message is not supported\"}"},
        ErrorCase{707, "say \"x\"", false, -1,
                  "{\"code\": 707, \"desc\": \"Invalid JSON\", \"extra\": \"say \\\"x\\\"\"}"},
        ErrorCase{704, "{\"bytes\": 5}", true, 0,
                  "{\"code\": 704, \"desc\": \"Update error\", \"extra\": {\"bytes\": 5}, \"serviceId\": 0}"},
        ErrorCase{731, "", false, -1, "{\"code\": 731, \"desc\": \"Hacking attempt\"}"}));

TEST(ErrorTableTest, AMissingCodeHasNoTextAndTheLookupAddsNothing)
{
    EXPECT_EQ("", service::errorText(702));
    EXPECT_EQ("", service::errorText(702));
    EXPECT_EQ("Generic error", service::errorText(799));
    // 702 was looked up twice just above. Had that inserted an empty entry, its description here
    // would be "" and not the fallback. The other numbers are gaps between the named codes, and
    // 800 lies past the last one.
    for (int code : {702, 710, 711, 712, 713, 714, 717, 718, 719, 726, 800})
        EXPECT_EQ("!!! UNKNOWN ERROR DESCRIPTION !!!", service::errorDescription(code)) << code;
}

TEST(MakeNotificationJsonTest, HoldsTitleThenBody)
{
    // Quotes inside the body must be escaped, and title must come before body.
    EXPECT_EQ("{\"title\": \"Zelvo\", \"body\": \"Star \\\"Fleet\\\" installed\"}",
              service::makeNotificationJson("Zelvo", "Star \"Fleet\" installed"));
}

// Pages read the numbers: each name keeps its number and its text in the table.
struct NamedCodeCase
{
    // The value of the named constant, while wire is the number written out by hand; a renumbered
    // constant makes the two differ.
    int code;
    int wire;
    const char* text;
};

class ErrorCodeNumbersTest : public ::testing::TestWithParam<NamedCodeCase>
{};

TEST_P(ErrorCodeNumbersTest, EachNameKeepsItsWireNumberAndText)
{
    EXPECT_EQ(GetParam().wire, GetParam().code);
    // errorText returns a std::string, so this compares characters, not pointers.
    EXPECT_EQ(GetParam().text, service::errorText(GetParam().wire));
}

// The last argument names each case by its number, so a failure shows the code concerned. Test
// names must be unique within the suite, so a number may be listed only once.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorCodeNumbersTest,
    ::testing::Values(
        NamedCodeCase{service::error::UnknownGame, 701, "This game does not supported"},
        NamedCodeCase{service::error::NotEnoughSpace, 703, "There is not enough space on drive"},
        NamedCodeCase{service::error::UpdateFailed, 704, "Update error"},
        NamedCodeCase{service::error::RunFailed, 705, "Run error"},
        NamedCodeCase{service::error::LaunchFailed, 706, "Launch error"},
        NamedCodeCase{service::error::InvalidJson, 707, "Invalid JSON"},
        NamedCodeCase{service::error::GameNotInstalled, 708, "This game does not installed"},
        NamedCodeCase{service::error::InvalidMessage, 709, "Invalid message"},
        NamedCodeCase{service::error::MessageNotSupported, 715, "Message is not supported"},
        NamedCodeCase{service::error::HandlerFailed, 716, "Internal error while handling message"},
        NamedCodeCase{service::error::ServiceNeedsUpdate, 720, "zelvo app need update"},
        NamedCodeCase{service::error::EmptyDirectory, 721, "Empty directory specified"},
        NamedCodeCase{service::error::StatusForbids, 722, "Action can't be applied with current status"},
        NamedCodeCase{service::error::InvalidPath, 723, "Invalid path specified"},
        NamedCodeCase{service::error::DependencyNeeded, 724, "Dependency need to be installed"},
        NamedCodeCase{service::error::ComponentInstallFailed, 725, "Component installation failed"},
        NamedCodeCase{service::error::SecurityCheckFailed, 727, "Security check is failed"},
        NamedCodeCase{service::error::CdnUnreachable, 728, "Failed to connect to CDN"},
        NamedCodeCase{service::error::ConfigurationDownloadFailed, 729, "Failed to download the configuration file"},
        NamedCodeCase{service::error::ConfigurationParseFailed, 730, "Failed to parse the configuration file"},
        NamedCodeCase{service::error::HackingAttempt, 731, "Hacking attempt"},
        NamedCodeCase{service::error::GenericError, 799, "Generic error"}),
    [](const ::testing::TestParamInfo<NamedCodeCase>& paramInfo) { return std::to_string(paramInfo.param.wire); });

} // namespace
