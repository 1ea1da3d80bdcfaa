/*
 * Checks splitCommandLine and splitProgramName with one table and one test body each. The
 * SplitCase table compares whole vectors, so it covers the name, the arguments and the seam
 * between them. The HeadCase table looks at what a vector cannot show: the rest as raw text and
 * the flag for an open quote. Raw literals show backslashes and quotes as the command line has
 * them, while tabs and UTF-8 bytes are written as escapes.
 */
#include "platform/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

struct SplitCase
{
    const char* name;
    std::string commandLine;
    Args expected;
};

// GoogleTest finds this overload by the argument's namespace and prints the case's name for a
// parameter instead of its bytes.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name;
}

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase>
{};

TEST_P(SplitCommandLineTest, FollowsTheCRuntimeRules)
{
    EXPECT_EQ(GetParam().expected, platform::splitCommandLine(GetParam().commandLine));
}

// The same text "C:\dir\\" gives two results: as program name it keeps both final backslashes, as
// argument the pair before the closing quote becomes one. In a\\\\"b c" the four backslashes
// become two and the quote opens a part, so the blank before c does not split. In the JSON case
// the blank after the colon lies outside quotes, hence two pieces.
INSTANTIATE_TEST_SUITE_P(
    Rules, SplitCommandLineTest,
    ::testing::Values(
        SplitCase{"plain", R"(prog a b c)", {"prog", "a", "b", "c"}},
        SplitCase{"tabs and runs of blanks", "prog \t a  \t b", {"prog", "a", "b"}},
        SplitCase{"quoted program with blanks", R"("C:\Program Files\x.exe" -y)", {R"(C:\Program Files\x.exe)", "-y"}},
        SplitCase{"program keeps backslashes before quotes", R"("C:\dir\\" a)", {R"(C:\dir\\)", "a"}},
        SplitCase{"quote inside program name", R"(C:\Pro"gram Fi"les\x.exe a)", {R"(C:\Program Files\x.exe)", "a"}},
        SplitCase{"quoted argument with blanks", R"(p "a b" c)", {"p", "a b", "c"}},
        SplitCase{"quoted piece inside an argument", R"(p d"e f"g h)", {"p", "de fg", "h"}},
        SplitCase{"backslashes without quote are literal", R"(p a\\b c\d)", {"p", R"(a\\b)", R"(c\d)"}},
        SplitCase{"odd backslashes escape the quote", R"(p a\\\"b c)", {"p", R"(a\"b)", "c"}},
        SplitCase{"one backslash escapes the quote", R"(p \"x\")", {"p", R"("x")"}},
        SplitCase{"even backslashes then a quote", R"(p a\\\\"b c" d)", {"p", R"(a\\b c)", "d"}},
        SplitCase{"trailing backslashes in a quoted argument", R"(p "C:\dir\\" e)", {"p", R"(C:\dir\)", "e"}},
        SplitCase{"doubled quote inside quotes", R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
        SplitCase{"empty argument", R"(p "" x)", {"p", "", "x"}},
        SplitCase{"empty argument at the end", R"(p x "")", {"p", "x", ""}},
        SplitCase{"unclosed quote takes the rest", R"(p "a b)", {"p", "a b"}},
        SplitCase{"json loses its quotes", R"(p {"name": "x"})", {"p", "{name:", "x}"}},
        SplitCase{"program only", R"("C:\x.exe")", {R"(C:\x.exe)"}},
        SplitCase{"quoted program followed by one blank", R"("C:\x.exe" )", {R"(C:\x.exe)"}},
        SplitCase{"empty", "", {}}, SplitCase{"blanks only", "   ", {}},
        SplitCase{"utf-8 passes through",
                  "p \xc3\xa9t\xc3\xa9 \"\xe6\x97\xa5 \xe6\x9c\xac\"",
                  {"p", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5 \xe6\x9c\xac"}}));

struct HeadCase
{
    const char* name;
    std::string commandLine;
    std::string program;
    std::string rest;
    bool unterminated;
};

void PrintTo(const HeadCase& c, std::ostream* os)
{
    *os << c.name;
}

class SplitProgramNameTest : public ::testing::TestWithParam<HeadCase>
{};

TEST_P(SplitProgramNameTest, KeepsTheRestAsWritten)
{
    // One call gives all three results, so a blank lost between name and rest shows up in one of
    // the comparisons.
    const platform::CommandLineHead head = platform::splitProgramName(GetParam().commandLine);
    EXPECT_EQ(GetParam().program, head.program);
    EXPECT_EQ(GetParam().rest, head.rest);
    EXPECT_EQ(GetParam().unterminated, head.unterminatedQuote);
}

// In "p"  two the first blank ends the name and the second stays in the rest. With the unclosed
// quote the blank before -a counts as quoted, so the name takes the whole line, the rest is empty
// and the flag is set.
INSTANTIATE_TEST_SUITE_P(Heads, SplitProgramNameTest,
                         ::testing::Values(HeadCase{"json after a quoted program", R"("C:\ui.exe" {"a": "b c\\"})",
                                                    R"(C:\ui.exe)", R"({"a": "b c\\"})", false},
                                           HeadCase{"only the first blank is taken", R"("p"  two)", "p", " two", false},
                                           HeadCase{"empty arguments", R"("C:\x y\p.exe" )", R"(C:\x y\p.exe)", "",
                                                    false},
                                           HeadCase{"no arguments at all", R"("p")", "p", "", false},
                                           HeadCase{"unquoted program", "/bin/p -a", "/bin/p", "-a", false},
                                           HeadCase{"unclosed quote", R"("C:\p.exe -a)", R"(C:\p.exe -a)", "", true}));

} // namespace
