/*
 * Checks the demo distribution at two levels: most tests look at the items or the manifest text in
 * memory, and the last one writes a whole distribution to a temporary folder and inspects modes
 * and contents there. They share one helper for options, whose small fixed size keeps them quick
 * and gives the length bounds tested below. Because generation is repeatable, expected values are
 * made by generating the items a second time.
 */
#include "demo/distribution/DemoDistribution.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// The defaults put four files in each of three stages.
demo::DemoOptions options(const std::string& version = "1.0.0", int files = 12, int stages = 3, std::uint32_t seed = 7)
{
    demo::DemoOptions result;
    result.version = version;
    result.files = files;
    result.size = 4096;
    result.stages = stages;
    result.seed = seed;
    return result;
}

TEST(DemoDistributionTest, SameSeedGivesSameBytesAndAnotherSeedOthers)
{
    const auto first = demo::demoItems(options());
    const auto again = demo::demoItems(options());
    const auto other = demo::demoItems(options("1.0.0", 12, 3, 8));
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i)
    {
        EXPECT_EQ(first[i].content, again[i].content);
        EXPECT_NE(first[i].content, other[i].content);
        // An eighth of 4096 is 512, so lengths lie between 3584 and 4608.
        EXPECT_GE(first[i].content.size(), 4096u - 512u);
        EXPECT_LE(first[i].content.size(), 4096u + 512u);
    }
}

TEST(DemoDistributionTest, ANewVersionChangesEveryFourthFileOnly)
{
    const auto old = demo::demoItems(options("1.0.0"));
    const auto next = demo::demoItems(options("1.0.1"));
    for (std::size_t i = 0; i < old.size(); ++i)
    {
        EXPECT_EQ(old[i].path, next[i].path);
        // Checks both directions at once: files 0, 4 and 8 must differ between the versions, and
        // the other nine must be equal.
        EXPECT_EQ(i % 4 != 0, old[i].content == next[i].content) << i;
    }
}

TEST(DemoDistributionTest, EveryStageHoldsFilesAndNoPackMixesStages)
{
    std::set<int> stages;
    std::map<std::string, int> packStage;
    bool plain = false, compressed = false, packed = false;
    // 10 files do not divide evenly into 4 stages, so the rounding is tested too. Files 2, 5 and 8
    // are packed, in stages 1, 3 and 4.
    for (const auto& item : demo::demoItems(options("1", 10, 4)))
    {
        stages.insert(item.stage);
        plain |= item.pack.empty() && !item.compressed;
        compressed |= item.pack.empty() && item.compressed;
        if (!item.pack.empty())
        {
            packed = true;
            // emplace keeps an entry that is already there, so each item is compared with the
            // stage of the first item seen in its pack.
            EXPECT_EQ(item.stage, packStage.emplace(item.pack, item.stage).first->second) << item.pack;
        }
    }
    // Comparing whole sets also refuses a stage outside 1 to 4.
    EXPECT_EQ((std::set<int>{1, 2, 3, 4}), stages);
    EXPECT_TRUE(plain && compressed && packed);
}

TEST(DemoDistributionTest, ManifestListsSortedSlashPathsWithTheirSha1)
{
    // The paths are given in the wrong order and one with a backslash, so both the sorting and the
    // replacement show; the second item covers empty content.
    std::vector<demo::DistributionItem> items(2);
    items[0].path = "data\\b.bin";
    items[0].content = "b";
    items[1].path = "a.txt";
    items[1].content = "";
    EXPECT_EQ("a.txt da39a3ee5e6b4b0d3255bfef95601890afd80709\n"
              "data/b.bin e9d71f5ee7c92d6dc9e92ffdad17b8bd49418f98\n",
              demo::manifestOf(items));
}

struct BadOptions
{
    const char* what;
    demo::DemoOptions options;
};

class DemoOptionsTest : public ::testing::TestWithParam<BadOptions>
{};

// Calls the check alone. demoItems starts with the same check, and writeDemoDistribution calls
// demoItems before it constructs the writer that makes the folder.
TEST_P(DemoOptionsTest, IsRefusedBeforeAnythingIsWritten)
{
    EXPECT_THROW(demo::checkDemoOptions(GetParam().options), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Refused, DemoOptionsTest,
                         ::testing::Values(BadOptions{"no version", options("")},
                                           BadOptions{"no files", options("1", 0, 1)},
                                           BadOptions{"more stages than files", options("1", 2, 3)},
                                           BadOptions{"no stage", options("1", 2, 0)}, BadOptions{"negative size", [] {
                                                                                                      // The helper takes no size, so this row changes it
                                                                                                      // afterwards.
                                                                                                      auto o =
                                                                                                          options();
                                                                                                      o.size = -1;
                                                                                                      return o;
                                                                                                  }()}));

TEST(DemoDistributionTest, WrittenFilesAreWorldReadableWhateverTheUmask)
{
    // mkdtemp replaces the X characters in the string's own buffer, so pattern names the new
    // folder from here on.
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-demo-test-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    // Neither "out" nor "dist" exists yet, so the writer has to make parents as well.
    const std::filesystem::path folder = std::filesystem::path(pattern) / "out" / "dist";
    // Under this mask new folders would get at most 0700 and new files 0600, so the modes below
    // can only come from an explicit chmod. The mask belongs to the whole process and is put back
    // right after the write.
    const mode_t previous = ::umask(077);
    demo::writeDemoDistribution(folder.string(), options());
    ::umask(previous);

    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
        struct stat status
        {};
        ASSERT_EQ(0, ::stat(entry.path().c_str(), &status));
        EXPECT_EQ(entry.is_directory() ? 0755u : 0644u, status.st_mode & 0777u) << entry.path();
        files += entry.is_regular_file() ? 1 : 0;
    }
    // Guards against a walk that finds next to nothing. The 12 items give 8 files and 3 packs,
    // beside the control files, the version info and the manifest.
    EXPECT_GT(files, 5);
    std::ifstream manifest(folder / "manifest.txt");
    std::stringstream text;
    text << manifest.rdbuf();
    EXPECT_EQ(demo::manifestOf(demo::demoItems(options())), text.str());
    std::ifstream info(folder / "version-info.txt");
    std::string first;
    std::getline(info, first);
    // getline takes off the "\n" only, so the "\r" of the line end remains.
    EXPECT_EQ("distribution {1}\r", first);
    std::filesystem::remove_all(pattern);
}

} // namespace
