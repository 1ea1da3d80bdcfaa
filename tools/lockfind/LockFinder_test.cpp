/*
 * Compares the text helpers with tables of given and expected values, and runs the whole program
 * over a fake process table. The fixture builds a folder laid out like the proc file system; its
 * run helper empties both streams and then calls the program with a ProcessStatus on that folder,
 * so the returned number, the output and the error text of one call can be checked apart from
 * earlier ones. A configuration has to be written before the call that is to read it, and it stays
 * in place for later calls of the same test.
 */
#include "tools/lockfind/LockFinder.h"

#include "tools/lockfind/testing/FakeProc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lockfind {
namespace {

struct TextCase
{
    const char* given;
    const char* expected;
};

class LowercaseFileNameTest : public ::testing::TestWithParam<TextCase>
{};

TEST_P(LowercaseFileNameTest, TakesTheTextAfterTheLastSlashWithOnlyAsciiLowered)
{
    // The function returns a std::string, so this compares the texts and not the addresses of the
    // character arrays.
    EXPECT_EQ(GetParam().expected, getLowercaseFileName(GetParam().given));
}

// A path that ends in a slash has no file name and gives an empty text. A backslash is no
// separator, so the Windows path is lowered as a whole. The two bytes C3 84 are one UTF-8 letter
// outside A-Z and have to come back unchanged.
INSTANTIATE_TEST_SUITE_P(Paths, LowercaseFileNameTest,
                         ::testing::Values(TextCase{"/usr/bin/Sleep", "sleep"}, TextCase{"Game.EXE", "game.exe"},
                                           TextCase{"/opt/Folder/", ""},
                                           TextCase{"C:\\Games\\Game.exe", "c:\\games\\game.exe"},
                                           TextCase{"/opt/\xC3\x84pfel.BIN", "\xC3\x84pfel.bin"}));

TEST(DisplayNameMapTest, NamedEntriesBecomeKeysWithoutTheirFirstMarkAndALaterOneWins)
{
    // The mark may stand anywhere in a name, and just its first occurrence is cut:
    // "xnamed.named.y" loses the six characters after the "x" and becomes "xnamed.y". "other.key"
    // has no mark, so neither it nor its value leaves a trace. "named.game.exe" comes twice, and
    // the second value replaces "My Game".
    const DisplayNameMap names =
        buildDisplayNameMap({"named.game.exe", "My Game", "other.key", "value", "named.Tool.exe", "Tool",
                             "named.game.exe", "Better Game", "xnamed.named.y", "Y"});
    EXPECT_EQ((DisplayNameMap{{"game.exe", "Better Game"}, {"Tool.exe", "Tool"}, {"xnamed.y", "Y"}}), names);
}

TEST(DisplayNameMapTest, ANameWithoutValueAddsNothing)
{
    // A name as the last token has no following token to serve as display name, so it must neither
    // create a key nor read past the end.
    EXPECT_TRUE(buildDisplayNameMap({"named.game.exe"}).empty());
}

struct TemplateCase
{
    const char* lineTemplate;
    const char* file;
    const char* name;
    const char* expected;
};

class LineTemplateTest : public ::testing::TestWithParam<TemplateCase>
{};

TEST_P(LineTemplateTest, FillsBothVariablesInAnyCaseInOnePass)
{
    const TemplateCase& given = GetParam();
    EXPECT_EQ(given.expected, fillLineTemplate(given.lineTemplate, given.file, given.name));
}

// The third and fourth rows hold a variable inside a replacement text; filling the template in two
// passes would expand it a second time. The fifth row has opening braces but no complete variable,
// so it is copied unchanged. In the sixth, two variables touch, which fails if the search skips a
// character after a replacement.
INSTANTIATE_TEST_SUITE_P(
    Templates, LineTemplateTest,
    ::testing::Values(TemplateCase{"{name} - {file}", "/bin/a", "a", "a - /bin/a"},
                      TemplateCase{"{FILE}|{Name}|{nAmE}", "/bin/a", "a", "/bin/a|a|a"},
                      TemplateCase{"{name} - {file}", "/x/{name}/{FILE}/p", "p", "p - /x/{name}/{FILE}/p"},
                      TemplateCase{"{name}", "f", "{file}", "{file}"},
                      TemplateCase{"{file {name {fil}", "/f", "n", "{file {name {fil}"},
                      TemplateCase{"{file}{file}", "ab", "n", "abab"}, TemplateCase{"", "/f", "n", ""}));

struct ExitStatusCase
{
    int result;
    int status;
};

class ExitStatusTest : public ::testing::TestWithParam<ExitStatusCase>
{};

TEST_P(ExitStatusTest, FailuresKeepTheirLowEightBitsAndCountsStopBelowThem)
{
    EXPECT_EQ(GetParam().status, toExitStatus(GetParam().result));
}

// 250 and 251 lie on both sides of the cap: an uncapped 251 would read as the status of -5. A
// negative result keeps its low eight bits, so -1 becomes 256 - 1 = 255 and -5 becomes 251.
INSTANTIATE_TEST_SUITE_P(Results, ExitStatusTest,
                         ::testing::Values(ExitStatusCase{0, 0}, ExitStatusCase{2, 2}, ExitStatusCase{250, 250},
                                           ExitStatusCase{251, 250}, ExitStatusCase{100000, 250},
                                           ExitStatusCase{-1, 255}, ExitStatusCase{-2, 254}, ExitStatusCase{-3, 253},
                                           ExitStatusCase{-4, 252}, ExitStatusCase{-5, 251}));

// The program over a fake process table: two instances of one game, a tool with a data file
// open, a kernel thread, and a process that has ended between listing and opening.
class LockFinderRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The full path is kept, because the editor process needs it as the target of an open
        // descriptor.
        data = proc.addFile("save.dat");
        proc.addProcess(2, "", {});
        // Processes 100 and 101 are alike except for their ids, so a result counted per process
        // instead of per program shows up as one too many.
        proc.addProcess(100, "/opt/Games/Game.exe", {"/opt/Games/Game.exe", "/opt/Games/engine.so", "/lib/libc.so.6"});
        proc.addProcess(101, "/opt/Games/Game.exe", {"/opt/Games/Game.exe", "/opt/Games/engine.so", "/lib/libc.so.6"});
        // The data file is reachable through a descriptor alone, not through a mapping. /dev/null
        // beside it is a device and not a regular file, so it must be passed over.
        proc.addProcess(200, "/usr/bin/editor", {"/usr/bin/editor", "/lib/libc.so.6"}, {"/dev/null", data});
        proc.addUnreadableProcess(300);
        // Just the path is set here; a test that needs configuration entries writes the text
        // itself.
        config = proc.files() + "/lockfind.cfg";
    }

    // Takes the arguments by value because it may append to them. Pass false for withConfig when
    // the arguments must end exactly as given, as for a last "--output" that lacks its value.
    int run(std::vector<std::string> arguments, bool withConfig = true)
    {
        if (withConfig)
            arguments.insert(arguments.end(), {"--config", config});
        out.str("");
        err.str("");
        // The qualification is needed: inside the fixture, plain run would name this member
        // function.
        return lockfind::run(arguments, ProcessStatus(proc.root()), out, err);
    }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program opens it. Earlier text is replaced.
    void writeConfig(const std::string& text) { std::ofstream(config) << text; }

    test::FakeProc proc;
    std::string data;
    std::string config;
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(LockFinderRunTest, ListsEachProgramOnceInSortedOrderBetweenHeaderAndFooter)
{
    // One match among several inputs is enough: "engine.so" finds both game processes through a
    // mapping, "save.dat" finds the editor through its open file. Three processes match, but the
    // two games share a path, so the count is 2.
    EXPECT_EQ(2, run({"--input", "engine.so", "--input", "save.dat", "--template.header", "Close:", "--template.footer",
                      "Then retry."}));
    // The order is that of the full paths, "/opt" before "/usr", and not that of the names shown
    // first on each line.
    EXPECT_EQ("Close:\n"
              "game.exe - /opt/Games/Game.exe\n"
              "editor - /usr/bin/editor\n"
              "Then retry.\n",
              out.str());
    EXPECT_EQ("", err.str());
}

