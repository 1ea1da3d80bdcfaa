/*
 * Checks the XML game reader by feeding it documents built as text and looking at the header, the
 * games and the log lines that come out. document() wraps game elements in a root with a default
 * header, and padding() and documentOfSize() stretch that to a size in bytes. The XmlReaderTest
 * fixture parses into one reader and captures its log; the parameterized suites derive from it and
 * run one body over a table of cases. The last tests drive the factory that picks a reader from
 * configuration.
 */
#include "service/games/GameInfoReaders.h"
#include "service/games/XmlGameInfoReader.h"

#include "common/testing/LogCapture.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// {%VERSION%} stands twice in the installer URL, so that replacing just the first occurrence would
// show.
const std::string kHeader = "<versions service_version_min=\"1.0\" service_version_max=\"2.0\" "
                            "service_version_available=\"1.5\"/>"
                            "<installer url=\"http://x/{%VERSION%}/{%LANG%}/{%VERSION%}\"/><icons url=\"http://i/\"/>";

// Another header replaces all three default elements, icons included; elements for a second
// "versions" go in with the games instead.
std::string document(const std::string& games, const std::string& header = kHeader)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config>" + header + games + "</config>";
}

// Elements of about 1 KiB each that together are `size` bytes (at least 16).
std::string padding(std::size_t size)
{
    // The fixed cost of one element, 9 bytes: 1015 letters then make an element of 1024 bytes.
    const std::string empty = "<p t=\"\"/>";
    std::string text;
    // Stops with at most 2048 bytes to go, which the last element fills exactly. For 5000 bytes:
    // three elements of 1024 leave 1928, so the last one holds 1919 letters.
    while (size - text.size() > 2048)
        text += "<p t=\"" + std::string(1024 - empty.size(), 'x') + "\"/>";
    return text + "<p t=\"" + std::string(size - text.size() - empty.size(), 'x') + "\"/>";
}

// A document of one game, made exactly `size` bytes long.
std::string documentOfSize(std::size_t size)
{
    const std::string games = "<game id=\"7\" name=\"seven\"/>";
    // The document without padding is measured first, and padding gets the rest. size must be
    // larger than that document by what padding() needs, since the subtraction is unsigned.
    return document(games + padding(size - document(games).size()));
}

// The test framework makes a new fixture object for each test, so each one starts with an empty
// reader.
class XmlReaderTest : public ::testing::Test
{
protected:
    data::XmlGameInfoReader reader;
    LogCapture log{Poco::Logger::get("data.GameInfoReader.Xml")};
    platform::test::TestRoot root;

    void parse(const std::string& text)
    {
        std::istringstream stream(text);
        reader.parse(stream);
    }
    // Moves the reader on, so a second call in a test would ask for a second game. It does not
    // look whether another game follows.
    const data::GameInfo& only()
    {
        EXPECT_TRUE(reader.next());
        return reader.current();
    }
};

TEST_F(XmlReaderTest, ReadsTheHeaderAndSubstitutesVersionAndLanguage)
{
    parse(document(""));
    EXPECT_EQ("1.0", reader.header().serviceVersionMin);
    EXPECT_EQ("2.0", reader.header().serviceVersionMax);
    // No language was set in this test root, so "en" is the fallback; the version put in is the
    // available one, not the minimum or maximum.
    EXPECT_EQ("http://x/1.5/en/1.5", reader.header().installerUrl);
    EXPECT_EQ("http://i/", reader.header().iconsUrl);
    EXPECT_FALSE(reader.next());
    EXPECT_THROW(reader.current(), std::out_of_range);
}

TEST_F(XmlReaderTest, TakesTheLanguageFromTheProductKey)
{
    // The fixture has already built the reader by now, so the test also shows that the language is
    // looked up after construction.
    platform::RegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel Systems\\zelvo").setString("LanguageStr", "de");
    parse(document(""));
    EXPECT_EQ("http://x/1.5/de/1.5", reader.header().installerUrl);
}

struct RefusedCase
{
    // Becomes the suffix of the test's name, so it must be unique in the suite and hold just
    // letters, digits and underscores.
    const char* name;
    std::string text;
};

