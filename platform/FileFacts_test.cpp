/*
 * Checks the path facts against a real temporary folder. SetUp makes a folder, a file, a link to
 * each and a dangling link; the table then puts a path through both overloads of fileExists and
 * isFolder, through isFile and through nearestExistingFolder. The link test reads targets from the
 * same layout, while the mark test works on text alone.
 */
#include "platform/FileFacts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

struct FactCase
{
    const char* name; // below the test's folder; "" is the empty path itself
    bool exists;
    bool folder;
    bool file;
    const char* nearest; // the nearest existing folder below the test's folder ("" for itself), or "/"
};

class FileFactsTest : public ::testing::TestWithParam<FactCase>
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zelvo-facts-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so pattern must be writable and
        // holds the folder's path afterwards.
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        base = pattern;
        fs::create_directory(base + "/folder");
        std::ofstream(base + "/file") << "x";
        fs::create_directory_symlink(base + "/folder", base + "/link-to-folder");
        fs::create_symlink(base + "/file", base + "/link-to-file");
        fs::create_symlink(base + "/gone", base + "/dangling");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    std::string path(const char* name) const { return *name == '\0' ? std::string() : base + "/" + name; }

    std::string base;
};

TEST_P(FileFactsTest, FollowsLinksAndNeverThrows)
{
    const std::string host = path(GetParam().name);
    EXPECT_EQ(GetParam().exists, platform::fileExists(host));
    EXPECT_EQ(GetParam().folder, platform::isFolder(host));
    EXPECT_EQ(GetParam().exists, platform::fileExists(host.c_str()));
    EXPECT_EQ(GetParam().folder, platform::isFolder(host.c_str()));
    EXPECT_EQ(GetParam().file, platform::isFile(host));
    const std::string nearest = GetParam().nearest;
    // Turns the table's short form into a path: "/" stays, "" means the test's folder, "folder"
    // becomes base + "/folder".
    const std::string expected = nearest == "/" ? nearest : nearest.empty() ? base : base + "/" + nearest;
    EXPECT_EQ(expected, platform::nearestExistingFolder(host));
}

// "file/below" climbs past the file, which is no folder, to the test's folder; "folder/" is a
// folder already and keeps its slash.
INSTANTIATE_TEST_SUITE_P(
    Paths, FileFactsTest,
    ::testing::Values(FactCase{"folder", true, true, false, "folder"},
                      FactCase{"folder/", true, true, false, "folder/"}, FactCase{"file", true, false, true, ""},
                      FactCase{"link-to-folder", true, true, false, "link-to-folder"},
                      FactCase{"link-to-file", true, false, true, ""}, FactCase{"dangling", false, false, false, ""},
                      FactCase{"missing", false, false, false, ""}, FactCase{"file/below", false, false, false, ""},
                      FactCase{"folder/new/deeper", false, false, false, "folder"},
                      FactCase{"link-to-folder/new", false, false, false, "link-to-folder"},
                      FactCase{"", false, false, false, "/"}));

// Shares the fixture but has no parameter, so GetParam must not be called here.
TEST_F(FileFactsTest, ALinksTargetIsReadAsWrittenEvenWhenItLeadsNowhere)
{
    std::string target;
    ASSERT_TRUE(platform::readLinkTarget(path("dangling"), target));
    EXPECT_EQ(base + "/gone", target);
    // 4003 characters, below the 4096 bytes readLinkTarget starts with, so one read is enough.
    const std::string longName = "../" + std::string(4000, 'n');
    fs::create_symlink(longName, base + "/long");
    ASSERT_TRUE(platform::readLinkTarget(path("long"), target));
    EXPECT_EQ(longName, target);
    // errno tells the two failures apart and has to be checked before another call can change it.
    EXPECT_FALSE(platform::readLinkTarget(path("file"), target));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_FALSE(platform::readLinkTarget(path("missing"), target));
    EXPECT_EQ(ENOENT, errno);
}

TEST(WithoutDeletedMarkTest, DropsOnlyATrailingMark)
{
    EXPECT_EQ("/a/b", platform::withoutDeletedMark("/a/b (deleted)"));
    EXPECT_EQ("/a (deleted)/b", platform::withoutDeletedMark("/a (deleted)/b"));
    EXPECT_EQ("/a/b", platform::withoutDeletedMark("/a/b"));
    // The mark alone stays, since a path must be longer than the mark to lose it; the result is
    // thus not emptied.
    EXPECT_EQ(" (deleted)", platform::withoutDeletedMark(" (deleted)"));
}

} // namespace
