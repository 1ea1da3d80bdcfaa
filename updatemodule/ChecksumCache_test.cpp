/*
 * Checks file hashing and the checksum cache against real files in a temporary folder. A cache
 * test writes its game files and mostly an updater.cache.data by hand, holds the folder, loads a
 * checksum_cache from it, and then looks at the entries, at what lookup answers, or at the bytes
 * save leaves on disc. The cached checksum is mostly a made-up one, so an answer equal to it can
 * only have come from the cache and the real MD5 only from a hash. The order matters throughout:
 * files must exist before the cache is loaded, because loading skips entries whose file is gone,
 * and the folder must outlive the cache that refers to it.
 */
#include "updatemodule/ChecksumCache.h"

#include "updatemodule/testing/RunningFlag.h"
#include "updatemodule/testing/TestPeer.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using updatemodule::checksum_cache;
using updatemodule::GameFolder;
using updatemodule::utf8ToWide;

using moduletest::kRunning;

// The parameter is the size in bytes of the file to be hashed.
class FileMd5Test : public ::testing::TestWithParam<std::size_t>
{};

TEST_P(FileMd5Test, EqualsMd5sum)
{
    testsupport::TempFolder work;
    const std::string name = "f" + std::to_string(GetParam());
    work.write(name, testsupport::patternBytes(GetParam(), 7));
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
    std::vector<std::uint64_t> calls;
    const std::string md5 = updatemodule::file_md5(
        folder, utf8ToWide(name), [&](std::uint64_t bytes) { calls.push_back(bytes); }, kRunning);
    EXPECT_EQ(updatemoduletest::md5sum(work, work.file(name)), md5);
    std::uint64_t reported = 0;
    for (std::size_t i = 0; i < calls.size(); ++i)
    {
        reported += calls[i];
        // The last call is exempt because it carries the remainder, which may be of any size.
        if (i + 1 < calls.size())
        {
            EXPECT_GT(calls[i], 9999999u) << "progress comes in steps above 9,999,999 bytes, then the rest";
        }
    }
    // No byte may be credited twice or left out; for the empty file the sum must stay 0.
    EXPECT_EQ(GetParam(), reported);
}

// MD5 works in blocks of 64 bytes, so 63 and 64 lie on either side of a full block. Of these sizes
// only 100,000,000 can give more than one progress call, as a call before the last must exceed
// 9,999,999 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, FileMd5Test, ::testing::Values(0, 1, 63, 64, 8193, 100u * 1000 * 1000));

TEST(FileMd5StopTest, AClearedFlagEndsTheReadingAndAMissingFileGivesNothing)
{
    testsupport::TempFolder work;
    work.write("f", testsupport::patternBytes(100000));
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
    // Cleared before the call, so the hash must end before it credits even one byte, although the
    // file has 100,000.
    std::atomic<bool> stopped{false};
    bool wasStopped = false;
    std::uint64_t reported = 0;
    updatemodule::file_md5(
        folder, L"f", [&](std::uint64_t bytes) { reported += bytes; }, stopped, &wasStopped);
    EXPECT_TRUE(wasStopped);
    EXPECT_EQ(0u, reported);
    // A missing file is told by an empty result rather than by the stop output, which is left out
    // here.
    EXPECT_EQ("", updatemodule::file_md5(folder, L"missing", nullptr, kRunning));
}

// One hand-written cache file and what loading must make of it: the header number and the paths
// kept.
struct CacheFileCase
{
    const char* name;
    std::string text;
    unsigned number;
    // Compared as a whole with the keys of the entries map, so they must be listed in the map's
    // order and in the spelling of the first line for each path.
    std::vector<std::wstring> paths;
};

class CacheFileTest : public ::testing::TestWithParam<CacheFileCase>
{};

// Has the 32 characters a cache line needs but is not taken from a file: a lookup that returns it
// has used the entry, not the file's contents.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

TEST_P(CacheFileTest, LoadsWhatIsValidUpToTheFirstBadLine)
{
    testsupport::TempFolder work;
    // The three files the cases name must exist, or their entries would be skipped as gone and a
    // case could not tell that from a line refused. Their real times do not matter here: loading
    // keeps an entry with time 5 and leaves the comparison to lookup.
    work.write("a.bin", "a");
    work.write("b.bin", "b");
    work.write("Sub/c.bin", "c");
    work.write("updater.cache.data", GetParam().text);
    // The cache keeps a reference to the folder, so the folder is declared first and destroyed
    // last.
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
    checksum_cache cache(folder, true);
    EXPECT_EQ(GetParam().number, cache.number()) << GetParam().name;
    std::vector<std::wstring> paths;
    for (const auto& entry : cache.entries())
        paths.push_back(entry.first);
    EXPECT_EQ(GetParam().paths, paths) << GetParam().name;
}

