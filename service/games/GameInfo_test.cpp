/*
 * Checks the status transitions, the status words, the descriptor's parsing and comparison, and
 * the plain-name test, mostly as tables. Each table has a case struct, an empty fixture class and
 * one TEST_P body that runs once per row, so a new case is only a new row. The transition matrix
 * differs: everyPair() generates its rows and kAllowedFrom supplies the answers. The comparison
 * test is a plain TEST whose steps build on each other. Where log lines are counted, the
 * LogCapture must exist before the call under test.
 */
#include "service/games/Game.h"
#include "service/games/GameInfo.h"
#include "service/games/SafeText.h"
#include "service/games/StatusWord.h"

#include "common/testing/LogCapture.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Allowed "from" values for each "to" (0..8), written out as the status machine's table.
const char* const kAllowedFrom[9] = {
    "01234567", // idle: from anything
    "06",       // updating
    "15",       // cancelling
    "2",        // canceled
    "1",        // pausing
    "4",        // paused
    "35",       // resuming
    "0",        // playing
    "",         // no such status
};

// Plain numbers, so that a target which is no status, 8, can be asked for as well.
struct TransitionCase
{
    int from;
    int to;
};

class StatusTransitionTest : public ::testing::TestWithParam<TransitionCase>
{};

// The row of the target is searched for the source: 2 to 3 is allowed because row 3 is "2", and 2
// to 1 is refused because row 1 is "06". An allowed change must write exactly one information
// line, a refused one none.
TEST_P(StatusTransitionTest, AllowsExactlyTheTableAndLogsOnlyAllowedChanges)
{
    const int from = GetParam().from;
    const int to = GetParam().to;
    // The source becomes a single character, so this lookup works for one-digit statuses only.
    const bool expected = std::string(kAllowedFrom[to]).find(static_cast<char>('0' + from)) != std::string::npos;
    LogCapture log(Poco::Logger::get("game"));
    EXPECT_EQ(expected, Game::checkStatusTransition(from, to)) << from << " -> " << to;
    const auto lines = log.texts(Poco::Message::PRIO_INFORMATION);
    if (expected)
        EXPECT_EQ((std::vector<std::string>{"Game::checkStatusTransition from: " + std::to_string(from)
                                            + " to: " + std::to_string(to)}),
                  lines);
    else
        EXPECT_TRUE(lines.empty());
}

// 8 sources times 9 targets give 72 cases. They include each status to itself, and target 8, whose
// empty row means that every source must be refused.
std::vector<TransitionCase> everyPair()
{
    std::vector<TransitionCase> pairs;
    for (int from = 0; from < 8; ++from)
        for (int to = 0; to < 9; ++to)
            pairs.push_back({from, to});
    return pairs;
}

INSTANTIATE_TEST_SUITE_P(Matrix, StatusTransitionTest, ::testing::ValuesIn(everyPair()),
                         [](const ::testing::TestParamInfo<TransitionCase>& paramInfo) {
                             // googletest wants unique names without spaces or punctuation; the
                             // pair 2, 3 becomes from2to3.
                             return "from" + std::to_string(paramInfo.param.from) + "to"
                                    + std::to_string(paramInfo.param.to);
                         });

// One row: the arguments of service::statusWord in call order, then the word and the paused flag
// it must return.
struct WordCase
{
    // Ends up in the test's name, so it must be unique and made of letters and digits.
    const char* name;
    int live;
    bool hasFolder;
    std::string offered;
    std::string last;
    int persisted;
    std::string word;
    bool paused;
};

class StatusWordTest : public ::testing::TestWithParam<WordCase>
{};

// A live status other than 0 decides by itself: Playing expects "playing" without a folder and
// with 7 persisted. Paused is the one row that expects the paused flag. Updating and the unknown 9
// both expect an empty word.
TEST_P(StatusWordTest, FollowsVersionDistanceThenPersistedStatus)
{
    const WordCase& c = GetParam();
    const service::StatusWord status = service::statusWord(c.live, c.hasFolder, c.offered, c.last, c.persisted);
    EXPECT_EQ(c.word, status.word);
    EXPECT_EQ(c.paused, status.paused);
}

