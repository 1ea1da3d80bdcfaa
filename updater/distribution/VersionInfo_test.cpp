/*
 * Writes small version-info texts into a private game folder, loads them through VersionInfo and
 * checks either the values read or the exact error. The helpers distr, delta and replaced build
 * entry text, and the VersionInfoFile fixture writes it on the host side and loads it back by its
 * Windows path. Tables of good files, bad files and distribution lists feed parameterised tests
 * derived from that fixture, while single tests cover stage lists, a missing file, source joining
 * and type names. Entries are separated by one empty line and the header's count says how many are
 * read, so a stray or absent line end in a test text changes its meaning.
 */
#include "updater/distribution/VersionInfo.h"

#include "common/UpdaterError.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using namespace distributiontest;
using Patcher::DistrType;
using Patcher::VersionInfo;

using distributiontest::sha1A;
using distributiontest::sha1B;

// Builds one entry without the empty line that ends it, so callers add "\n" before the next entry
// or block. The text in extra must consist of whole lines ending in "\n", because it is appended
// as it stands. The sizes carry thousands separators on purpose, so that an ordinary entry also
// exercises their parsing.
std::string distr(const std::string& version, const std::string& extra = std::string(),
                  const std::string& type = "full")
{
    return "version=" + version + "\ntype=" + type + "\nenv=live\nfiles=files/" + version + "\ncontrol-hash=" + sha1A
           + "\ndeleted-control-hash=" + sha1B + "\ncompressed-size=1,234,567\nsize=2,345,678\n" + extra;
}

// Changes the first occurrence only. The text in from must be present: otherwise find gives npos
// and std::string::replace throws std::out_of_range, which shows up as a failing test instead of
// an unchanged input.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    return text.replace(text.find(from), from.size(), to);
}

// Leaves out type, env, size and deleted-control-hash, which a distribution entry from distr has.
// The good cases load this text, so they also show that a delta needs none of those keys.
std::string delta(const std::string& version)
{
    return "version=" + version + "\nfiles=deltas/" + version + "\ncompressed-size=10\ncontrol-hash=" + sha1A + "\n";
}

class VersionInfoFile : public ::testing::Test
{
protected:
    // Replaces the file's former content and loads into the same info_, so a test may call it
    // several times; a load that threw before must not stop a later good one.
    void load(const std::string& text)
    {
        writeHostFile(game_.host("version-info.txt"), text);
        info_.load(path());
    }
    // The Windows form of the file that load writes through its host path. The bad-file test also
    // expects this exact spelling in the error message.
    std::string path() const { return game_.windows() + "\\version-info.txt"; }

    GameFolder game_;
    VersionInfo info_;
};

// Files that load, and what they hold.
struct GoodFileCase
{
    const char* label;
    std::string text;
    // Runs only after a successful load, and reports its findings through the gtest macros, not a
    // return value.
    std::function<void(const VersionInfo&)> check;
};
DISTRIBUTION_TEST_PRINTS_LABEL(GoodFileCase)

class VersionInfoGoodFileTest : public VersionInfoFile, public ::testing::WithParamInterface<GoodFileCase>
{};

TEST_P(VersionInfoGoodFileTest, Loads)
{
    // An assertion and not an expectation, so a load that throws ends the test before check looks
    // at a partly filled object.
    ASSERT_NO_THROW(load(GetParam().text));
    GetParam().check(info_);
}