// The header decides first: without its tag nothing is loaded, even from a valid line after it,
// while a bad or absent number only gives 100. Spaces around the number are allowed, and a bare LF
// ends a line as CR LF does. The cases for a bad line put a valid one after it, whose absence
// shows that loading stopped there instead of skipping on.
INSTANTIATE_TEST_SUITE_P(
    Files, CacheFileTest,
    ::testing::Values(
        CacheFileCase{"no number", "qivUpdaterCRCCache\r\na.bin|" + kMd5 + "|5\r\n", 100, {L"a.bin"}},
        CacheFileCase{"number above 100", "qivUpdaterCRCCache250\r\n", 100, {}},
        CacheFileCase{"number", "qivUpdaterCRCCache 42 \r\nb.bin|" + kMd5 + "|5\r\n", 42, {L"b.bin"}},
        CacheFileCase{"bad number", "qivUpdaterCRCCache4x\r\n", 100, {}},
        CacheFileCase{"no tag", "qivUpdater\r\na.bin|" + kMd5 + "|5\r\n", 100, {}},
        CacheFileCase{"31 characters end loading",
                      "qivUpdaterCRCCache7\r\na.bin|" + kMd5 + "|5\r\nb.bin|" + kMd5.substr(1) + "|5\r\nSub\\c.bin|"
                          + kMd5 + "|5\r\n",
                      7,
                      {L"a.bin"}},
        CacheFileCase{"no second bar", "qivUpdaterCRCCache7\nb.bin|" + kMd5 + "\na.bin|" + kMd5 + "|5\n", 7, {}},
        CacheFileCase{"no time", "qivUpdaterCRCCache7\nb.bin|" + kMd5 + "|\na.bin|" + kMd5 + "|5\n", 7, {}},
        CacheFileCase{"empty lines and gone files skipped",
                      "qivUpdaterCRCCache7\r\n\r\ngone.bin|" + kMd5 + "|5\r\nSub\\c.bin|" + kMd5 + "|5\r\n",
                      7,
                      {L"Sub\\c.bin"}},
        CacheFileCase{"a line over 2047 characters ends loading",
                      "qivUpdaterCRCCache7\r\na.bin|" + kMd5 + "|5\r\n" + std::string(2048, 'x') + "|" + kMd5
                          + "|5\r\nb.bin|" + kMd5 + "|5\r\n",
                      7,
                      {L"a.bin"}},
        CacheFileCase{"a header over 2047 characters is no cache",
                      "qivUpdaterCRCCache7" + std::string(2048, ' ') + "\r\na.bin|" + kMd5 + "|5\r\n",
                      100,
                      {}},
        CacheFileCase{"later line for a path ignored",
                      "qivUpdaterCRCCache7\r\na.bin|" + kMd5 + "|5\r\nA.BIN|" + kMd5 + "|6\r\n",
                      7,
                      {L"a.bin"}}));

// The file's modification time in whole seconds, in the 32 bits of Entry::modified. A cache line
// built with it matches the file, so lookup serves it without hashing.
std::uint32_t modified(const testsupport::TempFolder& work, const std::string& name)
{
    struct stat info;
    ::stat(work.file(name).c_str(), &info);
    return static_cast<std::uint32_t>(info.st_mtim.tv_sec);
}

