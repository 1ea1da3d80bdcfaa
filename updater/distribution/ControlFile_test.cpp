/*
 * Checks the control line parser and the container that loads whole files of such lines. A table
 * of single lines goes through ControlEntry::parse, where a row names the outcome and the values
 * or message it must give. Larger texts are written into a test game folder, read back by
 * ControlFile::load and compared by path index, spelling and order. Parsed paths are interned in
 * RootStorage, so the fixtures that parse paths hold the engine singletons, and an expected
 * spelling is right only while no earlier line has interned that path in another letter case.
 */
#include "updater/distribution/ControlFile.h"

#include "common/UpdaterError.h"
#include "common/testing/LogCapture.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace distributiontest;
using Patcher::ControlEntry;
using Patcher::ControlFile;
using Patcher::ControlFileKind;

using distributiontest::sha1A;
using distributiontest::sha1B;

// InvalidDistr is raised by the parser's own rules, so those rows also check text and code; the
// two Poco outcomes are checked by exception type alone.
enum class Outcome
{
    entry,
    invalidDistr,
    rangeError,
    syntaxError
};

// Rows are filled by position, so the order of these fields matters. Status, numbers and stage are
// compared only when the outcome is entry; in a refused row they are fillers. The container is not
// compared for status 2.
struct LineCase
{
    const char* label;
    std::string line;
    Outcome outcome;
    int status;
    std::string container;
    std::int64_t offset, size, resultSize;
    int stage;
    std::string message;                     // for InvalidDistr
    // Left out of a row, it stays empty, which is also the expected result when the third field of
    // a deletion is a placeholder and not a SHA-1.
    std::string deletedSha1 = std::string(); // for status 2
};
DISTRIBUTION_TEST_PRINTS_LABEL(LineCase)

class ControlLineTest : public ::testing::TestWithParam<LineCase>
{
protected:
    // Must exist before parse runs, because parsing interns the path.
    EngineSingletons singletons_;
};

TEST_P(ControlLineTest, ParsesOrRefuses)
{
    const LineCase& c = GetParam();
    ControlEntry entry;
    switch (c.outcome)
    {
    case Outcome::entry:
        ASSERT_TRUE(ControlEntry::parse(c.line, entry));
        EXPECT_EQ(c.status, entry.status);
        // The accepted rows share one path, so its two forms are fixed here: the key is lower
        // case, the path keeps the spelling of the line.
        EXPECT_EQ("data\\a.pak", entry.key());
        EXPECT_EQ("Data\\a.pak", entry.path());
        if (c.status != 2)
        {
            EXPECT_EQ(sha1A, entry.sha1);
            EXPECT_EQ(c.container, entry.container);
        }
        else
        {
            EXPECT_EQ(c.deletedSha1, entry.sha1);
        }
        EXPECT_EQ(c.offset, entry.offset);
        EXPECT_EQ(c.size, entry.size);
        // For a stored item this follows the size and not field 8: size 1024 with a field 8 of 0
        // still gives 1024.
        EXPECT_EQ(c.resultSize, entry.resultSize);
        EXPECT_EQ(c.stage, entry.stage);
        // A line says nothing about its files root, so parse leaves this unset and rootPath() must
        // wait until a caller has filled it in.
        EXPECT_EQ(-1, entry.rootIndex);
        break;
    case Outcome::invalidDistr:
        try
        {
            ControlEntry::parse(c.line, entry);
            // FAIL returns from the test, so a line that is wrongly accepted cannot pass by
            // throwing nothing.
            FAIL() << "parsed";
        }
        catch (const InvalidDistr& e)
        {
            EXPECT_EQ(c.message, e.message());
            EXPECT_EQ(5, e.code());
        }
        break;
    case Outcome::rangeError:
        EXPECT_THROW(ControlEntry::parse(c.line, entry), Poco::RangeException);
        break;
    case Outcome::syntaxError:
        EXPECT_THROW(ControlEntry::parse(c.line, entry), Poco::SyntaxException);
        break;
    }
}