TEST_F(LockFinderRunTest, MatchesAreCaseSensitiveSubstrings)
{
    EXPECT_EQ(0, run({"--input", "ENGINE.SO"}));
    // The input crosses a folder boundary, so it matches only when compared with the whole path
    // and not with the file name.
    EXPECT_EQ(1, run({"--input", "Games/Game"}));
    EXPECT_EQ("game.exe - /opt/Games/Game.exe\n", out.str());
}

TEST_F(LockFinderRunTest, WithoutInputNothingIsFoundOrWritten)
{
    // The header is configured so that its absence from the output proves something: an empty
    // result suppresses it too.
    writeConfig("[template]\nheader = Close:\n");
    EXPECT_EQ(0, run({}));
    EXPECT_EQ("", out.str());
}

TEST_F(LockFinderRunTest, AnEmptyInputMatchesEveryProcessWithAReadablePath)
{
    // Four of the five processes can be opened, but process 2 offers no path to compare, and the
    // two games merge into one result.
    EXPECT_EQ(2, run({"--input", ""}));
    EXPECT_EQ("game.exe - /opt/Games/Game.exe\neditor - /usr/bin/editor\n", out.str());
}

TEST_F(LockFinderRunTest, SkippedProcessesAndModulesAreReportedOnlyWhenVerbose)
{
    EXPECT_EQ(2, run({"--input", ""}));
    EXPECT_EQ("", err.str());

    EXPECT_EQ(2, run({"--input", "", "--verbose", "1"}));
    // The messages follow the ascending process ids. Code 2 is the Windows code for a file that
    // was not found. The editor's /dev/null is skipped without a message, since it is no failure.
    EXPECT_EQ("Couldn't get module name for PID : 2 HMODULE: exe, error code: 2\n"
              "Couldn't open process with PID: 300, error code: 2\n",
              err.str());
}

