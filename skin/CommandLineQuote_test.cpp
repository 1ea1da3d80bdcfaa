/*
 * Checks quoting in both directions: the exact text that quoteArgument writes, then that
 * platform::splitArguments turns this text back into the original argument.
 */
#include "skin/CommandLineQuote.h"

#include "platform/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string narrow(const std::u16string& text)
{
    return std::string(text.begin(), text.end()); // the cases are ASCII
}

// Widens char by char without decoding, which is right only for ASCII.
std::u16string widen(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

struct QuoteCase
{
    std::string argument;
    std::string written;
};

class QuoteArgumentTest : public ::testing::TestWithParam<QuoteCase>
{};

TEST_P(QuoteArgumentTest, TheRuntimeSplitsItBackIntoTheSameArgument)
{
    const std::string written = narrow(skin::quoteArgument(widen(GetParam().argument)));
    EXPECT_EQ(GetParam().written, written);
    // The neighbours on both sides expose an argument that splits in two, swallows the next one or
    // vanishes when empty.
    const std::vector<std::string> split = platform::splitArguments("first " + written + " last");
    EXPECT_EQ((std::vector<std::string>{"first", GetParam().argument, "last"}), split);
}

// In the case a\"b, the one backslash before the quote becomes 1 * 2 + 1 = 3. A trailing backslash
// is doubled only when blanks force a closing quote after it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, QuoteArgumentTest,
    ::testing::Values(QuoteCase{"plain", "plain"}, QuoteCase{"C:\\Games\\App", "C:\\Games\\App"}, QuoteCase{"", "\"\""},
                      QuoteCase{"D:\\My Games\\App", "\"D:\\My Games\\App\""},
                      QuoteCase{"D:\\My Games\\App\\", "\"D:\\My Games\\App\\\\\""},
                      QuoteCase{"D:\\Games\\App\\\\", "D:\\Games\\App\\\\"},
                      QuoteCase{"say \"hi\"", "\"say \\\"hi\\\"\""}, QuoteCase{"a\\\"b", "\"a\\\\\\\"b\""},
                      QuoteCase{"tab\there", "\"tab\there\""},
                      QuoteCase{"http://h/x y?a=\"1\"&b=$(id)", "\"http://h/x y?a=\\\"1\\\"&b=$(id)\""}));

} // namespace