// Some rows sit right at a limit. A stage of 1000 equals maxStage and is taken, while 0 and
// 2147483647 are refused. The deletion placeholders miss a SHA-1 narrowly: one has 39 hex digits,
// the other 40 characters ending in "g". A status 1 line with seven fields lacks the result size
// and raises the range error, though seven are enough for status 0. The label becomes part of the
// test name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, ControlLineTest,
    ::testing::Values(
        LineCase{"StoredItem", "0|Data\\a.pak|" + sha1A + "||Data\\a.pak|0|1,024", Outcome::entry, 0, "Data\\a.pak", 0,
                 1024, 1024, 1, ""},
        LineCase{"StoredItemWithStage", "0|Data\\a.pak|" + sha1A + "||Data\\a.pak|0|1024|0|3", Outcome::entry, 0,
                 "Data\\a.pak", 0, 1024, 1024, 3, ""},
        LineCase{"EmptyStageIsOne", "0|Data\\a.pak|" + sha1A + "||Data\\a.pak|0|1024|0|", Outcome::entry, 0,
                 "Data\\a.pak", 0, 1024, 1024, 1, ""},
        LineCase{"HighestStage", "0|Data\\a.pak|" + sha1A + "||p.pak|0|1|0|1000", Outcome::entry, 0, "p.pak", 0, 1, 1,
                 1000, ""},
        LineCase{"CompressedInPack", "1|Data\\a.pak|" + sha1A + "|" + sha1B + "|packs\\1.pak|100|50|2000",
                 Outcome::entry, 1, "packs\\1.pak", 100, 50, 2000, 1, ""},
        LineCase{"BlanksAndTrailingCr", " 1 | Data\\a.pak | " + sha1A + " |  | p.pak | 100 | 50 | 2000 \r",
                 Outcome::entry, 1, "p.pak", 100, 50, 2000, 1, ""},
        LineCase{"Deleted", "2|Data\\a.pak|", Outcome::entry, 2, "", 0, 0, 0, 1, ""},
        LineCase{"DeletedWithMoreFields", "2|Data\\a.pak|x|y", Outcome::entry, 2, "", 0, 0, 0, 1, ""},
        LineCase{"DeletedWithItsSha1", "2|Data\\a.pak| " + sha1B + " |", Outcome::entry, 2, "", 0, 0, 0, 1, "", sha1B},
        LineCase{"DeletedWithAShortHexPlaceholder", "2|Data\\a.pak|" + sha1B.substr(1), Outcome::entry, 2, "", 0, 0, 0,
                 1, ""},
        LineCase{"DeletedWithANonHexPlaceholder", "2|Data\\a.pak|" + sha1B.substr(1) + "g", Outcome::entry, 2, "", 0, 0,
                 0, 1, ""},
        LineCase{"DeletedWithAnUnsafePath", "2|..\\a.pak|" + sha1B, Outcome::invalidDistr, 0, "", 0, 0, 0, 0,
                 "Unsafe path '..\\a.pak'"},
        LineCase{"StatusThree", "3|Data\\a.pak|" + sha1A + "||a|0|1", Outcome::invalidDistr, 0, "", 0, 0, 0, 0,
                 "Invalid status value: 3"},
        LineCase{"NegativeStatus", "-1|Data\\a.pak|", Outcome::invalidDistr, 0, "", 0, 0, 0, 0,
                 "Invalid status value: -1"},
        LineCase{"StageZero", "0|Data\\a.pak|" + sha1A + "||a|0|1|0|0", Outcome::invalidDistr, 0, "", 0, 0, 0, 0,
                 "Invalid stage value: 0"},
        LineCase{"NegativeStage", "0|Data\\a.pak|" + sha1A + "||a|0|1|0|-2", Outcome::invalidDistr, 0, "", 0, 0, 0, 0,
                 "Invalid stage value: -2"},
        LineCase{"StageBeyondTheBound", "0|Data\\a.pak|" + sha1A + "||a|0|1|0|2147483647", Outcome::invalidDistr, 0, "",
                 0, 0, 0, 0, "Invalid stage value: 2147483647"},
        LineCase{"StoredItemWithSevenFields", "0|Data\\a.pak|" + sha1A + "||a|0", Outcome::rangeError, 0, "", 0, 0, 0,
                 0, ""},
        LineCase{"CompressedItemWithSevenFields", "1|Data\\a.pak|" + sha1A + "||a|0|1", Outcome::rangeError, 0, "", 0,
                 0, 0, 0, ""},
        LineCase{"DeletedWithTwoFields", "2|Data\\a.pak", Outcome::rangeError, 0, "", 0, 0, 0, 0, ""},
        LineCase{"BadSize", "0|Data\\a.pak|" + sha1A + "||a|0|1x", Outcome::syntaxError, 0, "", 0, 0, 0, 0, ""},
        LineCase{"EmptyStatus", "|Data\\a.pak|", Outcome::syntaxError, 0, "", 0, 0, 0, 0, ""}),
    [](const ::testing::TestParamInfo<LineCase>& paramInfo) { return paramInfo.param.label; });

