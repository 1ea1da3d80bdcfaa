/*
 * Runs the URL and path functions over tables of texts and expected results, one parameterised
 * fixture for each function or outcome. The lenient joins are checked for resolving dots, keeping
 * the form of the base and leaving absolute names alone. For the strict join there are two tables,
 * names that must pass and names that must be refused, and both also ask isSafeRelativeName(), so
 * that the check and the join cannot drift apart.
 */
#include "common/UrlOrPath.h"

#include "common/UpdaterError.h"

#include <gtest/gtest.h>

namespace {

// A text and whether it counts as an HTTP(S) URL.
struct UrlCase
{
    const char* text;
    bool url;
};
class IsHttpUrlTest : public ::testing::TestWithParam<UrlCase>
{};

TEST_P(IsHttpUrlTest, RecognisesOnlyHttpAndHttpsSchemes)
{
    // The text is added to the failure message because the rows carry no name.
    EXPECT_EQ(GetParam().url, Utilities::isHttpUrl(GetParam().text)) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, IsHttpUrlTest,
                         ::testing::Values(UrlCase{"http://cdn.example.test/game/", true},
                                           UrlCase{"https://cdn.example.test/game/", true},
                                           UrlCase{"HTTPS://CDN/", true}, UrlCase{"Http://cdn/", true},
                                           // Names that merely begin with "http" are names.
                                           UrlCase{"http_cache\\a.dat", false}, UrlCase{"httpdocs", false},
                                           UrlCase{"http:/x", false}, UrlCase{"ftp://cdn/", false},
                                           UrlCase{"C:\\http\\x", false}, UrlCase{"", false}));

// A name, the base it is joined onto and the exact text expected.
struct JoinCase
{
    const char* name;
    const char* base;
    const char* joined;
};
class JoinUrlOrPathTest : public ::testing::TestWithParam<JoinCase>
{};

TEST_P(JoinUrlOrPathTest, JoinsInTheFormOfTheBase)
{
    // One side is a std::string, so the contents are compared and not the pointers.
    EXPECT_EQ(GetParam().joined, Utilities::joinUrlOrPath(GetParam().name, GetParam().base));
}

// In the row with three "..", the first two remove b and a, and the third finds nothing left and
// is dropped at the host. "a\.." ends in a folder, so its result keeps the trailing backslash, and
// the bare "C:" gains a separator.
INSTANTIATE_TEST_SUITE_P(
    Names, JoinUrlOrPathTest,
    ::testing::Values(JoinCase{"data\\maps\\a.pak", "http://cdn.test/game/", "http://cdn.test/game/data/maps/a.pak"},
                      JoinCase{"data\\a.pak", "http://cdn.test/game", "http://cdn.test/game/data/a.pak"},
                      JoinCase{"a.pak", "https://cdn.test", "https://cdn.test/a.pak"},
                      JoinCase{"..\\..\\..\\x.pak", "http://cdn.test/a/b/", "http://cdn.test/x.pak"},
                      JoinCase{"..\\x\\y.dat", "C:\\Games\\Foo", "C:\\Games\\x\\y.dat"},
                      JoinCase{"a/./b/../c.dat", "C:\\Games\\Foo\\", "C:\\Games\\Foo\\a\\c.dat"},
                      JoinCase{"a\\..", "C:\\Games\\Foo", "C:\\Games\\Foo\\"},
                      JoinCase{"a.dat", "c:\\games", "c:\\games\\a.dat"}, JoinCase{"a.dat", "C:", "C:\\a.dat"},
                      JoinCase{"a\\b.dat", "/srv/dist", "/srv/dist/a/b.dat"},
                      JoinCase{"x", "\\\\server\\share\\d", "\\\\server\\share\\d\\x"},
                      // A name that begins with "http" is still a name.
                      JoinCase{"http_cache\\a.dat", "http://cdn.test/game/", "http://cdn.test/game/http_cache/a.dat"},
                      JoinCase{"http_cache\\a.dat", "D:\\Dist", "D:\\Dist\\http_cache\\a.dat"},
                      // Blanks, parentheses and '%' are kept as written.
                      JoinCase{"Program Files (x86)\\a b%41.dat", "C:\\", "C:\\Program Files (x86)\\a b%41.dat"},
                      // URLs and absolute paths come back unchanged.
                      JoinCase{"HTTPS://mirror.test/a.pak", "C:\\Games", "HTTPS://mirror.test/a.pak"},
                      JoinCase{"C:\\abs\\..\\x", "http://cdn.test/", "C:\\abs\\..\\x"},
                      JoinCase{"\\\\server\\x", "C:\\Games", "\\\\server\\x"},
                      JoinCase{"/srv/x", "C:\\Games", "/srv/x"}));

struct DirectoryCase
{
    const char* text;
    const char* directory;
};
class ToDirectoryUrlOrPathTest : public ::testing::TestWithParam<DirectoryCase>
{};

// The separator added must match the form of the text: '/' for URLs and host paths, a backslash
// for the rest, including relative names.
TEST_P(ToDirectoryUrlOrPathTest, EndsWithOneSeparatorOfItsForm)
{
    EXPECT_EQ(GetParam().directory, Utilities::toDirectoryUrlOrPath(GetParam().text));
}

// The doubled '/' in "C:/Games//Foo/" collapses because folder paths are normalised. The empty
// text stays empty, since a separator alone would mean a root.
INSTANTIATE_TEST_SUITE_P(Texts, ToDirectoryUrlOrPathTest,
                         ::testing::Values(DirectoryCase{"http://cdn.test/game\\v2", "http://cdn.test/game/v2/"},
                                           DirectoryCase{"http://cdn.test/game/", "http://cdn.test/game/"},
                                           DirectoryCase{"C:\\Games\\Foo", "C:\\Games\\Foo\\"},
                                           DirectoryCase{"C:/Games//Foo/", "C:\\Games\\Foo\\"},
                                           DirectoryCase{"/srv/dist", "/srv/dist/"},
                                           DirectoryCase{"http_cache", "http_cache\\"}, DirectoryCase{"", ""}));

// A folder, a name that must be accepted and the path they make together.
struct CheckedJoinCase
{
    const char* folder;
    const char* name;
    const char* joined;
};
class JoinCheckedPathTest : public ::testing::TestWithParam<CheckedJoinCase>
{};

TEST_P(JoinCheckedPathTest, KeepsNamesInsideTheFolder)
{
    // Asked separately, so a name wrongly refused shows up here as well as through the exception
    // of the join.
    EXPECT_TRUE(Utilities::isSafeRelativeName(GetParam().name));
    EXPECT_EQ(GetParam().joined, Utilities::joinCheckedPath(GetParam().folder, GetParam().name));
}

// Only a component that is exactly ".." is refused, so "..foo" and "..." are ordinary names.
// "dir\" loses its separator because empty components are dropped, and "/" with "a" gives "/a"
// without a second '/'. Bytes above 0x7F are no control characters and pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    SafeNames, JoinCheckedPathTest,
    ::testing::Values(CheckedJoinCase{"C:\\Games\\Foo", "data\\a.pak", "C:\\Games\\Foo\\data\\a.pak"},
                      CheckedJoinCase{"C:\\Games\\Foo\\", "data/./b//c.pak", "C:\\Games\\Foo\\data\\b\\c.pak"},
                      CheckedJoinCase{"/srv/game", "a\\b", "/srv/game/a/b"}, CheckedJoinCase{"/", "a", "/a"},
                      CheckedJoinCase{"C:\\G", "..foo\\...", "C:\\G\\..foo\\..."},
                      CheckedJoinCase{"C:\\G", "dir\\", "C:\\G\\dir"},
                      CheckedJoinCase{"C:\\G", "\xC3\xA4 b (1).pak", "C:\\G\\\xC3\xA4 b (1).pak"}));

