/*
 * Tests the text store from single .lang files up to the process-wide instance, driven mostly by
 * tables of cases. The file-reading and fall-back tests work on local Localization objects, while
 * the registry and customisation tests first write files and registry values, then call initialize
 * and query the published instance. The base fixture supplies a temporary folder and captures the
 * "localization" logger, because error lines are part of the expected result and are often
 * compared word for word. That capture adds up over a whole test, so counts and indexes depend on
 * the order of the calls. A published instance outlives its fixture unless destroy is called.
 */
#include "common/Localization.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "platform/Registry.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <vector>

namespace {

// The registry tests write "Language" and "CustomizationId" below this key, so it must stay the
// key that initialize reads; otherwise those cases would run with the defaults.
const char kProductKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel Systems\\zelvo";

// Writes the bytes exactly as given, replacing an earlier file of that name. The stream closes on
// return, so the file is complete before the code under test opens it.
void writeHostFile(const std::string& hostPath, const std::string& bytes)
{
    // The path must contain a '/': without one rfind gives npos, substr keeps the whole path, and
    // a directory would be created under the file's own name.
    Poco::File(hostPath.substr(0, hostPath.rfind('/'))).createDirectories();
    // Binary mode keeps "\n" and "\r\n" as the case spells them, which the line-end cases rely on.
    // Truncation lets a test replace a file that SetUp has already written.
    Poco::FileOutputStream out(hostPath, std::ios::out | std::ios::trunc | std::ios::binary);
    out << bytes;
}

using Text = std::tuple<int, std::string, std::string>; // language, key, text

// Reads a text by making its language current, and leaves that language selected afterwards. A
// missing key gives "" and adds an error line to the capture, which tests comparing log lines must
// count.
std::string textOf(common::Localization& localization, int language, const std::string& key)
{
    // A refused language returns a marker text instead of "", so that it can't pass for an empty
    // or missing text.
    if (!localization.selectLanguage(language))
        return "<language " + std::to_string(language) + " missing>";
    return localization.getString(key);
}

// Gives each test its own temporary folder and log capture. It doesn't destroy a published
// instance; a test that calls initialize on this fixture directly has to do that itself.
class LocalizationTest : public ::testing::Test
{
protected:
    std::string languageFolder() const { return root.tempHost() + "/language-files"; }
    std::string languageFile(const std::string& name) const { return languageFolder() + "/" + name; }

