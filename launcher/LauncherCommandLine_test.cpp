/*
 * Pins down how command lines are split, how the target's file name picks the form, how paths are
 * resolved and how outer quotes are dropped. Tables of named cases feed the parameterised tests,
 * while single tests hold inputs that don't fit a table, such as a line that cannot be split or an
 * unknown launcher folder. The functions are called directly on text, so no program is started.
 */
#include "launcher/LauncherCommandLine.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

// raw is the input and the fields after it are the expected result; name serves only to identify
// the case in a report.
struct FormCase
{
    const char* name;
    std::string raw;
    std::string target;
    std::string parameters;
    Args arguments;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of the bytes of the struct. It has to stay in the same namespace as FormCase.
void PrintTo(const FormCase& c, std::ostream* os)
{
    *os << c.name;
}

class LauncherCommandLineTest : public ::testing::TestWithParam<FormCase>
{};

TEST_P(LauncherCommandLineTest, SplitsByTheTargetsForm)
{
    const std::optional<launcher::LauncherCommand> command = launcher::parseLauncherCommandLine(GetParam().raw);
    // An assertion that ends the test, because the lines below dereference the optional.
    ASSERT_TRUE(command);
    EXPECT_EQ(GetParam().target, command->target);
    EXPECT_EQ(GetParam().parameters, command->parameters);
    EXPECT_EQ(GetParam().arguments, command->arguments);
}

// A JSON message with inner quotes and backslashes, which the ui form must hand over unchanged. It
// starts and ends with a brace, so unquote finds nothing to remove.
const char* const kBrowseDir =
    R"({"name": "browseDir", "data": {"path":"C:/Games","sessionId":3,"note":"a \"b\" c\\"}})";

// Two cases are worth tracing. In "a\\\"b" the first split turns three backslashes and a quote
// into a\"b, and the second turns that into a"b, so an argument must be escaped twice to keep a
// quote. The elements "a b", c and "" are joined to "a b c " with a trailing blank, in which the
// second split finds three words: the empty argument is lost.
INSTANTIATE_TEST_SUITE_P(
    Forms, LauncherCommandLineTest,
    ::testing::Values(
        FormCase{"ui program gets its JSON whole",
                 std::string(R"("C:\Program Files\zelvo\zelvo-ui.exe" )") + kBrowseDir,
                 R"(C:\Program Files\zelvo\zelvo-ui.exe)",
                 kBrowseDir,
                 {kBrowseDir}},
        FormCase{"ui program on Linux, any case",
                 std::string(R"("/opt/zelvo/Zelvo-UI" )") + kBrowseDir,
                 "/opt/zelvo/Zelvo-UI",
                 kBrowseDir,
                 {kBrowseDir}},
        FormCase{
            "ui program with a quoted argument", R"("C:\z\zelvo-ui.exe" "{}")", R"(C:\z\zelvo-ui.exe)", "{}", {"{}"}},
        FormCase{"ui program without arguments", R"("C:\z\zelvo-ui.exe" )", R"(C:\z\zelvo-ui.exe)", "", {}},
        FormCase{"a game's parameters quoted as one become its arguments",
                 R"("C:\Games\demo\game.exe" "-login demo -password Pw-4711")",
                 R"(C:\Games\demo\game.exe)",
                 "-login demo -password Pw-4711",
                 {"-login", "demo", "-password", "Pw-4711"}},
        FormCase{"a value whose quotes survive the first split stays one argument",
                 R"("C:\g.exe" "-login demo -password \"Pw 47 11\"")",
                 R"(C:\g.exe)",
                 R"(-login demo -password "Pw 47 11")",
                 {"-login", "demo", "-password", "Pw 47 11"}},
        FormCase{"quotes and backslashes escaped twice arrive",
                 R"("/bin/p" "a\\\"b" "C:\dir\\" "\"C:\My Dir\\\\\"")",
                 "/bin/p",
                 R"(a\"b C:\dir\ "C:\My Dir\\")",
                 {R"(a"b)", R"(C:\dir\)", R"(C:\My Dir\)"}},
        FormCase{"a quoted element with blanks reaches the target as words",
                 R"("C:\Games\My Game\run.exe" "a b" c "")",
                 R"(C:\Games\My Game\run.exe)",
                 "a b c ",
                 {"a", "b", "c"}},
        FormCase{"an escaped quote of the first split opens a quote in the second",
                 R"("/bin/p" a\"b "c d")",
                 "/bin/p",
                 R"(a"b c d)",
                 {"ab c d"}},
        FormCase{"ui name inside another program's arguments does not choose the form",
                 R"("C:\Games\game.exe" -log "C:\z\zelvo-ui.exe" "two words")",
                 R"(C:\Games\game.exe)",
                 R"(-log C:\z\zelvo-ui.exe two words)",
                 {"-log", R"(C:\z\zelvo-ui.exe)", "two", "words"}},
        FormCase{
            "blanks and tabs between arguments become one blank", "\"/bin/p\"  a\t\tb ", "/bin/p", "a b", {"a", "b"}},
        FormCase{"no arguments", R"("C:\x.exe" )", R"(C:\x.exe)", "", {}},
        FormCase{"unquoted target", R"(/usr/bin/test -n x)", "/usr/bin/test", "-n x", {"-n", "x"}},
        FormCase{"empty command line", "", "", "", {}}));

