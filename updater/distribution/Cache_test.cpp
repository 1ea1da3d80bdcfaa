/*
 * Runs the cache against real files in a game folder. The tests plant or read the cache file
 * through its host path, while the cache gets the Windows form of the same path. Most of them
 * check three things together: the entries in memory, the changed flag and running total, and the
 * bytes or file names left on the disc. Two parameterised suites feed whole file contents to the
 * reader, one with texts it must accept and one with lines that make it give up the file. Failures
 * are injected through a hook shared by the process, so it has to be cleared after use.
 */
#include "updater/distribution/Cache.h"

#include "common/FileOperations.h"
#include "common/UpdaterError.h"
#include "common/testing/LogCapture.h"
#include "updater/distribution/StreamCopy.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

namespace {

using namespace distributiontest;
using Patcher::Cache;
using Patcher::CacheEntry;

using distributiontest::sha1A;
using distributiontest::sha1B;
// SHA-1 of the three bytes "abc", which the test of add writes into its file.
const std::string sha1OfAbc = "a9993e364706816aba3e25717850c26c9cd0d89d";
// Written with a backslash because the cache takes Windows paths; cacheHost() names the same file
// for direct access.
const std::string relativeFile = ".qiv.meta.dir\\.qiv.cache.txt";

class CacheTest : public ::testing::Test
{
protected:
    // The metadata folder has to exist before a test plants a cache file in it.
    CacheTest() { std::filesystem::create_directories(game_.host(".qiv.meta.dir")); }
    // Clears the hook here as well, because a failed ASSERT leaves a test early and its fault
    // would otherwise hit the tests that follow.
    ~CacheTest() override { Utilities::setFileFaultHook(nullptr); }

    // Each call loads the file anew, so a second open() shows what really reached the disc.
    std::unique_ptr<Cache> open() { return std::make_unique<Cache>(game_.windows(), relativeFile); }
    std::string cacheHost() const { return game_.host(".qiv.meta.dir/.qiv.cache.txt"); }
    std::vector<std::string> metadataNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(game_.host(".qiv.meta.dir")))
            names.push_back(entry.path().filename().string());
        // A directory iterator gives no particular order, and the tests compare or index the names
        // by position.
        std::sort(names.begin(), names.end());
        return names;
    }

    GameFolder game_;
};

TEST_F(CacheTest, SavesInPathOrderThroughATemporaryFileAndReadsBack)
{
    {
        auto cache = open();
        EXPECT_EQ(game_.windows() + "\\", cache->root());
        EXPECT_EQ(game_.windows() + "\\.qiv.meta.dir\\.qiv.cache.txt", cache->file());
        // Added in reverse order, so that the expected text proves the sorting by path.
        cache->addEntry("data\\b.pak", sha1B, 20, 1700000002);
        cache->addEntry("a.pak", sha1A, 10, 1700000001);
        EXPECT_TRUE(cache->changed());
        EXPECT_EQ(30, cache->totalSize());
        cache->flush();
        EXPECT_FALSE(cache->changed());
    }
    const std::string expected = "a.pak|" + sha1A + "|10|1700000001\r\ndata\\b.pak|" + sha1B + "|20|1700000002\r\n";
    EXPECT_EQ(expected, readHostFile(cacheHost()));
    EXPECT_EQ(expected, readHostFile(cacheHost() + ".tmp.copy"));
    // No ".tmp" is left: the final move turned it into the cache file, and only its copy stays
    // beside it.
    EXPECT_EQ((std::vector<std::string>{".qiv.cache.txt", ".qiv.cache.txt.tmp.copy"}), metadataNames());

    auto again = open();
    EXPECT_FALSE(again->changed());
    EXPECT_EQ(30, again->totalSize());
    CacheEntry entry;
    ASSERT_TRUE(again->find("data\\b.pak", entry));
    EXPECT_EQ((CacheEntry{"data\\b.pak", sha1B, 20, 1700000002}), entry);
    EXPECT_TRUE(again->has("a.pak", sha1A));
    EXPECT_FALSE(again->has("a.pak", sha1B));
    EXPECT_FALSE(again->has("c.pak", sha1A));
}

// One complete file text and the entries it must give.
struct GoodLinesCase
{
    const char* label;
    std::string text;
    std::vector<CacheEntry> entries;
};
DISTRIBUTION_TEST_PRINTS_LABEL(GoodLinesCase)

class CacheReadTest : public CacheTest, public ::testing::WithParamInterface<GoodLinesCase>
{};