// With live 0, a missing folder wins over equal versions. 1.0.4 against 1.0.5 is one step and a
// plain update; 1.0.3, the newer 1.0.6 and an empty last version ask for the full one, the last
// even with 7 persisted. No offered version means installed, again despite the 7. Equal versions
// leave the word to the persisted status: 0 is installed, 1 to 3 an update, 4 to 6 a full update,
// 7 not installed.
INSTANTIATE_TEST_SUITE_P(
    Words, StatusWordTest,
    ::testing::Values(WordCase{"NoFolder", 0, false, "1.0.5", "1.0.5", 0, "not_installed", false},
                      WordCase{"OneBehind", 0, true, "1.0.5", "1.0.4", 0, "update_required", false},
                      WordCase{"TwoBehind", 0, true, "1.0.5", "1.0.3", 0, "full_update_required", false},
                      WordCase{"Ahead", 0, true, "1.0.5", "1.0.6", 0, "full_update_required", false},
                      WordCase{"NeverFinished", 0, true, "1.0.5", "", 7, "full_update_required", false},
                      WordCase{"NoOfferedVersion", 0, true, "", "", 7, "installed", false},
                      WordCase{"Persisted0", 0, true, "1.0.5", "1.0.5", 0, "installed", false},
                      WordCase{"Persisted1", 0, true, "1.0.5", "1.0.5", 1, "update_required", false},
                      WordCase{"Persisted2", 0, true, "1.0.5", "1.0.5", 2, "update_required", false},
                      WordCase{"Persisted3", 0, true, "1.0.5", "1.0.5", 3, "update_required", false},
                      WordCase{"Persisted4", 0, true, "1.0.5", "1.0.5", 4, "full_update_required", false},
                      WordCase{"Persisted5", 0, true, "1.0.5", "1.0.5", 5, "full_update_required", false},
                      WordCase{"Persisted6", 0, true, "1.0.5", "1.0.5", 6, "full_update_required", false},
                      WordCase{"Persisted7", 0, true, "1.0.5", "1.0.5", 7, "not_installed", false},
                      WordCase{"Updating", 1, true, "1.0.5", "1.0.5", 0, "", false},
                      WordCase{"Cancelling", 2, true, "", "", 0, "cancelling", false},
                      WordCase{"Canceled", 3, true, "", "", 0, "canceled", false},
                      WordCase{"Pausing", 4, true, "", "", 0, "pausing", false},
                      WordCase{"Paused", 5, true, "", "", 0, "paused", true},
                      WordCase{"Resuming", 6, true, "", "", 0, "resuming", false},
                      WordCase{"Playing", 7, false, "", "", 7, "playing", false},
                      WordCase{"Unknown", 9, true, "", "", 0, "", false}),
    [](const ::testing::TestParamInfo<WordCase>& paramInfo) { return std::string(paramInfo.param.name); });

// The text to split, then the three names expected afterwards.
struct DisplayNameCase
{
    std::string text;
    std::string first;
    std::string middle;
    std::string last;
};

class SplitDisplayNameTest : public ::testing::TestWithParam<DisplayNameCase>
{};

TEST_P(SplitDisplayNameTest, SplitsAtTheFirstTwoSemicolons)
{
    data::GameInfo info;
    // Set beforehand to show whether the split writes the middle name; only the row "a;b" expects
    // it to survive.
    info.displayNameMiddle = "kept";
    info.splitDisplayName(GetParam().text);
    EXPECT_EQ(GetParam().first, info.displayNameFirst);
    EXPECT_EQ(GetParam().middle, info.displayNameMiddle);
    EXPECT_EQ(GetParam().last, info.displayNameLast);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SplitDisplayNameTest,
    ::testing::Values(DisplayNameCase{"Bright Shores", "Bright Shores", "Bright Shores", "Bright Shores"},
                      DisplayNameCase{"a;b;c", "a", "b", "c"}, DisplayNameCase{"a;b;c;d", "a", "b", "c;d"},
                      DisplayNameCase{"a;b", "a", "kept", "a;b"}));

struct StageCase
{
    std::string text;
    // Not looked at when throws is true.
    std::vector<std::int64_t> sizes;
    bool throws;
};

class ParseStageSizesTest : public ::testing::TestWithParam<StageCase>
{};