TEST(ChecksumCacheTest, AnUnchangedFileComesFromTheCacheAndATouchedOneIsHashedAgain)
{
    testsupport::TempFolder work;
    work.write("a.bin", testsupport::patternBytes(2500000));
    const std::string real = updatemoduletest::md5sum(work, work.file("a.bin"));
    // The cached checksum is not the file's: only a hash would notice.
    work.write("updater.cache.data",
               "qivUpdaterCRCCache50\r\na.bin|" + kMd5 + "|" + std::to_string(modified(work, "a.bin")) + "\r\n");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
    checksum_cache cache(folder, true);
    std::uint64_t credited = 0;
    std::size_t steps = 0;
    const checksum_cache::Credit credit = [&](std::uint64_t amount) {
        credited += amount;
        ++steps;
    };
    std::wstring checksum;
    bool fromCache = false;
    // The entry is spelled a.bin and the request A.bin: paths are matched without regard to case.
    // False means that the checksum equals the expected one, here the made-up one from the cache.
    EXPECT_FALSE(cache.lookup(utf8ToWide(kMd5), checksum, L"A.bin", credit, 2.0, kRunning, fromCache));
    EXPECT_TRUE(fromCache);
    EXPECT_EQ(5000000u, credited);
    // 2,500,000 bytes are credited in steps of at most 1,000,000: 1,000,000, 1,000,000 and
    // 500,000. With x = 2.0 that gives 2,000,000 + 2,000,000 + 1,000,000 = 5,000,000.
    EXPECT_EQ(3u, steps);

    // Leaves the access time alone and sets the modification time to second 1,000,000. The
    // contents stay the same, so the time alone makes the entry stale.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, work.file("a.bin").c_str(), times, 0));
    credited = 0;
    EXPECT_TRUE(cache.lookup(utf8ToWide(kMd5), checksum, L"a.bin", credit, 0.5, kRunning, fromCache));
    EXPECT_FALSE(fromCache);
    EXPECT_EQ(utf8ToWide(real), checksum);
    // A hashed file is credited by the same rule: 2,500,000 bytes times 0.5.
    EXPECT_EQ(1250000u, credited);
    EXPECT_EQ(real, cache.entries().at(L"a.bin").md5);
    EXPECT_EQ(1000000u, cache.entries().at(L"a.bin").modified);
}

TEST(ChecksumCacheTest, AStatusTheCallerTookDecidesWhetherTheCacheServes)
{
    testsupport::TempFolder work;
    work.write("a.bin", "abc");
    const std::string real = updatemoduletest::md5sum(work, work.file("a.bin"));
    work.write("updater.cache.data", "qivUpdaterCRCCache\r\na.bin|" + kMd5 + "|77\r\n");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
    checksum_cache cache(folder, true);
    struct stat known;
    ASSERT_TRUE(folder.status(L"a.bin", known));
    std::wstring checksum;
    bool fromCache = false;
    // The file on disc is newer than the entry; the status handed in is what counts.
    known.st_mtim.tv_sec = 77;
    EXPECT_FALSE(cache.lookup(utf8ToWide(kMd5), checksum, L"a.bin", nullptr, 1, kRunning, fromCache, &known));
    EXPECT_TRUE(fromCache);
    // One second off the entry's 77 is enough: the times must be equal, not merely no newer, and
    // the file is then hashed.
    known.st_mtim.tv_sec = 78;
    EXPECT_TRUE(cache.lookup(utf8ToWide(kMd5), checksum, L"a.bin", nullptr, 1, kRunning, fromCache, &known));
    EXPECT_FALSE(fromCache);
    EXPECT_EQ(utf8ToWide(real), checksum);
}

TEST(ChecksumCacheTest, AStoppedHashOrAGoneFileLeavesNoWrongEntry)
{
    testsupport::TempFolder work;
    work.write("a.bin", "abc");
    work.write("updater.cache.data", "qivUpdaterCRCCache\r\na.bin|" + kMd5 + "|1\r\n");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
    checksum_cache cache(folder, true);
    std::wstring checksum;
    bool fromCache = true;
    const std::atomic<bool> stopped{false};
    // The expected value is the MD5 of "abc", so a finished hash would give false. The entry's
    // time 1 does not match the file, which forces a hash; the cleared flag ends it, and the
    // answer is true with the old entry kept.
    EXPECT_TRUE(cache.lookup(L"900150983cd24fb0d6963f7d28e17f72", checksum, L"a.bin", nullptr, 1, stopped, fromCache));
    EXPECT_EQ(kMd5, cache.entries().at(L"a.bin").md5);
    // The same checksum in capitals counts as equal. This lookup also replaces the entry, so the
    // next step starts from a correct one and must still remove it.
    EXPECT_FALSE(
        cache.lookup(L"900150983CD24FB0D6963F7D28E17F72", checksum, L"a.bin", nullptr, 1, kRunning, fromCache));
    ::unlink(work.file("a.bin").c_str());
    EXPECT_TRUE(cache.lookup(L"900150983cd24fb0d6963f7d28e17f72", checksum, L"a.bin", nullptr, 1, kRunning, fromCache));
    EXPECT_EQ(0u, cache.entries().count(L"a.bin"));
}