INSTANTIATE_TEST_SUITE_P(
    Files, VersionInfoGoodFileTest,
    ::testing::Values(
        GoodFileCase{"EmptyBlocks", "distribution {0}\ndelta {0}\n",
                     [](const VersionInfo& loaded) {
                         EXPECT_TRUE(loaded.distributions().empty());
                         EXPECT_TRUE(loaded.deltas().empty());
                         // With no distribution there is nothing to point at: currentDistr gives
                         // null, while currentVersion still answers with an empty text.
                         EXPECT_EQ(nullptr, loaded.currentDistr());
                         EXPECT_EQ("", loaded.currentVersion());
                         EXPECT_EQ("", loaded.patcher().version);
                     }},
        GoodFileCase{"TheExample",
                     "distribution {1}\n" + distr("1.0.5", "compressed-stages=1000,2000\n")
                         + "\ndelta {0}\npatcher {1}\nversion=2.3\n",
                     [](const VersionInfo& loaded) {
                         // Must stop the check on a wrong count, as the next line indexes the
                         // first element.
                         ASSERT_EQ(1u, loaded.distributions().size());
                         const auto& d = *loaded.distributions()[0];
                         EXPECT_EQ("1.0.5", d.version);
                         EXPECT_EQ(DistrType::full, d.type);
                         EXPECT_EQ("live", d.env);
                         EXPECT_EQ("files/1.0.5", d.files);
                         EXPECT_EQ(sha1A, d.controlHash);
                         EXPECT_EQ(sha1B, d.deletedControlHash);
                         // Keys absent from the entry leave defaults: an empty text for
                         // command-hash here, and 0 for size-total below.
                         EXPECT_EQ("", d.commandHash);
                         // The separators are dropped before conversion, so "1,234,567" becomes
                         // 1234567.
                         EXPECT_EQ(1234567, d.compressedSize);
                         EXPECT_EQ(2345678, d.size);
                         EXPECT_EQ(0, d.sizeTotal);
                         EXPECT_EQ((std::vector<std::int64_t>{1000, 2000}), d.compressedStages);
                         EXPECT_EQ("2.3", loaded.patcher().version);
                     }},
        GoodFileCase{
            "CrLfIndentationAndNoFinalLineEnd",
            "  distribution { 1 }  \r\n  version = 1.0 \r\ntype=partial\r\nenv=qa\r\nfiles=f\r\ncontrol-hash=\r\n"
            "deleted-control-hash=\r\ncompressed-size=\r\nsize=1,234\r\nvalue=with=equals\r\nno equals here\r\n\r\n"
            "delta {0}\r\npatcher {1}\r\nrunning-time-sec=42",
            [](const VersionInfo& loaded) {
                // The input mixes spaces around the braces, keys and values with CRLF ends. The
                // unknown key whose value holds a further "=" and the line without any "=" are
                // both tolerated, and an empty compressed-size reads as 0. The last line has no
                // line end, yet its 42 must still arrive.
                ASSERT_EQ(1u, loaded.distributions().size());
                EXPECT_EQ("1.0", loaded.currentVersion());
                EXPECT_EQ(DistrType::partial, loaded.distributions()[0]->type);
                EXPECT_EQ(0, loaded.distributions()[0]->compressedSize);
                EXPECT_EQ(1234, loaded.distributions()[0]->size);
                EXPECT_EQ(42, loaded.patcher().runningTimeSec);
            }},
        GoodFileCase{"CountWithThousandsSeparator", "distribution {0,001}\n" + distr("1.0") + "\ndelta {0}\n",
                     [](const VersionInfo& loaded) { EXPECT_EQ(1u, loaded.distributions().size()); }},
        GoodFileCase{"DeltaHeaderOfCountZeroWhateverItsName", "distribution {0}\nanything {0}\n",
                     [](const VersionInfo& loaded) { EXPECT_TRUE(loaded.deltas().empty()); }},
        GoodFileCase{"DeltasAndOptionalHashes",
                     "distribution {1}\n" + distr("1.1", "command-hash=" + sha1B + "\nadapter-hash=" + sha1A + "\n")
                         + "\ndelta {2}\n" + delta("1.0") + "\n" + delta("0.9") + "\n",
                     [](const VersionInfo& loaded) {
                         // The count of 2 makes the loader read two delta entries, the second
                         // ended by the end of the file. Lookup goes by the delta's own version
                         // field: "1.1" is present only as a distribution, so findDelta gives null
                         // for it.
                         ASSERT_EQ(2u, loaded.deltas().size());
                         EXPECT_EQ("deltas/0.9", loaded.findDelta("0.9")->files);
                         EXPECT_EQ(10, loaded.findDelta("1.0")->compressedSize);
                         EXPECT_EQ(nullptr, loaded.findDelta("1.1"));
                         EXPECT_EQ(sha1B, loaded.currentDistr()->commandHash);
                         EXPECT_EQ(sha1A, loaded.currentDistr()->adapterHash);
                     }},
        GoodFileCase{"WhatFollowsThePatcherEntryIsIgnored",
                     "distribution {0}\ndelta {0}\npatcher {1}\nversion=2.3\n\nrubbish {\nx",
                     [](const VersionInfo& loaded) { EXPECT_EQ("2.3", loaded.patcher().version); }},
        GoodFileCase{"AnotherBlockAfterTheDeltasIsIgnored", "distribution {0}\ndelta {0}\nother {1}\nversion=2.3\n",
                     [](const VersionInfo& loaded) { EXPECT_EQ("", loaded.patcher().version); }}),
    [](const ::testing::TestParamInfo<GoodFileCase>& paramInfo) { return paramInfo.param.label; });