class RefusedDocumentTest : public XmlReaderTest, public ::testing::WithParamInterface<RefusedCase>
{};

// In the cases with a bad game the header itself is good, so an empty serviceVersionMin shows that
// nothing of a refused document is kept.
TEST_P(RefusedDocumentTest, LoadResetsTheReaderAndAnswersFalse)
{
    std::istringstream stream(GetParam().text);
    EXPECT_FALSE(reader.load(stream));
    EXPECT_EQ("", reader.header().serviceVersionMin);
    EXPECT_FALSE(reader.next());
}

// TwoVersions adds a second element to the one in the default header. 99999999999 is beyond a
// 32-bit int, whose largest value is 2147483647. The double comma leaves an item without digits
// between 100 and 200.
INSTANTIATE_TEST_SUITE_P(
    Documents, RefusedDocumentTest,
    ::testing::Values(RefusedCase{"TwoVersions", document("<versions/>")},
                      RefusedCase{"NoInstaller", document("", "<versions/>")},
                      RefusedCase{"NotXml", "<config><versions></config"},
                      RefusedCase{"IdWithoutDigits", document("<game id=\"abc\"/>")},
                      RefusedCase{"IdOutOfRange", document("<game id=\"99999999999\"/>")},
                      RefusedCase{"DoubleCommaInStages", document("<game id=\"1\" stage_sizes=\"100,,200\"/>")},
                      RefusedCase{"PastTheBound", documentOfSize(data::XmlGameInfoReader::kMostBytes + 1)}),
    [](const ::testing::TestParamInfo<RefusedCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(XmlReaderTest, ADocumentOfTheBoundParsesAndOneByteMoreIsRefusedAsTooLarge)
{
    parse(documentOfSize(data::XmlGameInfoReader::kMostBytes));
    EXPECT_EQ(7, only().id);
    // parse() rather than load(), which would turn the exception into false and hide its type.
    EXPECT_THROW(parse(documentOfSize(data::XmlGameInfoReader::kMostBytes + 1)), data::DocumentTooLarge);
}

// The stop check ends the reading wherever it is (as the document comes, or as its games are
// taken); a load does not take that for a bad document.
TEST_F(XmlReaderTest, AStopEndsTheReadingAndALoadPassesItOn)
{
    std::string games;
    for (int id = 1; id <= 200; ++id)
        games += "<game id=\"" + std::to_string(id) + "\"/>";
    // The games come before 1 MiB of padding, so there is plenty to read and plenty of games to
    // take, and a stop can fall in either part.
    const std::string text = document(games + padding(1024 * 1024));
    for (const int checksBeforeStop : {0, 3, 40})
    {
        SCOPED_TRACE(checksBeforeStop);
        int checks = 0;
        // Lets checksBeforeStop questions pass and answers true from the next one on: with 3, the
        // counts 0, 1 and 2 give false and the fourth question ends the reading. With 0 the first
        // question does.
        reader.setStopCheck([&checks, checksBeforeStop] { return checks++ >= checksBeforeStop; });
        std::istringstream stream(text);
        EXPECT_THROW(reader.load(stream), data::ReadCut);
        // Games taken before the cut must not be handed out as if they were the whole list.
        EXPECT_FALSE(reader.next());
    }
}

// Written with try and catch because the text matters here, not just the type.
TEST_F(XmlReaderTest, TwoVersionsElementsAreRefusedWithTheirText)
{
    std::istringstream stream(document("<versions/>"));
    try
    {
        reader.parse(stream);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Failed to read versions from games config!", e.what());
    }
}

struct IntegerCase
{
    // Put into the game tag as it stands, so a case can leave an attribute out altogether.
    std::string attributes;
    int id;
    int lnType;
    std::int64_t size;
};

class IntegerAttributeTest : public XmlReaderTest, public ::testing::WithParamInterface<IntegerCase>
{};

TEST_P(IntegerAttributeTest, ReadsLikeStoiWithDefaults)
{
    parse(document("<game " + GetParam().attributes + "/>"));
    const data::GameInfo& game = only();
    EXPECT_EQ(GetParam().id, game.id);
    EXPECT_EQ(GetParam().lnType, game.ln_type);
    EXPECT_EQ(GetParam().size, game.size);
}

// A missing or empty id reads as 0, while "abc" refuses the document (see RefusedCase). A given
// ln_type of 0 is kept and not replaced by the default 3. Leading blanks are skipped, reading ends
// at the first character that is no digit ("12abc" gives 12), and size holds values past 32 bits.
INSTANTIATE_TEST_SUITE_P(Attributes, IntegerAttributeTest,
                         ::testing::Values(IntegerCase{"", 0, 3, 0}, IntegerCase{"id=\"\" ln_type=\"0\"", 0, 0, 0},
                                           IntegerCase{"id=\" 7\"", 7, 3, 0},
                                           IntegerCase{"id=\"12abc\" size=\"5000000000\"", 12, 3, 5000000000}));

struct FlagCase
{
    std::string value;
    bool expected;
};

class FlagAttributeTest : public XmlReaderTest, public ::testing::WithParamInterface<FlagCase>
{};

TEST_P(FlagAttributeTest, IsTrueOnlyForExactlyOne)
{
    parse(document("<game id=\"1\" new_updater=\"" + GetParam().value + "\"/>"));
    EXPECT_EQ(GetParam().expected, only().new_updater);
}

// The value is compared as text: "01" and " 1" would both be 1 as integer attributes, yet they are
// false here.
INSTANTIATE_TEST_SUITE_P(Values, FlagAttributeTest,
                         ::testing::Values(FlagCase{"1", true}, FlagCase{"true", false}, FlagCase{"yes", false},
                                           FlagCase{"01", false}, FlagCase{" 1", false}, FlagCase{"", false}));

TEST_F(XmlReaderTest, ReadsEveryGameInDocumentOrderWithItsTextsAndChildren)
{
    // The wrappers test the depth at which children are found: the first game and its check lie
    // one level deeper than usual, and beta's uninstall sits inside another element. Both games
    // have id 3, and neither replaces the other.
    parse(document("<group><game id=\"3\" name=\"alpha\" display_name=\"Alpha;Mid;Last\" key=\"alpha\" "
                   "type=\"mmo\" version=\"1.0.1\" stage_sizes=\"100,200\" has_light_client=\"1\" "
                   "ex_name=\"%PROG_FILES_X86%\\a.exe\">"
                   "<wrap><check name=\"dx\" path=\"%PROG_FILES_X86%\\x;%PROG_FILES_X86%\" value=\"1.*\"/></wrap>"
                   "<uninstall exe=\"u.exe\" args=\"/S\"/>"
                   "<launcherFilter><request url=\"http://r\" method=\"POST\"><param value=\"v\"/>"
                   "<param name=\"n\" value=\"w\"/></request><response type=\"regexp\" text=\"t\" matchIndex=\"2\"/>"
                   "</launcherFilter><launcherFilter><request url=\"http://second\"/><response/></launcherFilter>"
                   "</game></group><game id=\"3\" name=\"beta\"><x><uninstall exe=\"deep.exe\"/></x></game>"));
    ASSERT_TRUE(reader.next());
    // A copy, so that it stays valid for the checks while the reader moves on.
    const data::GameInfo first = reader.current();
    EXPECT_EQ("alpha", first.name);
    EXPECT_EQ("Alpha", first.displayNameFirst);
    EXPECT_EQ("Mid", first.displayNameMiddle);
    EXPECT_EQ("Last", first.displayNameLast);
    EXPECT_EQ("alpha_mmo", first.key_type);
    EXPECT_EQ((std::vector<std::int64_t>{100, 200}), first.stage_sizes);
    // Just the absence of the placeholder is checked, because the folder put in its place depends
    // on the platform layer. The check's path below holds it twice.
    EXPECT_EQ(std::string::npos, first.ex_name.find("%PROG_FILES_X86%"));
    ASSERT_EQ(1u, first.checks.size());
    EXPECT_EQ(std::string::npos, first.checks[0].path.find("%PROG_FILES_X86%"));
    EXPECT_EQ("", first.checks[0].compare_type);
    EXPECT_EQ("", first.checks[0].source);
    EXPECT_EQ("", first.checks[0].install);
    EXPECT_TRUE(first.checks[0].enableForOS.empty());
    EXPECT_EQ("u.exe", first.uninstallExe);
    // Of two launcherFilter elements the first one counts.
    EXPECT_EQ("http://r", first.launcherFilter.url);
    ASSERT_EQ(2u, first.launcherFilter.params.size());
    // A param without a name is kept, in its place, with an empty name.
    EXPECT_EQ("", first.launcherFilter.params[0].name);
    EXPECT_EQ("n", first.launcherFilter.params[1].name);
    EXPECT_EQ(2, first.launcherFilter.matchIndex);
    ASSERT_TRUE(reader.next());
    EXPECT_EQ("beta", reader.current().name);
    // An uninstall that is not a direct child of its game is passed over, unlike the wrapped check
    // above.
    EXPECT_EQ("", reader.current().uninstallExe);
    EXPECT_FALSE(reader.next());
}

TEST_F(XmlReaderTest, ABadCheckRegexLeavesOutThatCheckOnly)
{
    // "[" and "(" are unfinished regular expressions, one in value and one in enableForOS, so b
    // and c are dropped and a and d keep their order.
    parse(document("<game id=\"1\" name=\"g\"><check name=\"a\" value=\"x\"/><check name=\"b\" value=\"[\"/>"
                   "<check name=\"c\" enableForOS=\"(\"/><check name=\"d\" value=\"y\"/></game>"));
    const data::GameInfo& game = only();
    ASSERT_EQ(2u, game.checks.size());
    EXPECT_EQ("a", game.checks[0].name);
    EXPECT_EQ("d", game.checks[1].name);
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(2u, errors.size());
    // Compared up to the quote only: what follows is the reason, which is not fixed here.
    EXPECT_EQ(0u, errors[0].find("Failed to read game info (g) from config XML: '"));
}

struct FilterCase
{
    const char* name;
    std::string filter;
};

class IncompleteLauncherFilterTest : public XmlReaderTest, public ::testing::WithParamInterface<FilterCase>
{};

TEST_P(IncompleteLauncherFilterTest, IsLoggedAndTheGameStays)
{
    parse(document("<game id=\"1\" name=\"g\"><launcherFilter>" + GetParam().filter + "</launcherFilter></game>"));
    const data::GameInfo& game = only();
    // Empty even in the case whose request has a URL: nothing is stored unless both elements are
    // there.
    EXPECT_EQ("", game.launcherFilter.url);
    EXPECT_EQ(-1, game.launcherFilter.matchIndex);
    EXPECT_EQ((std::vector<std::string>{
                  "Failed to read game info (g) from config XML: 'expecting request and response in launcherFilter'."}),
              log.texts(Poco::Message::PRIO_ERROR));
}

INSTANTIATE_TEST_SUITE_P(Filters, IncompleteLauncherFilterTest,
                         ::testing::Values(FilterCase{"NoResponse", "<request url=\"http://r\"/>"},
                                           FilterCase{"NoRequest", "<response type=\"regexp\"/>"}),
                         [](const ::testing::TestParamInfo<FilterCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// The URL and the text are stored before the number is read, so a bad matchIndex leaves them and
// its own default of -1. A bad integer on the game element itself would refuse the whole document.
TEST_F(XmlReaderTest, AMatchIndexWithoutDigitsKeepsWhatWasReadBefore)
{
    parse(document("<game id=\"1\" name=\"g\"><launcherFilter><request url=\"http://r\"/>"
                   "<response type=\"regexp\" text=\"t\" matchIndex=\"x\"/></launcherFilter></game>"));
    const data::GameInfo& game = only();
    EXPECT_EQ("http://r", game.launcherFilter.url);
    EXPECT_EQ("t", game.launcherFilter.text);
    EXPECT_EQ(-1, game.launcherFilter.matchIndex);
    EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
}

struct UnsafeCase
{
    std::string attribute;
    std::string value;
};

class UnsafeNameTest : public XmlReaderTest, public ::testing::WithParamInterface<UnsafeCase>
{};

TEST_P(UnsafeNameTest, AGameWhoseNamesWouldLeaveTheirFolderIsLeftOut)
{
    // The second game uses the dot, the dash and the underscore, so it also shows that these are
    // accepted.
    parse(document("<game id=\"1\" name=\"bad\" " + GetParam().attribute + "=\"" + GetParam().value
                   + "\"/><game id=\"2\" name=\"good\" key=\"ok.key-1\" type=\"mmo_x\" install_key=\"Good\"/>"));
    ASSERT_TRUE(reader.next());
    EXPECT_EQ("good", reader.current().name);
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
}

// "a..b" consists of allowed characters and is refused for its two dots in a row.
INSTANTIATE_TEST_SUITE_P(Names, UnsafeNameTest,
                         ::testing::Values(UnsafeCase{"key", "..\\..\\evil"}, UnsafeCase{"key", "a..b"},
                                           UnsafeCase{"type", "a/b"}, UnsafeCase{"install_key", "C:\\x"},
                                           UnsafeCase{"install_key", "with space"}));

TEST_F(XmlReaderTest, ParseAppendsAndResetEmpties)
{
    parse(document("<game id=\"1\"/>"));
    // This header has no icons element, so the icons URL of the first document must survive while
    // the minimum version is overwritten.
    parse(document("<game id=\"2\"/>", "<versions service_version_min=\"9\"/><installer/>"));
    EXPECT_EQ("9", reader.header().serviceVersionMin);
    EXPECT_EQ("http://i/", reader.header().iconsUrl);
    EXPECT_EQ(2u, reader.gameCount());
    reader.reset();
    EXPECT_EQ(0u, reader.gameCount());
    EXPECT_FALSE(reader.next());
}

class FactoryTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration{new Poco::Util::MapConfiguration};
};

TEST_F(FactoryTest, RefusesUnknownTypesMissingKeysAndUnsafeEnvironments)
{
    // Made once, before any key is set: the factory has to look at the configuration at each
    // create() for the steps below to differ.
    data::GameInfoReaderFactory factory(configuration.get());
    EXPECT_THROW(factory.create("live"), std::logic_error);
    // The type is matched with its case, so "Remote" is as unknown as a missing type.
    configuration->setString("game-info-reader.type", "Remote");
    EXPECT_THROW(factory.create("live"), std::logic_error);
    configuration->setString("game-info-reader.type", "remote");
    configuration->setString("game-info-reader.remote.location", "http://127.0.0.1:1/{envname}/{cdnpath}");
    EXPECT_THROW(factory.create("qa2"), Poco::NotFoundException);
    configuration->setString("game-info-reader.type", "local");
    EXPECT_THROW(factory.create("live"), Poco::NotFoundException);
    configuration->setString("game-info-reader.local.location", root.path() + "/{envname}.xml");
    // The environment becomes part of a file name, where "../x" would lead out of the folder.
    EXPECT_THROW(factory.create("../x"), std::invalid_argument);
    EXPECT_THROW(factory.create(""), std::invalid_argument);
    try
    {
        factory.create("live");
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ("Failed to open file: " + root.path() + "/live.xml", e.what());
    }
    // The temporary stream is closed at the end of the statement, so the document is on disk
    // before create() opens it.
    std::ofstream(root.path() + "/live.xml") << document("<game id=\"4\"/>");
    const auto reader = factory.create("live");
    ASSERT_TRUE(reader->next());
    EXPECT_EQ(4, reader->current().id);
}

TEST(FactoryConstructionTest, WithoutAConfigurationCreateThrowsTheFrameworksNullPointerException)
{
    // A framework exception: the message logic reports it as a failed parse (730), not 799.
    data::GameInfoReaderFactory factory(nullptr);
    // A null configuration is accepted by the constructor and reported at the first create().
    EXPECT_THROW(factory.create("live"), Poco::NullPointerException);
    EXPECT_THROW(factory.create("../x"), Poco::NullPointerException) << "checked before anything else";
}

} // namespace