TEST(ControlLineEmptyTest, AnEmptyLineYieldsNoEntry)
{
    // No engine singletons are needed here, since an empty line has no path to intern.
    ControlEntry entry;
    EXPECT_FALSE(ControlEntry::parse("", entry));
    // This is a blank line of a CRLF file once the LF is taken off: trimming leaves nothing.
    EXPECT_FALSE(ControlEntry::parse(" \r", entry));
    // The default index shows that the entry was not filled.
    EXPECT_EQ(-1, entry.pathIndex);
}

class ControlFileTest : public ::testing::Test
{
protected:
    ControlFile load(const std::string& text)
    {
        // Written under its host path but loaded under its Windows path, so the path translation
        // of the file layer takes part in these tests.
        writeHostFile(game_.host(".qiv.meta.dir/control.txt"), text);
        ControlFile file;
        file.load(game_.windows() + "\\.qiv.meta.dir\\control.txt");
        return file;
    }

    std::vector<std::string> paths(const ControlFile& file)
    {
        std::vector<std::string> result;
        // The map runs in ascending path index, so the result shows the order of interning and not
        // that of the alphabet.
        for (const auto& entry : file.entries())
            result.push_back(entry.second->path());
        return result;
    }

    // Declared first, so the folder is there before the singletons are made and goes away after
    // them.
    GameFolder game_;
    EngineSingletons singletons_;
};

TEST_F(ControlFileTest, ReadsEveryLineIncludingALastOneWithoutLineEnd)
{
    // The second line holds only a CR and must be skipped without ending the load. The two
    // deletions go to their own list in file order, and the last one has no LF, so it is lost if
    // the reader waits for a line end.
    const ControlFile file =
        load("0|b.pak|" + sha1A + "||b.pak|0|1\r\n\r\n2|old.pak|\n0|a.pak|" + sha1B + "||a.pak|0|2\n2|older.pak|");
    EXPECT_EQ((std::vector<std::string>{"b.pak", "a.pak"}), paths(file)) << "in order of first interning";
    ASSERT_EQ(2u, file.deleted().size());
    EXPECT_EQ("old.pak", file.deleted()[0]->path());
    EXPECT_EQ("older.pak", file.deleted()[1]->path());
    EXPECT_EQ(game_.windows() + "\\.qiv.meta.dir\\", file.folder());
}

TEST_F(ControlFileTest, OfPathsThatDifferOnlyInCaseTheFirstLineWins)
{
    // Both spellings intern to one path index. The second line is dropped whole, so SHA-1 and
    // spelling both come from the first.
    const ControlFile file = load("0|Data\\A.pak|" + sha1A + "||1.pak|0|1\n0|data\\a.PAK|" + sha1B + "||2.pak|0|2\n");
    ASSERT_EQ(1u, file.entries().size());
    const auto& entry = *file.entries().begin()->second;
    EXPECT_EQ(sha1A, entry.sha1);
    EXPECT_EQ("Data\\A.pak", entry.path());
    EXPECT_EQ("data\\a.pak", entry.key());
}

TEST_F(ControlFileTest, AFaultKeepsTheLinesBeforeItAndReachesTheCaller)
{
    ControlFile file;
    // The middle line has stage 0 in its ninth field and is refused. Loading ends there, so a.pak
    // stays, and c.pak is not reached although its line is valid.
    writeHostFile(game_.host("bad.txt"), "0|a.pak|" + sha1A + "||a.pak|0|1\n0|b.pak|" + sha1A
                                             + "||b.pak|0|1|0|0\n0|c.pak|" + sha1A + "||c.pak|0|1\n");
    EXPECT_THROW(file.load(game_.windows() + "\\bad.txt"), InvalidDistr);
    EXPECT_EQ(1u, file.entries().size());
    EXPECT_THROW(file.load(game_.windows() + "\\missing.txt"), Poco::FileNotFoundException);
}