// Files that fail, with the class and the message after the common prefix.
struct BadFileCase
{
    const char* label;
    std::string text;
    bool invalidDistribution; // InvalidDistr rather than InternalError
    // Compared for equality after the common prefix, so a change of wording or punctuation in the
    // loader fails the case.
    std::string message;
};
DISTRIBUTION_TEST_PRINTS_LABEL(BadFileCase)

class VersionInfoBadFileTest : public VersionInfoFile, public ::testing::WithParamInterface<BadFileCase>
{};

TEST_P(VersionInfoBadFileTest, FailsWithTheFileNamedAndTheFault)
{
    // The prefix names the file by its Windows path, so it has to be built at run time from the
    // fixture.
    const std::string expected = "Problem while loading file: " + path() + ", Extended info: " + GetParam().message;
    try
    {
        load(GetParam().text);
        // Reached only if nothing was thrown. FAIL records the failure and returns; it does not
        // throw, so neither handler below sees it.
        FAIL() << "loaded";
    }
    catch (const InvalidDistr& e)
    {
        EXPECT_TRUE(GetParam().invalidDistribution) << e.displayText();
        EXPECT_EQ(expected, e.message());
        // The class fixes the code: 5 here for InvalidDistr, 3 below for InternalError. An
        // exception of an unrelated class passes both handlers and gtest reports it as a failure.
        EXPECT_EQ(5, e.code());
    }
    catch (const InternalError& e)
    {
        EXPECT_FALSE(GetParam().invalidDistribution) << e.displayText();
        EXPECT_EQ(expected, e.message());
        EXPECT_EQ(3, e.code());
    }
}