TEST_P(CacheReadTest, ReadsTheEntries)
{
    writeHostFile(cacheHost(), GetParam().text);
    auto cache = open();
    EXPECT_FALSE(cache->changed());
    std::int64_t total = 0;
    for (const CacheEntry& expected : GetParam().entries)
    {
        CacheEntry entry;
        ASSERT_TRUE(cache->find(expected.path, entry)) << expected.path;
        EXPECT_EQ(expected, entry);
        total += expected.size;
    }
    // The total also exposes surplus or double-counted entries. In LaterLineOfAPathWins it must be
    // 3, not 4: the size 1 of the first line is taken off when the second replaces it.
    EXPECT_EQ(total, cache->totalSize());
}

// The second case shows that fields are trimmed and that a comma groups thousands, so " 1,000 " is
// read as 1000. Labels become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, CacheReadTest,
    ::testing::Values(
        GoodLinesCase{"FurtherFieldsIgnored", "a|" + sha1A + "|1|2|x\r\n", {{"a", sha1A, 1, 2}}},
        GoodLinesCase{"BlanksLfAndEmptyLines",
                      " a | " + sha1A + " | 1,000 | 2 \n\n\r\nb|" + sha1B + "|3|4\n",
                      {{"a", sha1A, 1000, 2}, {"b", sha1B, 3, 4}}},
        GoodLinesCase{"LastLineWithoutLineEnd",
                      "a|" + sha1A + "|1|2\r\nb|" + sha1B + "|3|4",
                      {{"a", sha1A, 1, 2}, {"b", sha1B, 3, 4}}},
        GoodLinesCase{"LaterLineOfAPathWins", "a|" + sha1A + "|1|2\r\na|" + sha1B + "|3|4\r\n", {{"a", sha1B, 3, 4}}}),
    [](const ::testing::TestParamInfo<GoodLinesCase>& paramInfo) { return paramInfo.param.label; });

struct BadLineCase
{
    const char* label;
    std::string line;
};
DISTRIBUTION_TEST_PRINTS_LABEL(BadLineCase)

class CacheCorruptTest : public CacheTest, public ::testing::WithParamInterface<BadLineCase>
{};

TEST_P(CacheCorruptTest, ABadLineSetsTheWholeFileAsideAndTheCacheStartsEmpty)
{
    // The good line comes first, so "a" has already been read when the bad line is met; finding it
    // later would mean that part of a corrupt file was kept.
    const std::string text = "a|" + sha1A + "|1|2\r\n" + GetParam().line + "\r\n";
    writeHostFile(cacheHost(), text);
    writeHostFile(cacheHost() + ".tmp.copy", "previous");
    LogCapture capture(Poco::Logger::get("Cache"));
    {
        auto cache = open();
        // Starting empty after a corrupt file counts as a change, unlike a normal load.
        EXPECT_TRUE(cache->changed());
        EXPECT_EQ(0, cache->totalSize());
        CacheEntry entry;
        EXPECT_FALSE(cache->find("a", entry));
        EXPECT_FALSE(hostExists(cacheHost()));
        EXPECT_EQ(1u, capture.texts(Poco::Message::PRIO_ERROR).size());

        // In sorted order the names are the corrupt file, the untouched ".tmp.copy" and its
        // stamped copy, hence the indexes 0 and 2.
        const std::vector<std::string> names = metadataNames();
        ASSERT_EQ(3u, names.size());
        EXPECT_EQ(0u, names[0].find(".qiv.cache.txt.corrupt."));
        EXPECT_EQ(0u, names[2].find(".qiv.cache.txt.tmp.copy."));
        const std::string stamp = names[0].substr(std::string(".qiv.cache.txt.corrupt.").size());
        // Both copies carry the same stamp, so the two that belong together can be matched.
        EXPECT_EQ(".qiv.cache.txt.tmp.copy." + stamp, names[2]);
        EXPECT_EQ(text, readHostFile(game_.host(".qiv.meta.dir/" + names[0])));
        EXPECT_EQ("previous", readHostFile(game_.host(".qiv.meta.dir/" + names[2])));

        // There is no flush here: the destructor at the end of the block does the save that is
        // checked below.
        cache->addEntry("b", sha1B, 5, 6);
    }
    EXPECT_EQ("b|" + sha1B + "|5|6\r\n", readHostFile(cacheHost())) << "the next save writes a new file";
}