    TestMachineRoot root;
    // Declared after root, so it is destroyed first. It records from construction on, and all
    // Localization objects of a test write into the same capture.
    LogCapture capture{Poco::Logger::get("localization")};
};

struct LangFileCase
{
    // Becomes part of the test's name through the lambda at the end of the suite, so it must be
    // unique there and made of letters, digits or underscores.
    const char* name;
    std::string content;
    bool loaded;
    // Texts to be found after loading; an empty list makes the test check instead that no language
    // was stored.
    std::vector<Text> texts;
};

class LangFileTest : public LocalizationTest, public ::testing::WithParamInterface<LangFileCase>
{};

TEST_P(LangFileTest, IsReadLineByLine)
{
    writeHostFile(languageFile("test.lang"), GetParam().content);
    // A local object is enough here: loadFile works without the published instance and without the
    // registry.
    common::Localization localization;
    EXPECT_EQ(GetParam().loaded, localization.loadFile(languageFile("test.lang"), false));
    for (const Text& text : GetParam().texts)
        EXPECT_EQ(std::get<2>(text), textOf(localization, std::get<0>(text), std::get<1>(text))) << std::get<1>(text);
    if (GetParam().texts.empty())
    {
        // selectLanguage refuses a language without texts, so a kept "A" would show up here. Zero
        // is included because texts read without a leading LANG_ID are stored under it, and 1033
        // because it is the default language.
        for (const int language : {0, 1033, 1049})
            EXPECT_FALSE(localization.selectLanguage(language)) << "nothing may be kept of a skipped file";
    }
}

// In KeysTrimmedValuesWhole the key " Greeting \t" is trimmed to "Greeting", while the next line
// is taken whole, so its own "# " doesn't start a key and its outer blanks stay. "  1046 Brazil"
// gives 1046: leading blanks and trailing characters around the digits are accepted. 99999999999
// exceeds a 32-bit int (at most 2147483647) and is refused like "russian" or an empty id. A last
// line without a line end still counts as a value, as "y" of key B shows.
INSTANTIATE_TEST_SUITE_P(
    Files, LangFileTest,
    ::testing::Values(
        LangFileCase{"ByteOrderMarkAndCrLf",
                     "\xEF\xBB\xBF# LANG_ID\r\n1049\r\n# Hello\r\n\xD0\x9F\xD1\x80\xD0\xB8\r\n# Bye\r\n\r\n",
                     true,
                     {Text{1049, "Hello", "\xD0\x9F\xD1\x80\xD0\xB8"}, Text{1049, "Bye", ""}}},
        LangFileCase{"KeysTrimmedValuesWhole",
                     "# LANG_ID \n1031\n#  Greeting \t\n  Hallo # Welt \n",
                     true,
                     {Text{1031, "Greeting", "  Hallo # Welt "}}},
        LangFileCase{"LinesBetweenValueAndKeyIgnored",
                     "comment\n# LANG_ID\n1033\n\nnote\n# A\nx\n\n# B\ny",
                     true,
                     {Text{1033, "A", "x"}, Text{1033, "B", "y"}}},
        LangFileCase{"KeyMarkAnywhereOnTheLine",
                     "; # LANG_ID\n1045\ntext # Tray.Title\nZelvo\n",
                     true,
                     {Text{1045, "Tray.Title", "Zelvo"}}},
        LangFileCase{
            "LaterLangIdIsAnOrdinaryKey", "# LANG_ID\n1033\n# LANG_ID\nabc\n", true, {Text{1033, "LANG_ID", "abc"}}},
        LangFileCase{"FirstKeyNotLangIdMeansLanguageZero", "# A\nx\n", true, {Text{0, "A", "x"}}},
        LangFileCase{
            "TrailingCharactersAfterTheId", "# LANG_ID\n  1046 Brazil\n# A\nx\n", true, {Text{1046, "A", "x"}}},
        LangFileCase{"KeyWithoutValueAtTheEnd", "# LANG_ID\n1033\n# A\nx\n# B", true, {Text{1033, "A", "x"}}},
        LangFileCase{"IdNotANumberSkipsTheFile", "# LANG_ID\nrussian\n# A\nx\n", false, {}},
        LangFileCase{"IdOutOfRangeSkipsTheFile", "# LANG_ID\n99999999999\n# A\nx\n", false, {}},
        LangFileCase{"EmptyIdSkipsTheFile", "# LANG_ID\n\n# A\nx\n", false, {}}),
    [](const ::testing::TestParamInfo<LangFileCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(LocalizationTest, ASkippedFileIsNamedInTheLog)
{
    writeHostFile(languageFile("bad.lang"), "# LANG_ID\nrussian\n# A\nx\n");
    common::Localization localization;
    EXPECT_FALSE(localization.loadFile(languageFile("bad.lang"), false));
    const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
    // Must stop the test on a mismatch, since errors[0] below would otherwise read an empty
    // vector.
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find(languageFile("bad.lang")));
}

TEST_F(LocalizationTest, AMissingFileIsLoggedAndSkipped)
{
    // Nothing is written beforehand, so neither the file nor its folder was made by this test.
    common::Localization localization;
    EXPECT_FALSE(localization.loadFile(languageFile("none.lang"), false));
    EXPECT_EQ(std::vector<std::string>{"Failed to open language file \"" + languageFile("none.lang") + "\""},
              capture.texts(Poco::Message::PRIO_ERROR));
}

TEST_F(LocalizationTest, TheFirstDefinitionOfAKeyWins)
{
    common::Localization localization;
    EXPECT_TRUE(localization.addString(1033, "Hello", "first"));
    EXPECT_FALSE(localization.addString(1033, "Hello", "second"));
    // Keys are separate per language, so the same key in 1031 is no duplicate and the log keeps
    // its single line.
    EXPECT_TRUE(localization.addString(1031, "Hello", "erste"));
    EXPECT_EQ("first", textOf(localization, 1033, "Hello"));
    EXPECT_EQ("erste", textOf(localization, 1031, "Hello"));
    EXPECT_EQ(std::vector<std::string>{"Hello already exists with different definition."},
              capture.texts(Poco::Message::PRIO_ERROR));
}

TEST_F(LocalizationTest, UpdatesReplaceOnlyExistingTexts)
{
    common::Localization localization;
    localization.addString(1033, "Hello", "Hello");
    EXPECT_TRUE(localization.updateString(1033, "Hello", "Hi"));
    EXPECT_FALSE(localization.updateString(1033, "Unknown", "x"));
    EXPECT_EQ("Hi", textOf(localization, 1033, "Hello"));
    // Reading the refused key proves that updateString didn't add it. The read itself causes the
    // second error line, which is why errors[1] is getString's message and not updateString's.
    EXPECT_EQ("", textOf(localization, 1033, "Unknown"));
    const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("cannot update missing entries.", errors[0]);
    EXPECT_EQ("String \"Unknown\" does not exists in \"English\"", errors[1]);
}

TEST_F(LocalizationTest, NoTextsMeansTheLanguageIsNotInstalled)
{
    common::Localization localization;
    // A new object already has 1033 as its current language but no texts for it, so the message
    // speaks of the language and not of the key.
    EXPECT_EQ("", localization.getString("Hello"));
    EXPECT_EQ(std::vector<std::string>{"Language \"English\" is not installed"},
              capture.texts(Poco::Message::PRIO_ERROR));
}

// The texts for people: the current language (Russian here), else English, else the key, with
// one error line whenever a text is refused on the way.
struct FallbackCase
{
    const char* name;
    const char* russian; // null: the key is missing in that language
    const char* english;
    bool pattern; // formatText with the argument "Game", else getText
    const char* expected;
    const char* log; // the one error line, "" for none
};

class TextFallbackTest : public LocalizationTest, public ::testing::WithParamInterface<FallbackCase>
{};

TEST_P(TextFallbackTest, FallsBackToEnglishThenToTheKey)
{
    common::Localization localization;
    // Another key in both languages makes them installed. Without it selectLanguage(1049) would
    // fail, and the log would say "is not installed" instead of "missing in".
    localization.addString(1049, "STR_OTHER", "other");
    localization.addString(1033, "STR_OTHER", "other");
    // Only null leaves the key out; "" is added as a real, empty text, which the EmptyPattern case
    // needs.
    if (GetParam().russian)
        localization.addString(1049, "STR_KEY", GetParam().russian);
    if (GetParam().english)
        localization.addString(1033, "STR_KEY", GetParam().english);
    ASSERT_TRUE(localization.selectLanguage(1049));

    const std::string text =
        GetParam().pattern ? localization.formatText("STR_KEY", "Game") : localization.getText("STR_KEY");
    EXPECT_EQ(GetParam().expected, text);
    const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
    if (*GetParam().log == '\0')
        EXPECT_EQ(std::vector<std::string>{}, errors);
    else
        EXPECT_EQ(std::vector<std::string>{GetParam().log}, errors);
}

// formatText passes one argument, so "Ustanovka" has too few placeholders, "%1% %2%" has too many,
// and "100% %1%" can't be parsed; each is refused and English is tried. The expected lines contain
// boost's own exception texts, so they depend on its wording. In "%1%%NL%ready to 100%%" the
// "%NL%" becomes a line feed before formatting, then "%1%" becomes "Game" and "%%" a single "%",
// giving "Game\nready to 100%". getText doesn't parse patterns, so "100% ready" comes back
// unchanged. When Russian is usable, a missing English text costs no log line.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextFallbackTest,
    ::testing::Values(
        FallbackCase{"PatternOfTheCurrentLanguage", "Ustanovka %1%", "Installing %1%", true, "Ustanovka Game", ""},
        FallbackCase{"PatternMissing", nullptr, "Installing %1%", true, "Installing Game",
                     "String \"STR_KEY\": missing in \"Russian\"; using \"English\""},
        FallbackCase{"PatternWithoutPlaceholder", "Ustanovka", "Installing %1%", true, "Installing Game",
                     "String \"STR_KEY\": unusable in \"Russian\" (boost::too_many_args: format-string referred to "
                     "fewer arguments than were passed); using \"English\""},
        FallbackCase{"EmptyPattern", "", "Installing %1%", true, "Installing Game",
                     "String \"STR_KEY\": unusable in \"Russian\" (boost::too_many_args: format-string referred to "
                     "fewer arguments than were passed); using \"English\""},
        FallbackCase{"PatternWithTwoPlaceholders", "%1% %2%", "Installing %1%", true, "Installing Game",
                     "String \"STR_KEY\": unusable in \"Russian\" (boost::too_few_args: format-string referred to "
                     "more arguments than were passed); using \"English\""},
        FallbackCase{"PatternWithAStrayPercent", "100% %1%", "Installing %1%", true, "Installing Game",
                     "String \"STR_KEY\": unusable in \"Russian\" (boost::bad_format_string: format-string is "
                     "ill-formed); using \"English\""},
        FallbackCase{"PatternMissingEverywhere", nullptr, nullptr, true, "STR_KEY",
                     "String \"STR_KEY\": missing in \"Russian\", missing in \"English\"; using the key"},
        FallbackCase{"EnglishPatternUnusableToo", nullptr, "Installing", true, "STR_KEY",
                     "String \"STR_KEY\": missing in \"Russian\", unusable in \"English\" (boost::too_many_args: "
                     "format-string referred to fewer arguments than were passed); using the key"},
        FallbackCase{"PatternWithALineBreakAndAPercentSign", "%1%%NL%ready to 100%%", nullptr, true,
                     "Game\nready to 100%", ""},
        FallbackCase{"TextOfTheCurrentLanguage", "Zelvo RU", "Zelvo", false, "Zelvo RU", ""},
        FallbackCase{"TextIsNoPattern", "100% ready", "Zelvo", false, "100% ready", ""},
        FallbackCase{"TextMissing", nullptr, "Zelvo", false, "Zelvo",
                     "String \"STR_KEY\": missing in \"Russian\"; using \"English\""},
        FallbackCase{"TextMissingEverywhere", nullptr, nullptr, false, "STR_KEY",
                     "String \"STR_KEY\": missing in \"Russian\", missing in \"English\"; using the key"}),
    [](const ::testing::TestParamInfo<FallbackCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(LocalizationTest, WithoutLanguagesTheKeyIsUsed)
{
    common::Localization nothing;
    // The key is returned as it stands, without the argument. As the current language is English
    // already, the log line names English once and not twice.
    EXPECT_EQ("STR_KEY", nothing.formatText("STR_KEY", "Game"));
    common::Localization onlyRussian;
    onlyRussian.addString(1049, "STR_OTHER", "other");
    ASSERT_TRUE(onlyRussian.selectLanguage(1049));
    EXPECT_EQ("STR_KEY", onlyRussian.getText("STR_KEY"));
    EXPECT_EQ((std::vector<std::string>{
                  "String \"STR_KEY\": \"English\" is not installed; using the key",
                  "String \"STR_KEY\": missing in \"Russian\", \"English\" is not installed; using the key"}),
              capture.texts(Poco::Message::PRIO_ERROR));
}

TEST_F(LocalizationTest, TheProcessWideTextsUseTheInstanceOrElseTheKey)
{
    // Starts from a state without an instance, whatever ran earlier in the process.
    common::Localization::destroy();
    EXPECT_EQ("STR_ZELVO", common::Localization::text("STR_ZELVO"));
    EXPECT_EQ("STR_INSTALL_STARTED", common::Localization::format("STR_INSTALL_STARTED", "Game"));
    // Counted before initialize, which adds an error line for each language file it doesn't find;
    // only english.lang is written here.
    EXPECT_EQ(2u, capture.texts(Poco::Message::PRIO_ERROR).size());

    writeHostFile(languageFile("english.lang"),
                  "# LANG_ID\n1033\n# STR_ZELVO\nZelvo\n# STR_INSTALL_STARTED\n%1% installs\n");
    common::Localization::initialize(languageFolder());
    EXPECT_EQ("Zelvo", common::Localization::text("STR_ZELVO"));
    EXPECT_EQ("Game installs", common::Localization::format("STR_INSTALL_STARTED", "Game"));
    // This fixture has no TearDown that does it, so the instance would otherwise stay for later
    // tests. The checks above don't end the test on failure, so this line is still reached.
    common::Localization::destroy();
}

// Language files as installed, and the registry values of the product.
class InstalledLanguagesTest : public LocalizationTest
{
protected:
    // Installs two languages, one with LF and one with CR LF line ends. "Bye" exists only in
    // English, so tests that change the language should ask for "Hello".
    void SetUp() override
    {
        writeHostFile(languageFile("english.lang"), "# LANG_ID\n1033\n# Hello\nHello\n# Bye\nBye\n");
        writeHostFile(languageFile("german.lang"), "# LANG_ID\r\n1031\r\n# Hello\r\nHallo\r\n");
    }

    // Runs even after a failed ASSERT, and before the fixture's members are destroyed, so the
    // instance goes while the log capture and the temporary folder still exist.
    void TearDown() override { common::Localization::destroy(); }

    // Files and registry values have to be written before this call, because the store is filled
    // once, here.
    void initialize() { common::Localization::initialize(languageFolder()); }

    // As a member of the derived fixture it is built after root and destroyed before it.
    platform::RegistryKey product{kProductKey};
};

struct SelectionCase
{
    const char* name;
    // Writes the case's registry values, or none; it runs before initialize.
    std::function<void(platform::RegistryKey&)> write;
    bool russianInstalled;
    int language;
    const char* hello;
    // Number of all error lines up to the end of the test, those for missing files included.
    std::size_t errors;
};

class LanguageSelectionTest : public InstalledLanguagesTest, public ::testing::WithParamInterface<SelectionCase>
{};

TEST_P(LanguageSelectionTest, FollowsTheRegistryWhenTheLanguageIsInstalled)
{
    if (GetParam().russianInstalled)
        writeHostFile(languageFile("russian.lang"), "\xEF\xBB\xBF# LANG_ID\r\n1049\r\n# Hello\r\nPrivet\r\n");
    GetParam().write(product);

    initialize();
    common::Localization* localization = common::Localization::instance();
    ASSERT_NE(nullptr, localization);
    EXPECT_EQ(GetParam().language, localization->currentLanguage());
    EXPECT_EQ(GetParam().hello, localization->getString("Hello"));
    // getString above adds nothing to this count, since each language file written here has a
    // "Hello".
    EXPECT_EQ(GetParam().errors, capture.texts(Poco::Message::PRIO_ERROR).size());
}

// The counts start at 3 for the missing files and drop to 2 when russian.lang is written. "german"
// as language adds one line, 3 + 1 = 4. An id without installed texts (1049 without its file, 0,
// 1067) adds none, because selectLanguage refuses it silently and 1033 stays current. The text
// "1031" works like the number 1031. A further language file in the installed set would raise
// every count here by one unless the fixture writes it too.
INSTANTIATE_TEST_SUITE_P(
    Registry, LanguageSelectionTest,
    ::testing::Values(
        // The three missing files (russian, portuguese, polish) cost an error line each.
        SelectionCase{"NoValue", [](platform::RegistryKey&) {}, true, 1033, "Hello", 2},
        SelectionCase{"German", [](platform::RegistryKey& key) { key.setInt("Language", 1031); }, false, 1031, "Hallo",
                      3},
        SelectionCase{"RussianInstalled", [](platform::RegistryKey& key) { key.setInt("Language", 1049); }, true, 1049,
                      "Privet", 2},
        SelectionCase{"RussianMissing", [](platform::RegistryKey& key) { key.setInt("Language", 1049); }, false, 1033,
                      "Hello", 3},
        SelectionCase{"DecimalText", [](platform::RegistryKey& key) { key.setString("Language", "1031"); }, false, 1031,
                      "Hallo", 3},
        SelectionCase{"NotANumber", [](platform::RegistryKey& key) { key.setString("Language", "german"); }, false,
                      1033, "Hello", 4},
        SelectionCase{"ZeroSelectsNothing", [](platform::RegistryKey& key) { key.setInt("Language", 0); }, false, 1033,
                      "Hello", 3},
        SelectionCase{"UnknownLanguage", [](platform::RegistryKey& key) { key.setInt("Language", 1067); }, false, 1033,
                      "Hello", 3}),
    [](const ::testing::TestParamInfo<SelectionCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(InstalledLanguagesTest, TheInstanceLivesFromInitializeToDestroy)
{
    // No instance exists yet at this point, and TearDown calls destroy once more after the test's
    // own call, so destroy has to accept having nothing to destroy.
    common::Localization::destroy();
    EXPECT_EQ(nullptr, common::Localization::instance());
    initialize();
    EXPECT_NE(nullptr, common::Localization::instance());
    common::Localization::destroy();
    EXPECT_EQ(nullptr, common::Localization::instance());
}

TEST_F(InstalledLanguagesTest, AFileWithABadIdDoesNotStopTheOthers)
{
    // Replaces the valid german.lang from SetUp; "German" is not a number, so the file is skipped.
    writeHostFile(languageFile("german.lang"), "# LANG_ID\nGerman\n# Hello\nHallo\n");
    // A hex escape in a literal takes in all hex digits that follow it, so a text continuing with
    // a digit or a letter from a to f after "\x87" would have to be split into two literals.
    writeHostFile(languageFile("polish.lang"), "# LANG_ID\n1045\n# Hello\nCze\xC5\x9B\xC4\x87\n");
    product.setInt("Language", 1045);
    initialize();
    // 1045 can be current only if polish.lang was loaded; otherwise English would stay selected
    // and "Hello" would come back.
    EXPECT_EQ("Cze\xC5\x9B\xC4\x87", common::Localization::instance()->getString("Hello"));
}

struct CustomizationCase
{
    const char* name;
    const char* id;
    std::vector<std::pair<std::string, std::string>> files; // relative host path below the language folder
    const char* hello;
    const char* bye;
    const char* error; // expected among the error lines, "" for none beyond missing files
};

class CustomizationTest : public InstalledLanguagesTest, public ::testing::WithParamInterface<CustomizationCase>
{};

TEST_P(CustomizationTest, ReplacesOnlyTextsOfTheNamedFolder)
{
    // The paths may name subfolders, which writeHostFile creates on the way.
    for (const auto& file : GetParam().files)
        writeHostFile(languageFolder() + "/" + file.first, file.second);
    product.setString("CustomizationId", GetParam().id);

    initialize();
    EXPECT_EQ(GetParam().hello, common::Localization::instance()->getString("Hello"));
    EXPECT_EQ(GetParam().bye, common::Localization::instance()->getString("Bye"));
    // An empty error skips the log check altogether, as lines for missing language files are
    // present in these cases anyway.
    if (*GetParam().error != '\0')
    {
        const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
        // A part of the line is enough, so a case may give only the start of a message. The lambda
        // needs no capture because GetParam is static.
        EXPECT_NE(errors.end(), std::find_if(errors.begin(), errors.end(), [](const std::string& line) {
                      return line.find(GetParam().error) != std::string::npos;
                  }));
    }
}

// a.txt is applied before b.txt although b is written first: "Hello" ends as b's text, since the
// later update replaces the earlier one, and "Bye" keeps a's. Subfolders and other ids' folders
// are not read. In NewKeysAreRefused the refused "Extra" doesn't stop the file, so "Hello" after
// it still becomes "Hi"; the name "x" shows that no extension is needed. From customization, both
// "../evil" and "a\..\..\evil" would lead to the evil folder beside it, where x.txt really lies,
// so following such an id would show as "hijacked".
INSTANTIATE_TEST_SUITE_P(
    Folders, CustomizationTest,
    ::testing::Values(CustomizationCase{"FilesInByteOrder",
                                        "partner_7",
                                        {{"customization/partner_7/b.txt", "# LANG_ID\n1033\n# Hello\nHello from b\n"},
                                         {"customization/partner_7/a.txt",
                                          "# LANG_ID\n1033\n# Hello\nHello from a\n# Bye\nSee you\n"},
                                         {"customization/partner_7/sub/c.txt", "# LANG_ID\n1033\n# Hello\nnot read\n"},
                                         {"customization/other/a.txt", "# LANG_ID\n1033\n# Bye\nnot read\n"}},
                                        "Hello from b",
                                        "See you",
                                        ""},
                      CustomizationCase{"NewKeysAreRefused",
                                        "partner-8",
                                        {{"customization/partner-8/x", "# LANG_ID\n1033\n# Extra\nnew\n# Hello\nHi\n"}},
                                        "Hi",
                                        "Bye",
                                        "cannot update missing entries."},
                      CustomizationCase{"NoSuchFolder", "absent", {}, "Hello", "Bye", ""},
                      CustomizationCase{"IdLeavingTheFolderIsIgnored",
                                        "../evil",
                                        {{"evil/x.txt", "# LANG_ID\n1033\n# Hello\nhijacked\n"}},
                                        "Hello",
                                        "Bye",
                                        "Ignored customization id \"../evil\""},
                      CustomizationCase{"IdWithSeparatorIsIgnored",
                                        "a\\..\\..\\evil",
                                        {{"evil/x.txt", "# LANG_ID\n1033\n# Hello\nhijacked\n"}},
                                        "Hello",
                                        "Bye",
                                        "Ignored customization id"}),
    [](const ::testing::TestParamInfo<CustomizationCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct NameCase
{
    int id;
    const char* name;
};

class LanguageNameTest : public ::testing::TestWithParam<NameCase>
{};

TEST_P(LanguageNameTest, ComesFromTheTable)
{
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(GetParam().name, common::Localization::getLanguageName(GetParam().id));
}

// 0 and 1036 are not in the table and give an empty name. A language added to getLanguageName
// needs its pair here.
INSTANTIATE_TEST_SUITE_P(Ids, LanguageNameTest,
                         ::testing::Values(NameCase{1031, "German"}, NameCase{1033, "English"},
                                           NameCase{1045, "Polish"}, NameCase{1046, "Brazilian Portuguese"},
                                           NameCase{1049, "Russian"}, NameCase{1067, "Armenian"}, NameCase{0, ""},
                                           NameCase{1036, ""}));

} // namespace