// The performer's cache holds the files the run wrote. One written in the same second as the
// version the checker read has the same modification time: its new checksum must win.
TEST(ChecksumCacheTest, SavingCapsTheNumberAndMergingGivesWrittenFilesTheirNewChecksums)
{
    testsupport::TempFolder work;
    work.write("b.bin", "b");
    work.write("a.bin", "a");
    work.write("c.bin", "c");
    const std::string stale = "|" + kMd5 + "|";
    // The entry of b.bin pairs a wrong checksum with the file's present time, so a lookup in run
    // would believe it. That of c.bin has time 1 and is touched by nobody.
    work.write("updater.cache.data", "qivUpdaterCRCCache\r\nb.bin" + stale + std::to_string(modified(work, "b.bin"))
                                         + "\r\nc.bin" + stale + "1\r\n");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
    checksum_cache run(folder, true);
    // Not loaded, so it starts empty and its lookups have to hash the files.
    checksum_cache performer(folder, false);
    std::wstring checksum;
    bool fromCache = false;
    // Called only to fill performer's entries; the answer does not matter.
    performer.lookup(L"", checksum, L"a.bin", nullptr, 1, kRunning, fromCache);
    performer.lookup(L"", checksum, L"b.bin", nullptr, 1, kRunning, fromCache);
    EXPECT_FALSE(performer.save(10)) << "only a loaded cache saves";
    performer.merge_into(run);
    ASSERT_TRUE(run.save(150));
    const auto entry = [&](const std::string& name) {
        return name + "|" + updatemoduletest::md5sum(work, work.file(name)) + "|" + std::to_string(modified(work, name))
               + "\r\n";
    };
    // 150 is capped to 100, and the lines come in the map's order: a.bin, which only performer
    // knew, stands before b.bin although the old file began with b.bin. The line of b.bin now has
    // its real MD5.
    EXPECT_EQ("qivUpdaterCRCCache100\r\n" + entry("a.bin") + entry("b.bin") + "c.bin" + stale + "1\r\n",
              work.read("updater.cache.data"))
        << "c.bin, which the run did not write, keeps the entry read";
}

TEST(ChecksumCacheTest, LookupsInAnyOrderFindTheirEntries)
{
    testsupport::TempFolder work;
    std::string text = "qivUpdaterCRCCache\r\n";
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"})
    {
        work.write(name, name);
        text += std::string(name) + "|" + kMd5 + "|" + std::to_string(modified(work, name)) + "\r\n";
    }
    work.write("updater.cache.data", text);
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
    checksum_cache cache(folder, true);
    // In order, backwards, repeated, in another case, and after an entry was replaced.
    const std::vector<std::wstring> order = {L"a.bin", L"b.bin", L"c.bin", L"d.bin", L"c.bin",
                                             L"a.bin", L"a.bin", L"B.BIN", L"c.bin", L"d.bin"};
    // The cache remembers where it found the last entry and tries the one after it first. Going
    // backwards, repeating and jumping make that guess wrong, and each lookup must still reach its
    // own entry.
    for (std::size_t i = 0; i < order.size(); ++i)
    {
        // Just after B.BIN was found, its file gets another time, so this lookup hashes it and
        // replaces the entry at the remembered position. The c.bin lookup that follows must still
        // work from there. b.bin does not occur again in the order, so the cached checksum stays
        // right for the rest.
        if (i == 8)
        {
            struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, work.file("b.bin").c_str(), times, 0));
            std::wstring checksum;
            bool fromCache = true;
            cache.lookup(utf8ToWide(kMd5), checksum, L"b.bin", nullptr, 1, kRunning, fromCache);
            EXPECT_FALSE(fromCache);
        }
        std::wstring checksum;
        bool fromCache = false;
        EXPECT_FALSE(cache.lookup(utf8ToWide(kMd5), checksum, order[i], nullptr, 1, kRunning, fromCache)) << i;
        EXPECT_TRUE(fromCache) << i;
        EXPECT_EQ(utf8ToWide(kMd5), checksum) << i;
    }
}