// Each line breaks one rule: too few fields, the number "1x", a second field that is not 40 hex
// digits, a path that climbs out, and a path with a drive.
INSTANTIATE_TEST_SUITE_P(Lines, CacheCorruptTest,
                         ::testing::Values(BadLineCase{"ThreeFields", "a|b|1"},
                                           BadLineCase{"BadNumber", "b|" + sha1B + "|1x|2"},
                                           BadLineCase{"Sha1NotHex", "b|../x|1|2"},
                                           BadLineCase{"PathLeavesTheFolder", "..\\x|" + sha1B + "|1|2"},
                                           BadLineCase{"AbsolutePath", "C:\\x|" + sha1B + "|1|2"}),
                         [](const ::testing::TestParamInfo<BadLineCase>& paramInfo) { return paramInfo.param.label; });

TEST_F(CacheTest, PuttingTheSameValuesAgainChangesNothing)
{
    writeHostFile(cacheHost(), "a|" + sha1A + "|1|2\r\n");
    // An old time makes any rewrite visible, since a new file would carry the current time.
    setModificationTime(cacheHost(), 1000);
    {
        auto cache = open();
        cache->addEntry("a", sha1A, 1, 2);
        EXPECT_FALSE(cache->changed());
        // Neither this flush nor the destructor after it may write.
        cache->flush();
    }
    EXPECT_EQ(1000, Patcher::fileModificationTime(game_.windows() + "\\" + relativeFile)) << "not rewritten";
    EXPECT_FALSE(hostExists(cacheHost() + ".tmp.copy"));
}

TEST_F(CacheTest, ReplacingAndRemovingKeepTheTotal)
{
    auto cache = open();
    cache->addEntry("a", sha1A, 10, 1);
    cache->addEntry("b", sha1A, 5, 1);
    // Replacing takes off the old size before adding the new one: 10 + 5 - 10 + 3 = 8. Removing
    // "b" then leaves 3, and the unknown path changes nothing.
    cache->addEntry("a", sha1B, 3, 2);
    EXPECT_EQ(8, cache->totalSize());
    const std::vector<CacheEntry> same = cache->findBySha1(sha1A);
    ASSERT_EQ(1u, same.size());
    EXPECT_EQ("b", same[0].path);
    cache->remove("b");
    cache->remove("missing");
    EXPECT_EQ(3, cache->totalSize());
    EXPECT_TRUE(cache->findBySha1(sha1A).empty());
}

TEST_F(CacheTest, RemovingTheLastEntryDeletesTheFileInsteadOfWritingAnEmptyOne)
{
    writeHostFile(cacheHost(), "a|" + sha1A + "|1|2\r\n");
    auto cache = open();
    cache->remove("a");
    cache->flush();
    EXPECT_FALSE(hostExists(cacheHost()));
    // The flag stays set here, whereas a flush that writes entries clears it.
    EXPECT_TRUE(cache->changed());
}

TEST_F(CacheTest, AFailedSaveLeavesNoCacheFileBehind)
{
    writeHostFile(cacheHost(), "a|" + sha1A + "|1|2\r\n");
    LogCapture capture(Poco::Logger::get("Cache"));
    auto cache = open();
    cache->addEntry("b", sha1B, 3, 4);
    // Only the move fails, so the temporary file and its copy are written first and the save
    // breaks at its last step.
    Utilities::setFileFaultHook([](const std::string& operation, const std::string&) {
        if (operation == "moveFile")
            throw Poco::FileException("disc full", ENOSPC);
    });
    cache->flush();
    // The earlier file, which held only "a", must go too, because it no longer matches the disc
    // state known in memory.
    EXPECT_FALSE(hostExists(cacheHost()));
    // The entries stay in memory and marked as unsaved, which lets the second flush below write
    // both.
    EXPECT_TRUE(cache->changed());
    const auto errors = capture.texts(Poco::Message::PRIO_ERROR);
    // Must stop the test when nothing was logged, as back() on an empty vector is undefined.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(0u, errors.back().find("Cache file update is failed. ")) << errors.back();

    Utilities::setFileFaultHook(nullptr);
    cache->flush();
    EXPECT_EQ("a|" + sha1A + "|1|2\r\nb|" + sha1B + "|3|4\r\n", readHostFile(cacheHost()));
}