TEST_F(LockFinderRunTest, QuickModeNeedsExactlyTrueAndShowsTheDisplayNameOfALowerCaseKey)
{
    // The keys keep their letter case while the process's file name is lowered, so "editor" never
    // equals "Editor". The entry under [other] is unknown to the program but must not be an error.
    writeConfig("# programs an installer knows\n"
                "[named]\n"
                "game.exe = The Game\n"
                "Editor = Never Matches\n"
                "[other]\n"
                "key = value\n");
    EXPECT_EQ(1, run({"--quick=true"}));
    EXPECT_EQ("The Game - game.exe\n", out.str());

    // Any other value selects normal mode, where no input means no result. Display names still
    // apply there: the path's lower-case file name "game.exe" is looked up, while {file} shows the
    // full path instead of the bare name.
    for (const char* notQuick : {"--quick=TRUE", "--quick=1"})
    {
        EXPECT_EQ(0, run({notQuick})) << notQuick;
        EXPECT_EQ("", out.str()) << notQuick;
        EXPECT_EQ(1, run({notQuick, "--input", "Game"})) << notQuick;
        EXPECT_EQ("The Game - /opt/Games/Game.exe\n", out.str()) << notQuick;
    }
}

TEST_F(LockFinderRunTest, TemplatesComeFromTheFileUnlessTheCommandLineGivesThem)
{
    // An entry can carry its full name before the first section or take the prefix from a section:
    // "line" under [template] is template.line.
    writeConfig("template.header = file header\n"
                "[template]\n"
                "line = file: {FILE} ({Name})\n"
                "footer = file footer\n");
    EXPECT_EQ(1, run({"--input", "editor", "--template.header", "command-line header"}));
    EXPECT_EQ("command-line header\nfile: /usr/bin/editor (editor)\nfile footer\n", out.str());
}

TEST_F(LockFinderRunTest, OptionMistakesEndWithTheLibrarysMessage)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::string message;
    };
    // An unknown option is an error on the command line, whereas unknown configuration entries are
    // accepted, because display names arrive that way.
    const Case cases[] = {
        {{"word"}, "too many positional options have been specified on the command line"},
        {{"--input", "a", "word"}, "too many positional options have been specified on the command line"},
        {{"--unknown"}, "unrecognised option '--unknown'"},
        {{"--verbose", "one"}, "the argument ('one') for option '--verbose' is invalid"},
        {{"--output"}, "the required argument for option '--output' is missing"},
    };
    for (const Case& given : cases)
    {
        EXPECT_EQ(-4, run(given.arguments, false)) << given.message;
        EXPECT_EQ("Program failed with the exception: " + given.message + "\n", err.str());
        EXPECT_EQ("", out.str());
    }
}