// Several cases turn on the header's count. With {2} and a single entry, the second entry is
// sought where the delta header stands, finds no version and fails on that key. Two empty lines in
// a row do the same, since the second one ends an entry without lines. A repeated key needs no
// empty line between its two uses, or they would belong to different entries. With version and
// type given, env is the first required key found missing.
INSTANTIATE_TEST_SUITE_P(
    Files, VersionInfoBadFileTest,
    ::testing::Values(
        BadFileCase{"EmptyFile", "", false, "Invalid version info file format. Missing { or }"},
        BadFileCase{"DistributionHeaderAlone", "distribution {0}\n", false,
                    "Invalid version info file format. Missing { or }"},
        BadFileCase{"NoBraces", "distribution 1\n", false, "Invalid version info file format. Missing { or }"},
        BadFileCase{"OtherFirstBlock", "delta {0}\ndistribution {0}\n", false,
                    "distribution missing from the version info file."},
        BadFileCase{"EndsAfterTheLastDistribution", "distribution {1}\n" + distr("1.0"), false,
                    "delta missing from the version-info file."},
        BadFileCase{"DeltaBlockMisnamed", "distribution {0}\ndeltas {1}\n" + delta("1.0"), false,
                    "delta missing from the version-info file."},
        BadFileCase{"TooFewDistributions", "distribution {2}\n" + distr("1.0") + "\ndelta {0}\n", false,
                    "Required field 'version' is not found in version-info.txt file"},
        BadFileCase{"NegativeCount", "distribution {-1}\ndelta {0}\n", false, "Missing distribution block"},
        BadFileCase{"TooFewDeltas", "distribution {0}\ndelta {1}\n", false, "Missing delta block."},
        BadFileCase{"TwoEmptyLinesMakeAnEmptyEntry",
                    "distribution {2}\n" + distr("1.0") + "\n\n" + distr("1.1") + "\ndelta {0}\n", false,
                    "Required field 'version' is not found in version-info.txt file"},
        BadFileCase{"DuplicateKey", "distribution {1}\nversion=1\n" + distr("1.0") + "\ndelta {0}\n", false,
                    "Duplicate keys are found: version"},
        BadFileCase{"FirstMissingKeyInFieldOrder", "distribution {1}\nversion=1\ntype=full\n\ndelta {0}\n", false,
                    "Required field 'env' is not found in version-info.txt file"},
        BadFileCase{"UnknownType", "distribution {1}\n" + distr("1.0", "", "Full") + "\ndelta {0}\n", false,
                    "Unknown distribution type name: Full"},
        BadFileCase{"BadSize", "distribution {1}\n" + distr("1.0", "size-total=12a\n") + "\ndelta {0}\n", false,
                    "Not a valid integer: 12a"},
        BadFileCase{"BadCount", "distribution {x}\n", false, "Not a valid integer: x"},
        BadFileCase{"VersionWithSeparator", "distribution {1}\n" + distr("1/../..") + "\ndelta {0}\n", true,
                    "Invalid version '1/../..'"},
        BadFileCase{"EnvironmentWithSeparator",
                    "distribution {1}\n" + replaced(distr("1.0"), "env=live", "env=..\\x") + "\ndelta {0}\n", true,
                    "Invalid environment '..\\x'"},
        BadFileCase{"HashNotHex", "distribution {1}\n" + distr("1.0", "command-hash=../x\n") + "\ndelta {0}\n", true,
                    "Invalid SHA-1 '../x'"}),
    [](const ::testing::TestParamInfo<BadFileCase>& paramInfo) { return paramInfo.param.label; });

// Faults in compressed-stages leave load as the standard library's exceptions, without the file
// name and prefix that other bad values get.
TEST_F(VersionInfoFile, StageListFaultsAreStandardErrors)
{
    // The two adjacent commas leave an empty piece, which is not a number.
    EXPECT_THROW(load("distribution {1}\n" + distr("1.0", "compressed-stages=1000,,2000\n") + "\ndelta {0}\n"),
                 std::invalid_argument);
    // Twenty nines exceed the largest 64-bit signed value, 9223372036854775807, so the digits are
    // valid but the range is not.
    EXPECT_THROW(
        load("distribution {1}\n" + distr("1.0", "compressed-stages=99999999999999999999\n") + "\ndelta {0}\n"),
        std::out_of_range);
    // Spaces are skipped, ";" separates as well as ",", and a negative stage is kept: " 1, -2;3"
    // gives 1, -2 and 3.
    load("distribution {1}\n" + distr("1.0", "compressed-stages= 1, -2;3\n") + "\ndelta {0}\n");
    EXPECT_EQ((std::vector<std::int64_t>{1, -2, 3}), info_.currentDistr()->compressedStages);
}

TEST_F(VersionInfoFile, AMissingFileIsTheFileLayersError)
{
    // Poco's own exception comes through, so callers can tell an absent file from one with bad
    // content.
    EXPECT_THROW(info_.load(game_.windows() + "\\missing.txt"), Poco::FileNotFoundException);
}

struct CurrentCase
{
    const char* label;
    std::vector<std::pair<std::string, std::string>> entries; // version, type
    std::string current;
    // The expected isEnvironment. In these cases it is true exactly when the last entry has type
    // env.
    bool environment;
};
DISTRIBUTION_TEST_PRINTS_LABEL(CurrentCase)