// The parameter is the bad name itself, as the expected outcome is the same for all of them.
class UnsafeNameTest : public ::testing::TestWithParam<const char*>
{};

TEST_P(UnsafeNameTest, IsRefusedAsAnInvalidDistribution)
{
    const std::string name = GetParam();
    EXPECT_FALSE(Utilities::isSafeRelativeName(name));
    try
    {
        Utilities::joinCheckedPath("C:\\Games\\Foo", name);
        // Reached only when the join accepted the name; an exception of another kind is not caught
        // below and fails the test too.
        FAIL() << name;
    }
    catch (const InvalidDistr& e)
    {
        EXPECT_EQ(5, e.code());
        // Position 0 means the message begins with this text; what follows depends on the name.
        EXPECT_EQ(0u, e.message().find("Unsafe name '"));
        // The rows with a control character prove that it is not copied into the message, which
        // could otherwise break a line.
        EXPECT_EQ(std::string::npos, e.message().find_first_of("\x01\n\r"));
    }
}

// The rows cover each ground for refusal: an empty name, a ".." at the start, middle or end, a ':'
// for a drive or a stream, a leading separator, a control character, and names made of "." alone.
// "a\.." is among them although it would resolve to the folder itself.
INSTANTIATE_TEST_SUITE_P(Names, UnsafeNameTest,
                         ::testing::Values("", "..", "..\\x", "a\\..\\..\\x", "a/../b", "a\\..", "C:\\x", "c:x",
                                           "a:stream", "\\x", "/etc/passwd", "\\\\server\\share\\x", "a\\b\x01", "a\nb",
                                           ".", ".\\", "./."));

} // namespace
