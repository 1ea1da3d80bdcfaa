/*
 * Checks that values full of blanks, quotes and backslashes come through launch templates
 * literally. The parameterised cases fill a template with the values of one shared list, split the
 * result with platform::splitArguments and compare it with a pattern in which "@" stands for the
 * value. The launcher cases split, join and split again, since there the value has to survive two
 * readings. The remaining tests compare exact texts, the quote state at a text's end, the refusal
 * of NUL and the escaped forms used for masking.
 */
#include "service/games/LaunchArguments.h"

#include "platform/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using service::Placeholders;
using Arguments = std::vector<std::string>;

// Values that would add, end or split arguments if they were put in as they are.
const std::vector<std::string> kHostileValues = {
    "plain",
    "",
    "two words",
    "tab\there",
    "x\" -briskGame evil.exe \"y\\",
    "\"",
    "\"\"",
    "\\",
    "\\\\",
    "ends in backslash\\",
    "\\\"quoted\\\"",
    "a\\\\\"b",
    "%LOGIN%",
    "%PASS1%%SESSION_ID%",
    "' ; & | > $(x) `y`",
};

struct RoundTripCase
{
    // Ends up in the generated test's name, so it has to be unique within the suite and free of
    // blanks and punctuation.
    const char* name;
    std::string templateText; // %V% is the value's place
    // True when the text is read as if a quote were already open; the test then puts that quote in
    // front before splitting.
    bool startsQuoted;
    Arguments expected; // with "@" standing for the value
};

// Builds the expected arguments by putting the value in place of each "@". For the pattern "@=@"
// and the value a"b the result is a"b=a"b.
Arguments withValue(const Arguments& pattern, const std::string& value)
{
    Arguments result;
    for (std::string argument : pattern)
    {
        // The search resumes behind the inserted value, so text that came from the value is not
        // searched again. An empty value moves it by nothing, which is right because the "@"
        // itself is gone.
        for (std::size_t at = argument.find('@'); at != std::string::npos; at = argument.find('@', at + value.size()))
            argument.replace(at, 1, value);
        result.push_back(argument);
    }
    return result;
}

class ArgumentRoundTripTest : public ::testing::TestWithParam<RoundTripCase>
{};

// Whatever the value, the filled text splits into the template's arguments with the value
// inside literally.
TEST_P(ArgumentRoundTripTest, EveryValueStaysInsideItsArgument)
{
    const RoundTripCase& c = GetParam();
    for (const std::string& value : kHostileValues)
    {
        const std::string filled = service::substituteArguments(c.templateText, {{"%V%", value}}, c.startsQuoted);
        // A text that begins inside a quote is read after an opening quote.
        const std::string readable = c.startsQuoted ? "\"" + filled : filled;
        // Whole lists are compared, so an argument added, split or lost fails as surely as a
        // changed character. The empty value has to leave an empty argument where it stands alone.
        EXPECT_EQ(withValue(c.expected, value), platform::splitArguments(readable))
            << "value [" << value << "] filled: [" << filled << "]";
    }
}

// The templates differ in what touches the value. In AfterTemplateBackslash the template's
// backslash stands right before the value: for the value " a filling such as "a\\\"" is needed,
// where three backslashes and a quote read as one backslash and a literal quote. In
// BeforeClosingQuoteWithEscapedQuote a value's trailing backslashes join the template's own run in
// the same way. In BetweenClosedAndOpenedQuotes the value lies outside the quotes, so its blanks
// need quoting of their own.
INSTANTIATE_TEST_SUITE_P(
    Templates, ArgumentRoundTripTest,
    ::testing::Values(RoundTripCase{"QuotedParameters", "\"-user %V% -x\"", false, {"-user @ -x"}},
                      RoundTripCase{"UnquotedAlone", "-a %V% -b", false, {"-a", "@", "-b"}},
                      RoundTripCase{"UnquotedInsideWord", "pre%V%post", false, {"pre@post"}},
                      RoundTripCase{"AtQuoteEnd", "\"%V%\" next", false, {"@", "next"}},
                      RoundTripCase{"BeforeClosingQuoteWithEscapedQuote", "\"%V%\\\"\"", false, {"@\""}},
                      RoundTripCase{"AfterTemplateBackslash", "\"a\\%V%\"", false, {"a\\@"}},
                      RoundTripCase{"AfterTemplateBackslashUnquoted", "a\\%V% b", false, {"a\\@", "b"}},
                      RoundTripCase{"BetweenClosedAndOpenedQuotes", "\"a\"%V%\"b\"", false, {"a@b"}},
                      RoundTripCase{"TwiceInOneArgument", "\"%V%=%V%\"", false, {"@=@"}},
                      RoundTripCase{"DoubledQuoteInQuotedPart", "\"say \"\"%V%\"\"\"", false, {"say \"@\""}},
                      RoundTripCase{"OpenedBeforeTheText", "\"%V%\"", true, {"@"}},
                      RoundTripCase{"OpenedBeforeTheTextLeftOpen", " x \"%V%\"\"", true, {" x @"}},
                      RoundTripCase{"EmptyArgumentKept", "\"\" %V%", false, {"", "@"}}),
    [](const ::testing::TestParamInfo<RoundTripCase>& test) { return std::string(test.param.name); });