// Both spellings of the ui name select the quoted form even though the closing quote is missing,
// and that form is the one that gives nullopt.
TEST(LauncherCommandLineTest, AnUnclosedUiPathCannotBeSplit)
{
    EXPECT_FALSE(launcher::parseLauncherCommandLine(R"("C:\z\zelvo-ui.exe)"));
    EXPECT_FALSE(launcher::parseLauncherCommandLine(R"("/opt/zelvo/zelvo-ui)"));
}

// Here the path is closed and the open quote lies in the arguments. The first split takes the rest
// of the line as the one element a b, and the second cuts it in two.
TEST(LauncherCommandLineTest, AnUnclosedQuoteOfAnotherProgramFollowsTheRuntimeRules)
{
    const std::optional<launcher::LauncherCommand> command =
        launcher::parseLauncherCommandLine(R"("C:\Games\run.exe" "a b)");
    ASSERT_TRUE(command);
    EXPECT_EQ("a b", command->parameters);
    // The extra parentheses keep the preprocessor from taking the comma between the braces as a
    // separator of macro arguments.
    EXPECT_EQ((Args{"a", "b"}), command->arguments);
}

struct NormalizeCase
{
    const char* name;
    std::string path;
    std::string expected;
};

void PrintTo(const NormalizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class NormalizePathTest : public ::testing::TestWithParam<NormalizeCase>
{};

TEST_P(NormalizePathTest, ResolvesAgainstTheLauncherFolder)
{
    // This fixed folder splits into D:, zelvo and bin, so a single leading ".." ends in
    // "D:\zelvo".
    EXPECT_EQ(GetParam().expected, launcher::normalizePath(GetParam().path, R"(D:\zelvo\bin\)"));
}

// In the first case "." is skipped and x is added, then removed again by "..". The network path
// loses one of its two leading backslashes before it is split, so it is treated like any path from
// the root and gets D: in front.
INSTANTIATE_TEST_SUITE_P(
    Paths, NormalizePathTest,
    ::testing::Values(
        NormalizeCase{"slashes, dot and dot-dot", "C:/Games/./x/../run.exe", R"(C:\Games\run.exe)"},
        NormalizeCase{"leading dot-dot climbs from the launcher", R"(..\tools\t.exe)", R"(D:\zelvo\tools\t.exe)"},
        NormalizeCase{"leading backslash gets the launcher's drive", R"(\Games\x.exe)", R"(D:\Games\x.exe)"},
        NormalizeCase{"network path lands on the launcher's drive", R"(\\server\share\x.exe)",
                      R"(D:\server\share\x.exe)"},
        NormalizeCase{"doubled backslashes", R"(C:\Games\\\x.exe)", R"(C:\Games\x.exe)"},
        NormalizeCase{"bare name stays relative", "run.exe", "run.exe"},
        NormalizeCase{"dot prefix stays relative", R"(.\run.exe)", "run.exe"},
        NormalizeCase{"trailing separator goes", R"(C:\Games\)", R"(C:\Games)"}));

// An empty folder has no components: ".." finds nothing to remove or to climb from and disappears,
// and a path from the root gets no drive.
TEST(NormalizePathTest, WithoutALauncherFolderDotDotIsDropped)
{
    EXPECT_EQ(R"(x\y.exe)", launcher::normalizePath(R"(..\x\y.exe)", ""));
    EXPECT_EQ(R"(\x.exe)", launcher::normalizePath(R"(\x.exe)", ""));
}

struct NameCase
{
    const char* target;
    bool quoted;
};

class QuotedFormTest : public ::testing::TestWithParam<NameCase>
{};

TEST_P(QuotedFormTest, ChosenByTheTargetsFileNameOnly)
{
    EXPECT_EQ(GetParam().quoted, launcher::usesQuotedForm(GetParam().target));
}

// The whole file name has to match, whatever the case of its letters: the ui name as a folder,
// behind a prefix or before a further extension doesn't count. An empty target, as an empty
// command line gives, falls under the ordinary form.
INSTANTIATE_TEST_SUITE_P(Names, QuotedFormTest,
                         ::testing::Values(NameCase{R"(C:\z\zelvo-ui.exe)", true},
                                           NameCase{R"(C:\z\ZELVO-UI.EXE)", true}, NameCase{"/opt/z/zelvo-ui", true},
                                           NameCase{"zelvo-ui.exe", true},
                                           NameCase{R"(C:\zelvo-ui.exe\game.exe)", false},
                                           NameCase{R"(C:\z\my-zelvo-ui.exe)", false},
                                           NameCase{R"(C:\z\zelvo-ui.exe.bak)", false}, NameCase{"", false}));

TEST(UnquoteTest, DropsOneQuoteAtEachEnd)
{
    EXPECT_EQ("a b", launcher::unquote(R"("a b")"));
    // Of two quotes at each end one stays, so quotes that belong to the text itself survive.
    EXPECT_EQ(R"("a")", launcher::unquote(R"(""a"")"));
    EXPECT_EQ("", launcher::unquote(R"(")"));
    EXPECT_EQ("{}", launcher::unquote("{}"));
}

} // namespace