TEST_F(CacheTest, RefreshDropsEntriesWhoseFileChangedOrWentAndKeepsTheRest)
{
    writeHostFile(game_.host("Data/Kept.pak"), "kept");
    writeHostFile(game_.host("touched.pak"), "same content");
    setModificationTime(game_.host("Data/Kept.pak"), 1600000000);
    setModificationTime(game_.host("touched.pak"), 1600000000);
    auto cache = open();
    // The key is lower-case while the disc has "Data/Kept.pak", so refresh has to find it whatever
    // the case. The hashes are not those of the contents, which refresh does not notice because it
    // compares times.
    cache->addEntry("data\\kept.pak", sha1A, 4, 1600000000);
    cache->addEntry("touched.pak", sha1B, 12, 1600000000);
    cache->addEntry("gone.pak", sha1B, 1, 1600000000);
    // One second of difference is enough to drop the entry, although content and size are the
    // same.
    setModificationTime(game_.host("touched.pak"), 1600000001);

    LogCapture capture(Poco::Logger::get("Cache"));
    cache->refresh();
    CacheEntry entry;
    EXPECT_TRUE(cache->find("data\\kept.pak", entry));
    EXPECT_FALSE(cache->find("touched.pak", entry));
    EXPECT_FALSE(cache->find("gone.pak", entry));
    EXPECT_EQ(4, cache->totalSize());
    const auto lines = capture.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Entry removed from cache: touched.pak"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Entry removed from cache: gone.pak"));
    // Nothing calls flush: refresh saves by itself.
    EXPECT_EQ("data\\kept.pak|" + sha1A + "|4|1600000000\r\n", readHostFile(cacheHost()));
}

TEST_F(CacheTest, AddHashesTheFileFoundByItsKeyWhateverTheCase)
{
    writeHostFile(game_.host("Data/A.pak"), "abc");
    auto cache = open();
    // Only the hash comes from the file. The time 77 is not the file's own and must be recorded as
    // given.
    cache->add("data\\a.pak", 3, 77);
    CacheEntry entry;
    ASSERT_TRUE(cache->find("data\\a.pak", entry));
    EXPECT_EQ((CacheEntry{"data\\a.pak", sha1OfAbc, 3, 77}), entry);
    EXPECT_THROW(cache->add("data\\missing.pak", 3, 77), Poco::FileNotFoundException);
}

class CountingObserver : public Patcher::CacheObserver
{
public:
    void onCacheEntry(const CacheEntry& entry) override { paths.push_back(entry.path); }
    std::vector<std::string> paths;
};

TEST_F(CacheTest, RemoveAllFilesDeletesEveryItemByKeyAndNamesTheirFolders)
{
    writeHostFile(game_.host("Data/Maps/A.pak"), "a");
    writeHostFile(game_.host("Top.exe"), "t");
    writeHostFile(game_.host("Data/Keep.txt"), "not the updater's");
    auto cache = open();
    cache->addEntry("data\\maps\\a.pak", sha1A, 1, 1);
    cache->addEntry("top.exe", sha1B, 1, 1);
    // Has no file on the disc; it must still be reported and forgotten without stopping the
    // removal.
    cache->addEntry("data\\never-placed.pak", sha1B, 1, 1);
    cache->flush();

    // The old content shows that the set is replaced, not added to.
    std::set<std::string> folders{"stale"};
    CountingObserver observer;
    cache->removeAllFiles(folders, &observer);
    // "top.exe" lies directly in the root and so adds no folder. The set puts a parent before its
    // subfolders, so a caller that removes folders must walk it backwards.
    EXPECT_EQ((std::set<std::string>{"data\\", "data\\maps\\"}), folders);
    EXPECT_EQ((std::vector<std::string>{"data\\maps\\a.pak", "data\\never-placed.pak", "top.exe"}), observer.paths);
    EXPECT_FALSE(hostExists(game_.host("Data/Maps/A.pak")));
    EXPECT_FALSE(hostExists(game_.host("Top.exe")));
    EXPECT_TRUE(hostExists(game_.host("Data/Keep.txt")));
    EXPECT_FALSE(hostExists(cacheHost()));
    EXPECT_FALSE(cache->changed());
    EXPECT_EQ(0, cache->totalSize());
}

TEST_F(CacheTest, ThreadsSharingTheCacheLoseNoEntry)
{
    auto cache = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
    {
        // The loop variable is captured by value, as it changes while the threads run.
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 200; ++i)
            {
                cache->addEntry("t" + std::to_string(t) + "\\" + std::to_string(i), sha1A, 1, i);
                cache->has("t0\\0", sha1A);
                // Saves at i = 0, 50, 100 and 150, so that writing overlaps with the other
                // threads' changes.
                if (i % 50 == 0)
                    cache->flush();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Every path is different and has size 1, so the total counts entries: 3 * 200 = 600.
    EXPECT_EQ(600, cache->totalSize());
    cache->flush();
    EXPECT_EQ(600, open()->totalSize());
}

} // namespace