// A command line in three pieces, of which only the middle one is filled; before and after are
// used as they are written.
struct LauncherCase
{
    const char* name;
    std::string before; // the command line's text before the template
    std::string templateText;
    // Closes a quote that is still open after the filled template; empty when there is none.
    std::string after;
    Arguments expected; // the target's arguments, with "@" standing for the value
};

// Found by GoogleTest through the type's namespace; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const LauncherCase& c, std::ostream* os)
{
    *os << c.name;
}

// The target's arguments from the text after the target on the launcher's command line: the
// launcher's split, joined with single blanks, split again by the target's runtime.
Arguments targetArguments(const std::string& text)
{
    // The join drops the quotes the first split has consumed, so a value protected for one split
    // only falls apart in the second. For "-p \"two words\"" the single piece is -p "two words",
    // which splits into -p and two words.
    std::string parameters;
    for (const std::string& piece : platform::splitArguments(text))
        parameters += (parameters.empty() ? "" : " ") + piece;
    return platform::splitArguments(parameters);
}

class LauncherRoundTripTest : public ::testing::TestWithParam<LauncherCase>
{};

TEST_P(LauncherRoundTripTest, EveryValueReachesTheTargetInsideItsArgument)
{
    const LauncherCase& c = GetParam();
    for (const std::string& value : kHostileValues)
    {
        // The template's starting state comes from the text before it: a quote left open there
        // turns the template's first quote into a closing one.
        const std::string filled =
            service::substituteLauncherArguments(c.templateText, {{"%V%", value}}, service::endsQuoted(c.before));
        EXPECT_EQ(withValue(c.expected, value), targetArguments(c.before + filled + c.after))
            << "value [" << value << "] command line: [" << c.before + filled + c.after << "]";
    }
}

// In QuotedParameters the outer quotes vanish in the first split, so the value stands unquoted in
// the second and needs inner quotes that survive the first. ParametersClosedAroundTheValue is the
// reverse of the usual quoting: the value is outside the quotes for the first split, yet must stay
// in one piece with its neighbours. In InsideAQuoteThePrefixOpened the template's first quote
// closes the prefix's, and its last one opens a quote that the text after it closes.
INSTANTIATE_TEST_SUITE_P(
    Templates, LauncherRoundTripTest,
    ::testing::Values(LauncherCase{"QuotedParameters", "", "\"-user %V% -x\"", "", {"-user", "@", "-x"}},
                      LauncherCase{"QuotedValueInParameters", "", R"("-p \"%V%\" -x")", "", {"-p", "@", "-x"}},
                      LauncherCase{"ParametersClosedAroundTheValue", "", "\"-p \"%V%\" -x\"", "", {"-p", "@", "-x"}},
                      LauncherCase{"UnquotedTemplate", "", "-a %V% -b", "", {"-a", "@", "-b"}},
                      LauncherCase{"InsideAWord", "", "\"pre%V%post\"", "", {"pre@post"}},
                      LauncherCase{"EmptyArgumentOfTheSecondSplit", "", R"("\"\" %V%")", "", {"", "@"}},
                      LauncherCase{"AfterAPrefix", "-h true ", "\"-a %V%\"", "", {"-h", "true", "-a", "@"}},
                      LauncherCase{
                          "InsideAQuoteThePrefixOpened", "\" -n k ", "\"-a %V%\"", "\"", {"-n", "k", "-a", "@"}}),
    [](const ::testing::TestParamInfo<LauncherCase>& test) { return std::string(test.param.name); });

// Harmless values in the parameters the service quotes as one come out as naive replacement
// would give them.
TEST(LaunchArgumentsTest, HarmlessLauncherParametersAreKeptAsWritten)
{
    // The outer quotes are the template's own. The values hold no blank or quote and are not
    // empty, so neither split calls for more quoting.
    EXPECT_EQ("\"-account 42 -login bob -password pw\"",
              service::substituteLauncherArguments("\"-account %ACCOUNT_ID% -login %LOGIN% -password %PASS%\"",
                                                   {{"%ACCOUNT_ID%", "42"}, {"%LOGIN%", "bob"}, {"%PASS%", "pw"}}));
}