TEST_F(ControlFileTest, AddWithoutReplaceKeepsTheFirstAndWarns)
{
    auto first = std::make_shared<ControlEntry>();
    ControlEntry::parse("0|Data\\a.pak|" + sha1A + "||a|0|1", *first);
    auto second = std::make_shared<ControlEntry>();
    // The same item in capitals, so both entries get the same pathIndex and compete for one slot.
    ControlEntry::parse("0|DATA\\A.PAK|" + sha1B + "||a|0|1", *second);

    ControlFile file;
    LogCapture capture;
    file.add(first, false);
    file.add(second, false);
    EXPECT_EQ(first, file[first->pathIndex]);
    // One warning for two calls: the first add found the slot free. The text shows Data\a.pak
    // although the refused entry was spelled DATA\A.PAK, because path() returns the spelling
    // interned first.
    EXPECT_EQ(std::vector<std::string>{"File 'Data\\a.pak' already exists in ControlFile object"},
              capture.texts(Poco::Message::PRIO_WARNING));
    file.add(second, true);
    EXPECT_EQ(second, file[first->pathIndex]);
    // Reading an absent index through operator[] yields an empty pointer and also inserts it, so
    // code that walks entries() afterwards meets a null entry.
    EXPECT_EQ(nullptr, file[first->pathIndex + 1]);
}

TEST_F(ControlFileTest, EntriesOrderByKeyThenSha1)
{
    // Returns shared pointers, so the comparisons below use the pointer overload of
    // ControlEntryLess.
    auto make = [](const std::string& path, const std::string& sha1) {
        auto entry = std::make_shared<ControlEntry>();
        ControlEntry::parse("0|" + path + "|" + sha1 + "||a|0|1", *entry);
        return entry;
    };
    Patcher::ControlEntryLess less;
    // The key decides first: b.pak precedes c.pak although its SHA-1 is the greater one.
    EXPECT_TRUE(less(make("B.pak", sha1B), make("c.pak", sha1A)));
    // The keys are equal after lower-casing, so the SHA-1 decides. Comparing the raw spellings
    // would give false here, as "A" sorts before "a" byte-wise.
    EXPECT_TRUE(less(make("a.pak", sha1A), make("A.PAK", sha1B)));
    EXPECT_FALSE(less(make("a.pak", sha1B), make("A.pak", sha1A)));
}

struct NameCase
{
    ControlFileKind kind;
    const char* source;
    const char* local;
};

class ControlFileNameTest : public ::testing::TestWithParam<NameCase>
{};

TEST_P(ControlFileNameTest, EachKindHasItsSourceAndLocalName)
{
    // Both versions are passed for every kind, but only the delta name uses the second: 1.0.4 and
    // 1.0.5 become "1.0.4_1.0.5". The deleted list uses neither.
    EXPECT_EQ(GetParam().source, Patcher::controlFileSourceName(GetParam().kind));
    EXPECT_EQ(GetParam().local, Patcher::controlFileLocalName(GetParam().kind, "1.0.4", "1.0.5"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ControlFileNameTest,
    ::testing::Values(NameCase{ControlFileKind::files, "control.txt", ".qiv.files.1.0.4.control.txt"},
                      NameCase{ControlFileKind::delta, "control.txt", ".qiv.delta.1.0.4_1.0.5.control.txt"},
                      NameCase{ControlFileKind::deleted, "delete.txt", ".qiv.deleted.control.txt"},
                      NameCase{ControlFileKind::commands, "cmds.bat", ".qiv.cmd.1.0.4.control.txt"}));

TEST(ControlFileNameUnknownTest, AnUnknownKindIsAnInvalidDistribution)
{
    // The enum's underlying type is int, so casting 4, one past the last kind, is well defined and
    // reaches the check for unknown kinds.
    EXPECT_THROW(Patcher::controlFileSourceName(static_cast<ControlFileKind>(4)), InvalidDistr);
    EXPECT_THROW(Patcher::controlFileLocalName(static_cast<ControlFileKind>(4), "1"), InvalidDistr);
}

} // namespace
