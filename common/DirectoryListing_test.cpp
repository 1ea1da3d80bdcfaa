#include "common/DirectoryListing.h"
#include "common/FileFilter.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

namespace {

struct ListingCase
{
    const char* name;
    bool recursive;
    FileFilter filter;
    std::set<std::string> files;
    std::set<std::string> directories;
};

class DirectoryListingTest : public ::testing::TestWithParam<ListingCase>
{
protected:
    // top.txt, notes.log, docs\readme.txt, docs\deep\x.txt, skip\y.txt, a link to top.txt.
    void SetUp() override
    {
        for (const char* folder : {"/list/docs/deep", "/list/skip"})
            Poco::File(root.tempHost() + folder).createDirectories();
        for (const char* file :
             {"/list/top.txt", "/list/notes.log", "/list/docs/readme.txt", "/list/docs/deep/x.txt", "/list/skip/y.txt"})
            Poco::File(root.tempHost() + file).createFile();
        ASSERT_EQ(0,
                  ::symlink((root.tempHost() + "/list/top.txt").c_str(), (root.tempHost() + "/list/link.txt").c_str()));
    }

    TestMachineRoot root;
};

TEST_P(DirectoryListingTest, ListsRelativePathsThroughTheFilter)
{
    const DirectoryListing listing(root.tempWindows() + "\\list", GetParam().recursive, &GetParam().filter);
    EXPECT_EQ(root.tempWindows() + "\\list\\", listing.directory());
    EXPECT_EQ(GetParam().files, listing.files());
    EXPECT_EQ(GetParam().directories, listing.directories());
}

INSTANTIATE_TEST_SUITE_P(
    Filters, DirectoryListingTest,
    ::testing::Values(ListingCase{"FlatEverything", false, FileFilter(), {"notes.log", "top.txt"}, {"docs", "skip"}},
                      ListingCase{"RecursiveEverything",
                                  true,
                                  FileFilter(),
                                  {"docs\\deep\\x.txt", "docs\\readme.txt", "notes.log", "skip\\y.txt", "top.txt"},
                                  {"docs", "docs\\deep", "skip"}},
                      ListingCase{"IncludeFilesByWholeName",
                                  true,
                                  FileFilter("", ".*\\.txt"),
                                  {"docs\\deep\\x.txt", "docs\\readme.txt", "skip\\y.txt", "top.txt"},
                                  {"docs", "docs\\deep", "skip"}},
                      ListingCase{"PartialMatchIsNoMatch", false, FileFilter("", "txt"), {}, {"docs", "skip"}},
                      ListingCase{"ExcludeDirectoriesAndFiles",
                                  true,
                                  FileFilter("", "", "skip|deep", "notes\\..*"),
                                  {"docs\\readme.txt", "top.txt"},
                                  {"docs"}},
                      ListingCase{"IncludeDirectoriesLimitsDeeperFiles",
                                  true,
                                  FileFilter("docs"),
                                  {"docs\\deep\\x.txt", "docs\\readme.txt", "notes.log", "top.txt"},
                                  {"docs"}}),
    [](const ::testing::TestParamInfo<ListingCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST(DirectoryListingMissing, ListsNothingAndSaysSo)
{
    TestMachineRoot root;
    LogCapture capture;
    const DirectoryListing listing(root.tempWindows() + "\\absent", true);
    EXPECT_TRUE(listing.files().empty());
    EXPECT_TRUE(listing.directories().empty());
    EXPECT_EQ(std::vector<std::string>{"Directory does not exists: " + root.tempWindows() + "\\absent\\"},
              capture.texts(Poco::Message::PRIO_INFORMATION));
}

} // namespace