class VersionInfoCurrentTest : public VersionInfoFile, public ::testing::WithParamInterface<CurrentCase>
{};

TEST_P(VersionInfoCurrentTest, TheCurrentDistributionIsTheLastOneBeforeAnyEnvironment)
{
    // Taking the count from the list keeps header and entries in step; a mismatch would fail in
    // load before the rule under test is reached.
    std::string text = "distribution {" + std::to_string(GetParam().entries.size()) + "}\n";
    for (const auto& entry : GetParam().entries)
        text += distr(entry.first, "", entry.second) + "\n";
    load(text + "delta {0}\n");
    EXPECT_EQ(GetParam().current, info_.currentVersion());
    EXPECT_EQ(GetParam().environment, info_.isEnvironment());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, VersionInfoCurrentTest,
    ::testing::Values(CurrentCase{"OneFull", {{"1.0", "full"}}, "1.0", false},
                      CurrentCase{"TwoFull", {{"1.0", "full"}, {"1.1", "partial"}}, "1.1", false},
                      CurrentCase{"BaseAndEnvironment", {{"1.0", "full"}, {"live-3", "env"}}, "1.0", true},
                      CurrentCase{"EnvironmentAlone", {{"live-3", "env"}}, "live-3", true},
                      CurrentCase{"EnvironmentNotLast", {{"live-3", "env"}, {"1.0", "full"}}, "1.0", false}),
    [](const ::testing::TestParamInfo<CurrentCase>& paramInfo) { return paramInfo.param.label; });

TEST_F(VersionInfoFile, FilesValuesAreJoinedOntoTheSourceUnlessAbsolute)
{
    // Three kinds of files value: relative in 1.0, a URL in 1.1 and a drive path in 1.2. The delta
    // adds a relative one, to show that deltas are resolved too.
    load("distribution {3}\n" + distr("1.0") + "\n"
         + replaced(distr("1.1"), "files=files/1.1", "files=https://cdn.example/x") + "\n"
         + replaced(distr("1.2"), "files=files/1.2", "files=D:\\distr\\1.2") + "\ndelta {1}\n" + delta("0.9"));
    // The folder of the loaded file keeps its trailing separator, so a name can be appended
    // directly.
    EXPECT_EQ(game_.windows() + "\\", info_.folder());
    // Rewrites the entries in place. The source ends in "/", and "files/1.0" is appended to it,
    // while the two absolute values must come out unchanged.
    info_.resolveFiles("http://cdn.example/game/live/");
    EXPECT_EQ("http://cdn.example/game/live/files/1.0", info_.findDistr("1.0")->files);
    EXPECT_EQ("https://cdn.example/x", info_.findDistr("1.1")->files);
    EXPECT_EQ("D:\\distr\\1.2", info_.findDistr("1.2")->files);
    EXPECT_EQ("http://cdn.example/game/live/deltas/0.9", info_.findDelta("0.9")->files);
    EXPECT_EQ(nullptr, info_.findDistr("1.3"));

    // An environment added after loading follows the same rule as one read from the file: the
    // current version stays 1.2, the last entry before it.
    auto extra = std::make_shared<Patcher::Distr>();
    extra->version = "live";
    extra->type = DistrType::env;
    info_.addDistr(extra);
    EXPECT_EQ("1.2", info_.currentVersion());
}

// Case matters: "ENV" is refused although "env" is known. Called directly, the function throws
// Poco's exception, whereas load reports an unknown type as InternalError with the file named.
TEST(DistrTypeTest, NamesCompareExactly)
{
    EXPECT_EQ(DistrType::full, Patcher::distrTypeFromName("full"));
    EXPECT_EQ(DistrType::partial, Patcher::distrTypeFromName("partial"));
    EXPECT_EQ(DistrType::env, Patcher::distrTypeFromName("env"));
    EXPECT_THROW(Patcher::distrTypeFromName("ENV"), Poco::DataFormatException);
}

} // namespace