TEST_F(LockFinderRunTest, AConfigurationLineWithoutValueIsAnOptionError)
{
    writeConfig("[named]\njust a word\n");
    EXPECT_EQ(-4, run({"--input", "Game"}));
    // Just the program's own prefix is compared, as the rest of the message is the library's
    // wording.
    EXPECT_NE(std::string::npos, err.str().find("Program failed with the exception: "));
    EXPECT_EQ("", out.str());
}

TEST_F(LockFinderRunTest, HelpAndVersionEndBeforeAnyProcessIsExamined)
{
    // The input would match a program, so returning -1 instead of 1 shows that help takes
    // precedence over the search.
    EXPECT_EQ(-1, run({"--help", "--input", "Game"}));
    const std::string help = out.str();
    for (const char* expected :
         {"Generic options:", "-h [ --help ]", "--input arg", "-o [ --output ] arg", "--verbose arg (=0)",
          "Configuration:", "--template.line arg", "line template (available variables: {file} and {name})"})
        EXPECT_NE(std::string::npos, help.find(expected)) << expected << "\n" << help;
    EXPECT_EQ(-1, run({"-h"}));

    EXPECT_EQ(-2, run({"-v", "--input", "Game"}));
    // Comparing the whole output proves that no result line follows the version.
    EXPECT_EQ("1.0.0\n", out.str());
}

TEST_F(LockFinderRunTest, AProcessTableThatCannotBeListedIsASystemFailure)
{
    std::filesystem::remove_all(proc.root());
    // win32_error is itself a standard exception, so -3 instead of -4 shows that the two are told
    // apart.
    EXPECT_EQ(-3, run({"--input", "Game"}));
    EXPECT_EQ("Program failed with the exception: Couldn't enumerate processes, error code: 2\n", err.str());
}

TEST_F(LockFinderRunTest, OutputGoesToTheFileWhenOneIsNamed)
{
    const std::string output = proc.files() + "/found.txt";
    // The old text is longer than the new one, so a write that failed to truncate would leave its
    // tail behind.
    std::ofstream(output) << "old content that is longer than the new one\n";
    EXPECT_EQ(1, run({"--input", "editor", "-o", output}));
    EXPECT_EQ("", out.str());
    std::ifstream written(output);
    // Stream buffer iterators keep blanks and line ends, so the file is compared byte for byte;
    // the empty braces make the end iterator.
    EXPECT_EQ("editor - /usr/bin/editor\n", std::string(std::istreambuf_iterator<char>(written), {}));

    // Nothing found: the file is left as it was.
    EXPECT_EQ(0, run({"--input", "nothing", "-o", output}));
    std::ifstream unchanged(output);
    EXPECT_EQ("editor - /usr/bin/editor\n", std::string(std::istreambuf_iterator<char>(unchanged), {}));

    // A file that cannot be opened gets nothing, and the count stays.
    EXPECT_EQ(1, run({"--input", "editor", "-o", proc.files() + "/missing/folder/out.txt"}));
    EXPECT_EQ("", out.str());
}

TEST_F(LockFinderRunTest, ALongPathAndManyProgramsAreKeptWhole)
{
    const std::string longFolder = "/opt/" + std::string(300, 'd');
    // Ids 1000 to 1299 do not collide with those from SetUp. Each process has its own executable
    // path, so none of the 300 results merge.
    for (int index = 0; index < 300; ++index)
        proc.addProcess(1000 + index, longFolder + "/tool" + std::to_string(index), {"/lib/libmany.so"});
    // The program returns the full count; the cap belongs to toExitStatus alone.
    EXPECT_EQ(300, run({"--input", "libmany"}));
    EXPECT_EQ(250, toExitStatus(300));
    const std::string text = out.str();
    EXPECT_EQ(300, std::count(text.begin(), text.end(), '\n'));
    EXPECT_NE(std::string::npos, text.find("tool299 - " + longFolder + "/tool299\n"));
}

} // namespace
} // namespace lockfind