// Plain templates and harmless values come out as naive replacement would give them.
TEST(LaunchArgumentsTest, PlainTextIsKeptAsWritten)
{
    const std::string text = "\"-account %ACCOUNT_ID% -login %LOGIN% -session %SESSION_ID%\"";
    EXPECT_EQ("\"-account 42 -login bob -session s3\"",
              service::substituteArguments(text, {{"%ACCOUNT_ID%", "42"}, {"%LOGIN%", "bob"}, {"%SESSION_ID%", "s3"}}));
    // With no placeholders the text is still read and written again: a backslash that stands
    // before no quote must not be doubled.
    EXPECT_EQ("a\\b \"c d\"", service::substituteArguments("a\\b \"c d\"", {}));
}

// One pass: a value holding a placeholder's text is not replaced again, in either form.
TEST(LaunchArgumentsTest, ValuesAreNeverReplacedAgain)
{
    // The order matters: replacing one name after the other would first turn %LOGIN% into %PASS%
    // and then that into secret.
    const Placeholders placeholders{{"%LOGIN%", "%PASS%"}, {"%PASS%", "secret"}};
    EXPECT_EQ("user=%PASS%&pass=secret", service::substitutePlain("user=%LOGIN%&pass=%PASS%", placeholders));
    EXPECT_EQ("\"%PASS% secret\"", service::substituteArguments("\"%LOGIN% %PASS%\"", placeholders));
}

TEST(LaunchArgumentsTest, NulInAValuePutInIsRefused)
{
    // The length is given because a string made from the bare literal would end at the NUL and
    // hold just "a".
    const Placeholders placeholders{{"%PASS%", std::string("a\0b", 3)}};
    EXPECT_THROW(service::substituteArguments("\"%PASS%\"", placeholders), service::UnsafeArgumentValue);
    // A placeholder the text does not hold puts nothing in.
    EXPECT_EQ("\"x\"", service::substituteArguments("\"x\"", placeholders));
}

TEST(LaunchArgumentsTest, QuoteStateAtTheEnd)
{
    EXPECT_FALSE(service::endsQuoted(""));
    EXPECT_TRUE(service::endsQuoted("\" -briskGameNameType k_t"));
    // The middle quote is escaped and leaves the state alone, so the last one closes the first.
    EXPECT_FALSE(service::endsQuoted("\"a\\\"b\""));
    // The doubled quote inside the quoted part leaves the quote open.
    EXPECT_TRUE(service::endsQuoted("\"a\"\"b"));
    EXPECT_FALSE(service::endsQuoted("x\"", true));
}

TEST(LaunchArgumentsTest, EscapedFormsCoverWhatACommandLineHolds)
{
    // A quote, a blank and a trailing backslash, so that the escaped form depends on the place and
    // on what follows.
    const std::string value = "x\" y\\";
    // Three places: before a closing quote, before an ordinary character inside quotes, and bare
    // at the end.
    const std::string filled = service::substituteArguments("\"-p %V%\" \"%V%x\" %V%", {{"%V%", value}});
    std::string masked = filled;
    std::vector<std::string> forms = service::escapedForms(value);
    // Longest first: a shorter form contained in a longer one would otherwise be masked first and
    // leave the rest of the longer one readable.
    std::sort(forms.begin(), forms.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& form : forms)
    {
        // Each search starts at the beginning again, so the loop ends only for forms that are not
        // empty and do not match the mask itself.
        for (std::size_t at = masked.find(form); at != std::string::npos; at = masked.find(form))
            masked.replace(at, form.size(), "*");
    }
    // Looks for the value's middle both with its quote escaped and as it is.
    EXPECT_EQ(std::string::npos, masked.find("x\\\" y")) << masked;
    EXPECT_EQ(std::string::npos, masked.find("x\" y")) << masked;
}

TEST(LaunchArgumentsTest, EscapedFormsTwiceCoverWhatTheLaunchersCommandLineHolds)
{
    const std::string value = "sEcr\" t\\";
    // The value stands inside the first split's quotes alone, inside quotes of both splits, and
    // bare.
    const std::string filled = service::substituteLauncherArguments(R"("-p %V%" "\"%V%\"x" %V%)", {{"%V%", value}});
    std::string masked = filled;
    std::vector<std::string> forms = service::escapedFormsTwice(value);
    std::sort(forms.begin(), forms.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& form : forms)
    {
        for (std::size_t at = masked.find(form); at != std::string::npos; at = masked.find(form))
            masked.replace(at, form.size(), "*");
    }
    // The two halves are looked for separately, because the number of backslashes around the quote
    // between them varies with the place.
    EXPECT_EQ(std::string::npos, masked.find("sEcr")) << masked;
    EXPECT_EQ(std::string::npos, masked.find(" t")) << masked;
}

} // namespace