// What the session user may make of its cache file: a hole of 2 GB, a file of valid lines past
// the longest cache, a run stopped while loading. Each is read no further than it must be, is
// as no cache (or what was read before the stop), and a save writes a proper cache.
TEST(ChecksumCacheTest, AHoleOrAnOverlongFileIsNoCacheAndIsWrittenAnew)
{
    testsupport::TempFolder work;
    // A long name, so that few lines fill the file.
    const std::string name = std::string(200, 'a') + ".bin";
    // The file must exist, so that the empty entries expected below come from the size limit or
    // the stop and not from skipping gone files.
    work.write(name, "a");
    const std::string entry = name + "|" + kMd5 + "|5\r\n";
    std::string overlong = "qivUpdaterCRCCache7\r\n";
    // Ends with the first length above the limit, at a line end. Every line is valid, so only the
    // length can make the file count as no cache.
    while (overlong.size() <= checksum_cache::maxFileSize)
        overlong += entry;
    struct Case
    {
        const char* label;
        std::function<void()> make;
        bool running;
    };
    const std::string cacheFile = work.file("updater.cache.data");
    for (const Case& c :
         {Case{"a hole of 2 GB",
               [&] {
                   work.write("updater.cache.data", "");
                   // Lengthening with truncate writes no data: the file reads as 2,147,483,648
                   // zero bytes but takes hardly any disc space.
                   ASSERT_EQ(0, ::truncate(cacheFile.c_str(), 2ll << 30));
               },
               true},
          Case{"valid lines past the longest cache", [&] { work.write("updater.cache.data", overlong); }, true},
          Case{"a stopped run", [&] { work.write("updater.cache.data", "qivUpdaterCRCCache7\r\n" + entry); }, false}})
    {
        SCOPED_TRACE(c.label);
        c.make();
        GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
        // The cache keeps a pointer to this flag, so it is declared before the cache and lives as
        // long.
        const std::atomic<bool> running{c.running};
        checksum_cache cache(folder, true, &running);
        EXPECT_TRUE(cache.entries().empty());
        // The stopped run still has the header's 7, read before the flag is looked at for the
        // entries; the other two are no cache at all and give 100.
        EXPECT_EQ(c.running ? 100u : 7u, cache.number());
        // Saving works with the flag cleared too. With no entries, the new file is the header
        // alone.
        ASSERT_TRUE(cache.save(30));
        EXPECT_EQ("qivUpdaterCRCCache30\r\n", work.read("updater.cache.data"));
    }
}

// A last line past the longest one, without a line end, is not read: the file is no longer
// what was loaded, and saving writes it without that line.
TEST(ChecksumCacheTest, AFileEndingInALineTooLongIsWrittenAnew)
{
    testsupport::TempFolder work;
    work.write("a.bin", "a");
    const std::string text =
        "qivUpdaterCRCCache40\r\na.bin|" + kMd5 + "|" + std::to_string(modified(work, "a.bin")) + "\r\n";
    work.write("updater.cache.data", text + std::string(2048, 'x') + "|" + kMd5 + "|5");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
    checksum_cache cache(folder, true);
    ASSERT_EQ(1u, cache.entries().size());
    // Number and entry are the same as in the file, so the text to write equals the part that was
    // read. Only because the file was not read whole may save not take it as unchanged.
    ASSERT_TRUE(cache.save(40));
    EXPECT_EQ(text, work.read("updater.cache.data"));
}

TEST(ChecksumCacheTest, SavingWhatTheFileHoldsLeavesItAlone)
{
    testsupport::TempFolder work;
    work.write("a.bin", "a");
    const std::string text =
        "qivUpdaterCRCCache40\r\na.bin|" + kMd5 + "|" + std::to_string(modified(work, "a.bin")) + "\r\n";
    work.write("updater.cache.data", text);
    // The inode tells whether the file was replaced: saving puts a new file in its place, which an
    // equal text would not show. 0 stands for a file that is not there.
    const auto inode = [&work] {
        struct stat info;
        return ::stat(work.file("updater.cache.data").c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const ino_t before = inode();
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));
    {
        checksum_cache cache(folder, true);
        std::wstring checksum;
        bool fromCache = false;
        // Served from the cache, so it changes no entry and the text to save stays the same.
        cache.lookup(utf8ToWide(kMd5), checksum, L"a.bin", nullptr, 1, kRunning, fromCache);
        ASSERT_TRUE(cache.save(40));
    }
    EXPECT_EQ(before, inode()) << "the same text is not written again";
    EXPECT_EQ(text, work.read("updater.cache.data"));
    {
        // The loaded text still equals what would be written, but the file is removed after
        // loading: save must look at the disc and not only at what it remembers.
        checksum_cache cache(folder, true);
        ::unlink(work.file("updater.cache.data").c_str());
        ASSERT_TRUE(cache.save(40));
    }
    EXPECT_EQ(text, work.read("updater.cache.data")) << "a file gone since loading is written";
    {
        checksum_cache cache(folder, true);
        // Only the header differs, 41 for 40, and that is enough to write the file.
        ASSERT_TRUE(cache.save(41));
    }
    EXPECT_EQ(0u, work.read("updater.cache.data").find("qivUpdaterCRCCache41\r\n"));
}

} // namespace