TEST_P(ParseStageSizesTest, ReadsNumbersEachFollowedByOneSeparator)
{
    data::GameInfo info;
    if (GetParam().throws)
    {
        EXPECT_THROW(info.parseStageSizes(GetParam().text), std::invalid_argument);
        return;
    }
    info.parseStageSizes(GetParam().text);
    EXPECT_EQ(GetParam().sizes, info.stage_sizes);
}

// The blank in "100, 200" is read as part of the second number, and the comma ending "100," is
// used up with its number. In "100,,200" the second read starts at a comma and finds no digits.
INSTANTIATE_TEST_SUITE_P(Texts, ParseStageSizesTest,
                         ::testing::Values(StageCase{"100,200,300", {100, 200, 300}, false},
                                           StageCase{"100;200;300", {100, 200, 300}, false},
                                           StageCase{"100, 200", {100, 200}, false}, StageCase{"100,", {100}, false},
                                           StageCase{"", {}, false}, StageCase{"100,,200", {}, true}));

TEST(GameInfoTest, ComparesTheFieldsThatMatterOnly)
{
    data::GameInfo a;
    a.id = 5;
    a.ln_params = "-x";
    data::GameInfo b = a;
    // These three changes touch only fields outside the comparison, so b must still equal a; the
    // change of ln_params after them must show.
    b.splitDisplayName("Other Name");
    b.has_light_client = true;
    b.stage_sizes = {1};
    EXPECT_EQ(a, b);
    b.ln_params = "-y";
    EXPECT_NE(a, b);

    // Copied from a and not from b, so the added default check is the only difference.
    data::GameInfo withCheck = a;
    withCheck.checks.emplace_back();
    EXPECT_NE(a, withCheck);
    data::GameInfo otherInstall = withCheck;
    // install is outside CheckInfo::operator==. The changed value stays for the next step, where
    // the enableForOS text alone makes the two unequal.
    otherInstall.checks.front().install = "auto";
    EXPECT_EQ(withCheck, otherInstall);
    otherInstall.checks.front().enableForOS = boost::regex("6\\..*");
    EXPECT_NE(withCheck, otherInstall);
}

struct FileNameCase
{
    std::string displayName;
    // Empty means that the display name must be refused.
    std::string fileName;
};

class DisplayNameFileTest : public ::testing::TestWithParam<FileNameCase>
{};

TEST_P(DisplayNameFileTest, IsUsedAsAFileNameOnlyWhenItIsAPlainName)
{
    data::GameInfo info;
    info.splitDisplayName(GetParam().displayName);
    // Created after the split, so the count below holds only what fileNameOfDisplayName logs.
    LogCapture log;
    EXPECT_EQ(GetParam().fileName, info.fileNameOfDisplayName());
    // A refusal must leave exactly one error line, an accepted name none.
    EXPECT_EQ(GetParam().fileName.empty() ? 1u : 0u, log.texts(Poco::Message::PRIO_ERROR).size());
}

// The first row is accepted although ";" is no plain character, because only the part before it is
// tested.
INSTANTIATE_TEST_SUITE_P(Names, DisplayNameFileTest,
                         ::testing::Values(FileNameCase{"Bright_Shores-2.0;x;y", "Bright_Shores-2.0"},
                                           FileNameCase{"..\\..\\Startup\\evil", ""}, FileNameCase{"a..b", ""},
                                           FileNameCase{"with space", ""}, FileNameCase{"", ""}));

struct SafeNameCase
{
    std::string text;
    bool safe;
};

class SafeNameTest : public ::testing::TestWithParam<SafeNameCase>
{};

TEST_P(SafeNameTest, AcceptsOnlyPlainNames)
{
    EXPECT_EQ(GetParam().safe, data::isSafeName(GetParam().text)) << GetParam().text;
}

// Single dots are accepted, as in "qa-2.x_y", but not two in a row. Both path separators, the
// colon and a line feed are refused, and so is a UTF-8 letter, whose two bytes lie outside ASCII.
INSTANTIATE_TEST_SUITE_P(Names, SafeNameTest,
                         ::testing::Values(SafeNameCase{"live", true}, SafeNameCase{"qa-2.x_y", true},
                                           SafeNameCase{"", false}, SafeNameCase{"..", false},
                                           SafeNameCase{"a/b", false}, SafeNameCase{"a\\b", false},
                                           SafeNameCase{"C:x", false}, SafeNameCase{"a\nb", false},
                                           SafeNameCase{"\xC3\xA9", false}));

} // namespace
