// The distribution engine end to end: generated distributions served by nginx on loopback,
// installed into a game folder of a private machine root.
#include "tests/distribution/DistributionBuilder.h"

#include "common/FileOperations.h"
#include "common/InterruptionToken.h"
#include "common/UpdaterError.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "platform/Paths.h"
#include "updater/app/TotalProgress.h"
#include "updater/distribution/DiscGuard.h"
#include "updater/distribution/DistrManager.h"
#include "updater/distribution/RootStorage.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <utime.h>

namespace {

using distributiontest::DeltaSpec;
using distributiontest::DistributionBuilder;
using distributiontest::Item;
namespace fs = std::filesystem;

// Scans the lines captured so far and stops at the first that contains the text. The match is a
// case-sensitive substring, so a test can name a fragment such as "\" exit with errors" without
// knowing the rest of the message. A capture without lines gives false.
bool hasText(const LogCapture& capture, const std::string& text)
{
    for (const LogCapture::Line& line : capture.lines())
        if (line.text.find(text) != std::string::npos)
            return true;
    return false;
}

// Google Test builds a new fixture for each test, so no test sees another's served files, access
// log or installed folder. A test writes a distribution with builder(), installs it with run() and
// compares tree() with expected(). What carries over between two runs inside a test is the state
// on disk, since run() makes a new manager each time.
class DistributionEngineTest : public ::testing::Test
{
protected:
    DistributionEngineTest()
        : served_("zelvo-distr")
        , nginx_(testsupport::NginxOptions{served_.folder("www"), {}, "", ""}, served_.folder("nginx"))
    {
        // The members are already built when this body runs, so the machine root is in place
        // before these process-wide objects are created. They have to exist before a test builds
        // its first DistrManager.
        Patcher::RootStorage::create();
        DiscGuard::create();
        // The game folder exists but is empty at the start, so whatever tree() reports later came
        // from the test or from the updater.
        fs::create_directories(gameHost());
    }
    ~DistributionEngineTest() override
    {
        // Undone in reverse order of creation, and in the destructor body, so the machine root and
        // the server still exist at this point.
        DiscGuard::destroy();
        Patcher::RootStorage::destroy();
    }

    // The updater is given Windows paths, while the tests reach the same folder through
    // gameHost(). Pass game() to the engine and gameHost() to std::filesystem; they are not
    // interchangeable.
    std::string game() const { return "C:\\Games\\Foo"; }
    std::string gameHost() const { return platform::hostPath(game()); }
    // Takes the same folder name as builder(): "game/1.0.4" is written below www/game/1.0.4, and
    // www is the folder nginx serves, so the URL points at what the builder wrote.
    std::string url(const std::string& folder) const { return nginx_.httpUrl("/" + folder + "/"); }
    DistributionBuilder builder(const std::string& folder) { return DistributionBuilder(served_, "www/" + folder); }

    // Does one updater run from start to end. The manager is local, so its hold on the game folder
    // ends on return, also when update() throws; without that the next run() in the same test
    // would find the folder busy.
    void run(const std::string& source, bool full = false, Patcher::TotalProgress* progress = nullptr,
             InterruptionToken* token = nullptr,
             const Patcher::StageChannelFactory& factory = Patcher::StageChannelFactory())
    {
        // Stands in when the test passes no token. Nothing interrupts it, so such a run ends by
        // itself or by an error.
        InterruptionToken own;
        Patcher::DistrManager manager(source, game(), progress);
        manager.setSettings(Patcher::DistrManager::Settings());
        // An empty factory is not handed over, so tests that do not care about stages run with the
        // manager's own default.
        if (factory)
            manager.setStageChannelFactory(factory);
        // Has to come before update(), which does the work; the call marks this run as a full one.
        if (full)
            manager.fullUpdate();
        // Both operands are lvalues, so the conditional yields a reference and no copy. A test
        // that interrupts its token from another thread or a callback therefore reaches the very
        // object the manager watches.
        manager.update(token ? *token : own);
    }

    // Uses a manager of its own, so nothing held in memory by an earlier run can help the removal;
    // it has to work from what that run left in the game folder.
    void uninstall()
    {
        InterruptionToken token;
        Patcher::DistrManager manager("", game(), nullptr);
        manager.uninstall(token);
    }

    // Every file of the game folder but the updater's own, with its content.
    std::map<std::string, std::string> tree() const
    {
        std::map<std::string, std::string> files;
        // A successful uninstall can remove the game folder itself, and the recursive iterator
        // would throw on a missing folder. An absent folder therefore counts as an empty tree.
        if (!fs::exists(gameHost()))
            return files;
        for (const auto& entry : fs::recursive_directory_iterator(gameHost()))
        {
            // The generic form has forward slashes, which is what expected() produces too; the
            // keys of the two maps must agree for the comparison to work.
            const std::string relative = fs::relative(entry.path(), gameHost()).generic_string();
            // rfind with position 0 is a prefix test on the relative path. It drops
            // ".qiv.meta.dir/.qiv.cache.txt" and all else below a top-level ".qiv." name, but
            // "data/.qiv.x" would still be listed. Directories are not listed, so an empty folder
            // left behind needs a check of its own.
            if (entry.is_regular_file() && relative.rfind(".qiv.", 0) != 0)
                files[relative] = distributiontest::sha1Of(distributiontest::readHostFile(entry.path().string()));
        }
        return files;
    }

    // Gives the items in the shape of tree(): path with forward slashes to SHA-1 of the content,
    // so "bin\game.bin" becomes "bin/game.bin". Comparing whole maps catches missing, surplus and
    // altered files at once. If two items share a path, the later one counts.
    static std::map<std::string, std::string> expected(const std::vector<Item>& items)
    {
        std::map<std::string, std::string> files;
        for (const Item& item : items)
        {
            std::string path = item.path;
            std::replace(path.begin(), path.end(), '\\', '/');
            files[path] = distributiontest::sha1Of(item.content);
        }
        return files;
    }

    // Requests other than version-info.txt since the log had `before` entries.
    std::vector<testsupport::NginxServer::LogEntry> itemRequests(std::size_t before) const
    {
        std::vector<testsupport::NginxServer::LogEntry> requests;
        const auto log = nginx_.accessLog();
        // The log grows for the life of the server, so `before` is an index into it: take the size
        // just ahead of the run under test and pass it here. Other methods, such as HEAD, are left
        // out, because the tests count downloads.
        for (std::size_t i = before; i < log.size(); ++i)
            if (log[i].method == "GET" && log[i].uri.find("version-info.txt") == std::string::npos)
                requests.push_back(log[i]);
        return requests;
    }

    // Sets access and modification time to the same value, in seconds since 1970. The tests pass
    // 1000000, a moment in January 1970, which cannot equal the time of a file that was just
    // installed.
    void setTime(const std::string& relative, long seconds)
    {
        struct utimbuf times
        {
            seconds, seconds
        };
        ::utime((gameHost() + "/" + relative).c_str(), &times);
    }

    // The order of these members matters. The machine root comes first and so outlives the rest,
    // and the nginx_ initializer uses served_, which must already be constructed. Destruction runs
    // backwards, so the server goes before the folder it serves.
    TestMachineRoot machine_;
    testsupport::TempFolder served_;
    testsupport::NginxServer nginx_;
};

// A small distribution that covers the storage forms: single files, a shared pack, large and small
// contents and an empty file. Other tests rely on the positions: 0 is readme.txt, 1 is
// bin\game.bin, 2 is data\a.pak, and the rest stay unchanged between versions. Append new items at
// the end, or nextVersion() and the begin() + 2 slices will hit the wrong ones.
std::vector<Item> mixedItems()
{
    return {
        {"readme.txt", "hello", false, "", 1},
        {"bin\\game.bin", testsupport::patternBytes(70000, 2), true, "", 1},
        {"data\\a.pak", testsupport::patternBytes(30000, 3), false, "packs/data.pack", 1},
        {"data\\b.pak", std::string(50000, 'b'), true, "packs/data.pack", 1},
        {"data\\music\\theme.ogg", testsupport::patternBytes(9000, 4), false, "packs/data.pack", 1},
        {"empty.txt", "", false, "", 1},
    };
}

TEST_F(DistributionEngineTest, FreshInstallEqualsTheDistributionAndASecondRunFetchesOnlyVersionInformation)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    run(url("game/1.0.4"));
    EXPECT_EQ(expected(items), tree());
    // The temporary folder belongs to a run in progress; a completed one leaves none behind.
    EXPECT_FALSE(fs::exists(gameHost() + "/.qiv.tmp.dir"));

    const std::size_t before = nginx_.accessLog().size();
    // Attached after the first install, so the text found below can come from the second run
    // alone.
    LogCapture log(Poco::Logger::get("DistrMngr"));
    run(url("game/1.0.4"));
    EXPECT_TRUE(itemRequests(before).empty());
    EXPECT_TRUE(hasText(log, "Distribution is up-to date"));
    EXPECT_EQ(expected(items), tree());
}

TEST_F(DistributionEngineTest, FullUpdateHashesTouchedFilesAndFetchesNothing)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    run(url("game/1.0.4"));
    // The new times no longer match what the cache recorded, so a full update cannot rely on its
    // entries and has to read the files again. The contents are untouched, hence the hashes still
    // fit and nothing is requested.
    for (const auto& file : tree())
        setTime(file.first, 1000000);
    const std::size_t before = nginx_.accessLog().size();
    LogCapture log(Poco::Logger::get("Cache"));
    run(url("game/1.0.4"), true);
    EXPECT_TRUE(itemRequests(before).empty());
    // One file stands for the rest here. The cache names files in the distribution's form, with a
    // backslash.
    EXPECT_TRUE(hasText(log, "Entry removed from cache: data\\b.pak"));
    EXPECT_EQ(expected(items), tree());
}

TEST_F(DistributionEngineTest, RepairFetchesOnlyTheDeletedFiles)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    run(url("game/1.0.4"));
    // One of the two files has a file of its own on the server, the other lies inside data.pack,
    // so both ways of fetching a single item are covered.
    fs::remove(gameHost() + "/readme.txt");
    fs::remove(gameHost() + "/data/b.pak");
    const std::size_t before = nginx_.accessLog().size();
    run(url("game/1.0.4"), true);
    EXPECT_EQ(expected(items), tree());
    const auto requests = itemRequests(before);
    std::string seen;
    for (const auto& request : requests)
        seen += request.method + " " + request.uri + " " + request.range + "\n";
    // The collected request lines are printed on failure, since the bare count would not tell
    // which item was fetched too often.
    ASSERT_EQ(2u, requests.size()) << seen;
    // The access log shows "-" where a request had no Range header. A ranged request proves that
    // b.pak was cut out of its pack and the pack did not come whole.
    for (const auto& request : requests)
        EXPECT_NE("-", request.range) << request.uri;
}

TEST_F(DistributionEngineTest, ATamperedFileIsReplacedAndTheCacheRecordsWhatItHeld)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    run(url("game/1.0.4"));
    distributiontest::writeHostFile(gameHost() + "/readme.txt", "changed by someone");
    // Moves the time away from the cached one as well, so the change can be noticed by time and
    // not just by the different length.
    setTime("readme.txt", 1000000);
    run(url("game/1.0.4"), true);
    EXPECT_EQ(expected(items), tree());
}

// One point near a limit of the choice between fetching a pack whole and fetching its missing
// items one by one. `whole` is the expected choice when `deleted` of `itemCount` equal items are
// missing.
struct PackCase
{
    int itemCount;
    int deleted;
    bool whole;
};

class PackThresholdTest : public DistributionEngineTest, public ::testing::WithParamInterface<PackCase>
{};

// Installs a pack of equal items, removes some and repairs. With equal sizes the share of missing
// items is also the share of missing bytes, so the byte limit and the item limit can be hit
// exactly from the counts.
TEST_P(PackThresholdTest, ChoosesTheWholePackOrSingleItems)
{
    std::vector<Item> items;
    // Ten equal letters and one digit make 11 bytes for each item, whatever i is. Names start at
    // 1000 so that they all have four digits. Contents repeat after 130 items: 0 and 130 both hold
    // "aaaaaaaaaa0".
    for (int i = 0; i < GetParam().itemCount; ++i)
        items.push_back({"p\\" + std::to_string(1000 + i),
                         std::string(10, static_cast<char>('a' + i % 26)) + std::to_string(i % 10), false,
                         "packs/p.pack", 1});
    // Equal sizes: one extra byte keeps every item 11 bytes.
    builder("game/2.0").write("2.0", items);
    run(url("game/2.0"));
    for (int i = 0; i < GetParam().deleted; ++i)
        fs::remove(gameHost() + "/p/" + std::to_string(1000 + i));
    const std::size_t before = nginx_.accessLog().size();
    run(url("game/2.0"), true);
    EXPECT_EQ(expected(items), tree());
    const auto requests = itemRequests(before);
    // Range ends are inclusive, hence the minus one: 100 items of 11 bytes give "bytes=0-1099",
    // 1000 items give "bytes=0-10999".
    const std::string wholeRange = "bytes=0-" + std::to_string(11 * GetParam().itemCount - 1);
    // A plain request and a range over all the bytes both count as the whole pack. One request for
    // a lesser range does not.
    const bool whole = requests.size() == 1 && (requests[0].range == "-" || requests[0].range == wholeRange);
    std::string seen;
    for (const auto& request : requests)
        seen += request.method + " " + request.uri + " " + request.range + "\n";
    EXPECT_EQ(GetParam().whole, whole) << seen;
    if (!GetParam().whole)
    {
        // Neighbouring items are not joined into one range: 90 missing items mean 90 requests,
        // even though the removed names follow one another.
        EXPECT_EQ(static_cast<std::size_t>(GetParam().deleted), requests.size());
    }
}

// Each pair lies on both sides of one limit while staying clear of the other. With 100 items, 90
// missing are 990 of 1100 bytes, exactly 90 %, and 91 are 1001 bytes, just above. With 1000 items,
// 501 missing are about half of the bytes, far below 90 %, so the number of items alone decides.
INSTANTIATE_TEST_SUITE_P(Thresholds, PackThresholdTest,
                         ::testing::Values(PackCase{100, 90, false}, // 90 % of the bytes is not more than 90 %
                                           PackCase{100, 91, true},
                                           PackCase{1000, 500, false}, // 500 items is not more than 500
                                           PackCase{1000, 501, true}));

std::vector<Item> nextVersion(const std::vector<Item>& items)
{
    std::vector<Item> next = items;
    next[1].content.replace(100, 5, "NEW!!");
    next[2].content.replace(2000, 3, "xyz");
    next[0].content = "hello again";
    return next;
}

// Collects the old content of every item under its distribution path, backslashes included.
// Unchanged items are listed too; the delta test shows that these lead to no delta request.
DeltaSpec deltaFrom(const std::string& version, const std::vector<Item>& items)
{
    DeltaSpec spec{version, {}};
    for (const Item& item : items)
        spec.oldContents[item.path] = item.content;
    return spec;
}

TEST_F(DistributionEngineTest, DeltaUpdateRebuildsTheChangedFiles)
{
    const auto first = mixedItems();
    const auto second = nextVersion(first);
    builder("game/1.0.4").write("1.0.4", first);
    // The deltas are made from the old contents given here, so the installed 1.0.4 files are
    // exactly the bases they need.
    builder("game/1.0.5").write("1.0.5", second, "full", "live", {}, "", "", {deltaFrom("1.0.4", first)});
    run(url("game/1.0.4"));
    const std::size_t before = nginx_.accessLog().size();
    LogCapture log(Poco::Logger::get("DistrMngr"));
    run(url("game/1.0.5"));
    EXPECT_EQ(expected(second), tree());
    EXPECT_TRUE(hasText(log, "Delta files are available"));
    int deltaRequests = 0;
    for (const auto& request : itemRequests(before))
    {
        // The comparison adds 1 for a delta and 0 for other requests, so the sum is the number of
        // delta downloads.
        deltaRequests += request.uri.find(".vcdiff") != std::string::npos;
        // a.pak changed and lives in this pack. A request for the pack would mean that its delta
        // was passed over.
        EXPECT_EQ(std::string::npos, request.uri.find("packs/data.pack")) << "the pack item came whole";
    }
    // One for each item that nextVersion() changes: readme.txt, game.bin and a.pak.
    EXPECT_EQ(3, deltaRequests);
}

TEST_F(DistributionEngineTest, AWrongBaseFallsBackToTheWholeItem)
{
    const auto first = mixedItems();
    const auto second = nextVersion(first);
    builder("game/1.0.4").write("1.0.4", first);
    builder("game/1.0.5").write("1.0.5", second, "full", "live", {}, "", "", {deltaFrom("1.0.4", first)});
    run(url("game/1.0.4"));
    // Same size and time, other bytes: the cache still takes it for the delta's base.
    const std::string path = gameHost() + "/bin/game.bin";
    // Kept so that it can be put back after the write below, which would otherwise give the file a
    // new time and reveal the change to the cache.
    const auto time = fs::last_write_time(path);
    std::string bytes = distributiontest::readHostFile(path);
    // XOR with a nonzero value is bound to change the byte while the length stays at 70000. Offset
    // 5000 also lies outside the five bytes that the new version replaces at offset 100.
    bytes[5000] ^= 0x55;
    distributiontest::writeHostFile(path, bytes);
    fs::last_write_time(path, time);

    const std::size_t before = nginx_.accessLog().size();
    run(url("game/1.0.5"));
    EXPECT_EQ(expected(second), tree());
    bool fetchedWhole = false;
    for (const auto& request : itemRequests(before))
        fetchedWhole |= request.uri.find("/items/") != std::string::npos && request.bytesSent > 1000;
    EXPECT_TRUE(fetchedWhole);
}

TEST_F(DistributionEngineTest, AMissingDecoderKeepsTheBaseAndFetchesTheItemWhole)
{
    const auto first = mixedItems();
    const auto second = nextVersion(first);
    builder("game/1.0.4").write("1.0.4", first);
    builder("game/1.0.5").write("1.0.5", second, "full", "live", {}, "", "", {deltaFrom("1.0.4", first)});
    run(url("game/1.0.4"));
    InterruptionToken token;
    // Built by hand because run() applies default settings, and this test needs another decoder
    // path.
    Patcher::DistrManager manager(url("game/1.0.5"), game(), nullptr);
    Patcher::DistrManager::Settings settings;
    // Nothing exists at this path, so no delta can be applied, not even with a correct base. The
    // run still has to end with the new version in place by fetching the items whole.
    settings.setXdelta3Program("/nonexistent/xdelta3");
    manager.setSettings(settings);
    manager.update(token);
    EXPECT_EQ(expected(second), tree());
}

// A decoder without room for its result is no failure of the item: fetched whole, the item
// would not fit either. The run ends for lack of room and the installed files stay.
TEST_F(DistributionEngineTest, ADecoderOutOfRoomEndsTheRunForLackOfSpace)
{
    const auto first = mixedItems();
    const auto second = nextVersion(first);
    builder("game/1.0.4").write("1.0.4", first);
    builder("game/1.0.5").write("1.0.5", second, "full", "live", {}, "", "", {deltaFrom("1.0.4", first)});
    run(url("game/1.0.4"));
    const std::string decoder = served_.file("full-xdelta3");
    served_.write("full-xdelta3",
                  "#!/bin/sh\necho 'xdelta3: file write failed: No space left on device' >&2\nexit 1\n");
    // The file is written as plain data and needs the execute permission. Without it the decoder
    // could not start, and the test would exercise the missing-decoder path.
    ASSERT_EQ(0, ::chmod(decoder.c_str(), 0755));

    const std::size_t before = nginx_.accessLog().size();
    InterruptionToken token;
    Patcher::DistrManager manager(url("game/1.0.5"), game(), nullptr);
    Patcher::DistrManager::Settings settings;
    settings.setXdelta3Program(decoder);
    manager.setSettings(settings);
    EXPECT_THROW(manager.update(token), DiskFullError);
    // The run gave up before replacing anything, so the old version is still complete.
    EXPECT_EQ(expected(first), tree());
    // The fallback used for a wrong base or a missing decoder must not start here.
    for (const auto& request : itemRequests(before))
        EXPECT_EQ(std::string::npos, request.uri.find("/items/")) << "an item was fetched whole: " << request.uri;
}

// The cache is the run's last write: a volume without room for it fails the run, though every
// item is in place.
TEST_F(DistributionEngineTest, ACacheWithoutRoomEndsTheRunForLackOfSpace)
{
    builder("game/1.0.5").write("1.0.5", mixedItems());
    Utilities::setFileFaultHook([](const std::string& operation, const std::string& path) {
        const std::string saved = ".qiv.cache.txt.tmp";
        // Fails just the move that puts the finished cache file in place and lets other file
        // operations pass. The length is compared first because the subtraction in compare() is
        // unsigned and would wrap for a path shorter than the suffix.
        if (operation == "moveFile" && path.size() >= saved.size()
            && path.compare(path.size() - saved.size(), saved.size(), saved) == 0)
            throw Poco::FileException("no room", ENOSPC);
    });
    // The hook is global to the process. Clearing it in a destructor covers an early exit from the
    // test as well; left set, it would break the cache write of later tests.
    struct Unhook
    {
        ~Unhook() { Utilities::setFileFaultHook(nullptr); }
    } unhook;
    EXPECT_THROW(run(url("game/1.0.5")), DiskFullError);
    EXPECT_EQ(expected(mixedItems()), tree());
}

// The label becomes part of the test's name, where Google Test accepts letters, digits and
// underscores, so it must stay free of spaces and dashes.
struct DecoderFailureCase
{
    const char* label;
    const char* program;  // the decoder to run; nullptr: the default one
    bool corruptBase;     // game.bin's cached base holds other bytes of the same size and time
    std::size_t failures; // deltas that fail
};

class DecoderFailureTest : public DistributionEngineTest, public ::testing::WithParamInterface<DecoderFailureCase>
{};

// The texts a failed delta leaves for whoever reads the updater's log.
TEST_P(DecoderFailureTest, LogsTheDecoderResultTheHashesAndTheExpectedHash)
{
    const auto first = mixedItems();
    const auto second = nextVersion(first);
    builder("game/1.0.4").write("1.0.4", first);
    builder("game/1.0.5").write("1.0.5", second, "full", "live", {}, "", "", {deltaFrom("1.0.4", first)});
    run(url("game/1.0.4"));
    // As in the wrong-base test: one byte changes while size and time stay, so the cache still
    // offers the file as the base and the failure shows up when the delta is applied.
    if (GetParam().corruptBase)
    {
        const std::string path = gameHost() + "/bin/game.bin";
        const auto time = fs::last_write_time(path);
        std::string bytes = distributiontest::readHostFile(path);
        bytes[5000] ^= 0x55;
        distributiontest::writeHostFile(path, bytes);
        fs::last_write_time(path, time);
    }

    LogCapture log;
    InterruptionToken token;
    Patcher::DistrManager manager(url("game/1.0.5"), game(), nullptr);
    Patcher::DistrManager::Settings settings;
    if (GetParam().program)
        settings.setXdelta3Program(GetParam().program);
    manager.setSettings(settings);
    manager.update(token);
    // A failed delta is logged but does not spoil the result; each affected item has come whole.
    EXPECT_EQ(expected(second), tree());

    // The messages are sorted by their opening words into one list for each kind. A failure should
    // add one entry to each: three warnings and one error.
    std::vector<std::string> returns, deltaHashes, restored, differs;
    for (const std::string& text : log.texts(Poco::Message::PRIO_WARNING))
    {
        if (text.rfind("decodeXD3 returns: ", 0) == 0)
            returns.push_back(text);
        if (text.rfind("Delta SHA1 expected ", 0) == 0)
            deltaHashes.push_back(text);
        if (text.rfind("Restored file SHA1: ", 0) == 0)
            restored.push_back(text);
    }
    for (const std::string& text : log.texts(Poco::Message::PRIO_ERROR))
        if (text.rfind("Restored file SHA1 differs", 0) == 0)
            differs.push_back(text);

    const std::string newSha1 = distributiontest::sha1Of(second[1].content); // bin\game.bin
    // These are assertions rather than expectations because the loop below indexes all the lists
    // up to this number; a shorter list would be read past its end.
    ASSERT_EQ(GetParam().failures, returns.size()) << ::testing::PrintToString(log.texts(Poco::Message::PRIO_WARNING));
    ASSERT_EQ(GetParam().failures, deltaHashes.size());
    ASSERT_EQ(GetParam().failures, restored.size());
    ASSERT_EQ(GetParam().failures, differs.size());
    for (std::size_t i = 0; i < GetParam().failures; ++i)
    {
        // "decodeXD3 returns: <code>, old:   <base>, delta: <delta>, new:   <result>", nothing between.
        EXPECT_TRUE(std::regex_match(
            returns[i],
            std::regex(
                R"(decodeXD3 returns: [1-9][0-9]*, old:   C:\\Games\\Foo\\.+, delta: .+, new:   .+\.reconstructed)")))
            << returns[i];
        // The delta was checked on extraction: its hash is the one its entry names.
        EXPECT_TRUE(std::regex_match(deltaHashes[i], std::regex(R"(Delta SHA1 expected ([0-9a-f]{40}) was \1)")))
            << deltaHashes[i];
        // The hash may be missing. A decoder that never ran leaves no result file to hash, and the
        // line then ends after the colon and space.
        EXPECT_TRUE(std::regex_match(restored[i], std::regex(R"(Restored file SHA1: ([0-9a-f]{40})?)"))) << restored[i];
        EXPECT_TRUE(std::regex_match(
            differs[i], std::regex(R"(Restored file SHA1 differs from expected one\. Expected: [0-9a-f]{40})")))
            << differs[i];
    }
    // game.bin fails in both cases, so its new hash has to appear somewhere among the errors. Its
    // position is left open, so the test does not depend on the order in which deltas are handled.
    EXPECT_NE(differs.end(), std::find(differs.begin(), differs.end(),
                                       "Restored file SHA1 differs from expected one. Expected: " + newSha1));
}

// The corrupted base belongs to game.bin alone, so one delta fails and the other two still work.
// Without a decoder all three fail.
INSTANTIATE_TEST_SUITE_P(Failures, DecoderFailureTest,
                         ::testing::Values(DecoderFailureCase{"WrongBase", nullptr, true, 1},
                                           DecoderFailureCase{"MissingDecoder", "/nonexistent/xdelta3", false, 3}),
                         [](const ::testing::TestParamInfo<DecoderFailureCase>& paramInfo) {
                             // Names the test after the label, so a failure shows "WrongBase"
                             // instead of a bare index.
                             return std::string(paramInfo.param.label);
                         });

// Interrupts the run as soon as extraction starts, as a stop request would.
class StopAtExtraction : public Patcher::TotalProgress
{
public:
    // Keeps a reference to the token, so the token must outlive this object and must be the one
    // given to the run.
    explicit StopAtExtraction(InterruptionToken& token) : TotalProgress(1000), token_(token) {}
    void onTaskProgress(const Patcher::Task& task) override
    {
        // The base class goes first, so its own bookkeeping has seen the task before the run is
        // interrupted.
        TotalProgress::onTaskProgress(task);
        // Waiting for extraction means the pack has already been downloaded when the stop comes;
        // an earlier stop would leave nothing to reuse.
        if (task.type() == Patcher::TaskType::Extract && task.status() == Patcher::TaskStatus::Running)
            token_.interrupt();
    }
    // Drops the progress output, which would clutter the test's own.
    void print(double) override {}

private:
    InterruptionToken& token_;
};

TEST_F(DistributionEngineTest, AStoppedRunLeavesPendingPacksThatTheNextRunReuses)
{
    // Eight items of 3 MiB share one pack of large contents, half of them stored differently from
    // the others, so the stop falls while real extraction work remains.
    std::vector<Item> items;
    for (int i = 0; i < 8; ++i)
        items.push_back({"big\\" + std::to_string(i), testsupport::patternBytes(3 * 1024 * 1024, 10 + i), i % 2 == 0,
                         "packs/big.pack", 1});
    builder("game/3.0").write("3.0", items);
    {
        InterruptionToken token;
        StopAtExtraction progress(token);
        EXPECT_THROW(run(url("game/3.0"), false, &progress, &token), Interrupted);
    }
    // This list is what lets the next run recognize the pack it already has; it survives the
    // interruption inside the temporary folder.
    EXPECT_TRUE(fs::exists(gameHost() + "/.qiv.tmp.dir/.qiv.pending.packs.txt"));
    // The version is recorded at the end of a run, so a stopped one must not claim to have
    // installed it.
    EXPECT_FALSE(fs::exists(gameHost() + "/.qiv.meta.dir/.qiv.installed.control.txt"));
    run(url("game/3.0"));
    EXPECT_EQ(expected(items), tree());
    const auto packRequests = nginx_.accessLog("/game/3.0/packs/big.pack");
    // The log is read from its beginning and so spans both runs. A single GET means the second run
    // extracted from the pack that the first had left.
    EXPECT_EQ(1, std::count_if(packRequests.begin(), packRequests.end(),
                               [](const testsupport::NginxServer::LogEntry& entry) { return entry.method == "GET"; }));
}

TEST_F(DistributionEngineTest, UninstallKeepsFilesItNeverInstalled)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    run(url("game/1.0.4"));
    // Placed in a folder of its own inside data, which the distribution also uses. Uninstall must
    // keep data for the save and still remove what it installed there.
    distributiontest::writeHostFile(gameHost() + "/data/saves/game01.sav", "my progress");
    LogCapture log(Poco::Logger::get("DistrMngr"));
    uninstall();
    EXPECT_EQ((std::map<std::string, std::string>{{"data/saves/game01.sav", distributiontest::sha1Of("my progress")}}),
              tree());
    // tree() lists files alone, so emptied folders have to be checked separately.
    EXPECT_FALSE(fs::exists(gameHost() + "/data/music"));
    EXPECT_FALSE(fs::exists(gameHost() + "/bin"));
    EXPECT_FALSE(fs::exists(gameHost() + "/.qiv.meta.dir"));
    EXPECT_TRUE(hasText(log, "File: data\\saves\\game01.sav"));
    EXPECT_TRUE(hasText(log, "Distribution uninstalled successfully."));

    // With the last foreign file gone, a second uninstall can remove the game folder itself, even
    // though the first one already took the metadata folder away.
    fs::remove(gameHost() + "/data/saves/game01.sav");
    uninstall();
    EXPECT_FALSE(fs::exists(gameHost()));
}

TEST_F(DistributionEngineTest, DeletedItemsGoUnlessTheUserChangedThem)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    run(url("game/1.0.4"));
    // Leaves out the first two items, readme.txt and game.bin, which are the ones named in the
    // deleted list. Item 0 of the new vector is therefore a.pak.
    std::vector<Item> next(items.begin() + 2, items.end());
    next[0].content = "a new a.pak";
    builder("game/1.0.5").write("1.0.5", next, "full", "live", {"readme.txt", "bin\\game.bin"});
    // Differs from what was installed, so the file now counts as the user's and stays although the
    // version lists it as deleted. The untouched readme.txt goes.
    distributiontest::writeHostFile(gameHost() + "/bin/game.bin", "edited");
    run(url("game/1.0.5"));
    auto wanted = expected(next);
    wanted["bin/game.bin"] = distributiontest::sha1Of("edited");
    EXPECT_EQ(wanted, tree());
}

// A run killed after placing the new files leaves them all up to date: the rerun still owes
// the version's deletions before it records the version.
TEST_F(DistributionEngineTest, AnUpToDateFolderStillLosesTheVersionsDeletedItemsBeforeTheVersionIsRecorded)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    run(url("game/1.0.4"));
    // The kept items are the same in both versions, so the new one has nothing to fetch, and its
    // deletions are the sole work left.
    const std::vector<Item> kept(items.begin() + 2, items.end());
    builder("game/1.0.5").write("1.0.5", kept, "full", "live", {"readme.txt", "bin\\game.bin"});
    LogCapture log(Poco::Logger::get("DistrMngr"));
    run(url("game/1.0.5"));
    EXPECT_TRUE(hasText(log, "Distribution is up-to date"));
    // Makes sure the run took the up-to-date path. On the other path the deletions would prove
    // nothing about this case.
    EXPECT_FALSE(hasText(log, "Distribution is out-dated"));
    EXPECT_EQ(expected(kept), tree());
    // The file holds the version text and nothing else, so it compares directly. Its presence
    // after the deletions shows that the run got to its end.
    EXPECT_EQ("1.0.5", distributiontest::readHostFile(gameHost() + "/.qiv.meta.dir/.qiv.installed.control.txt"));
}

// A listed file may go if its present content has the listed SHA-1. `kept` is the expected outcome
// when either the list or the user's edit breaks that match.
struct ListedDeletionCase
{
    const char* label;
    bool listsTheInstalledContent; // else the SHA-1 of some other content
    const char* userContent;       // written over the installed file; null: untouched
    bool kept;
};
DISTRIBUTION_TEST_PRINTS_LABEL(ListedDeletionCase)

class ListedDeletionTest : public DistributionEngineTest, public ::testing::WithParamInterface<ListedDeletionCase>
{};

// A deleted-items line may name the SHA-1 of the content it removes.
TEST_P(ListedDeletionTest, RemovesOnlyTheListedContent)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    run(url("game/1.0.4"));
    if (GetParam().userContent)
        distributiontest::writeHostFile(gameHost() + "/bin/game.bin", GetParam().userContent);
    // The choice decides whether the line built below, "bin\game.bin|<sha1>", fits the file that
    // 1.0.4 installed.
    const std::string listed = GetParam().listsTheInstalledContent ? distributiontest::sha1Of(items[1].content)
                                                                   : distributiontest::sha1Of("another release");
    // The next version also changes one item.
    std::vector<Item> next(items.begin() + 2, items.end());
    next[0].content = "a new a.pak";
    builder("game/1.0.5").write("1.0.5", next, "full", "live", {"bin\\game.bin|" + listed});
    run(url("game/1.0.5"));
    auto wanted = expected(next);
    // readme.txt is missing from the new version too, but the deleted list does not name it.
    // Leaving an item out is not enough to have it removed, so it stays.
    wanted["readme.txt"] = distributiontest::sha1Of(items[0].content);
    // A kept file holds the user's text if there was an edit, and the originally installed bytes
    // otherwise.
    if (GetParam().kept)
        wanted["bin/game.bin"] =
            distributiontest::sha1Of(GetParam().userContent ? GetParam().userContent : items[1].content);
    EXPECT_EQ(wanted, tree());
}

// In the first case list and file agree, and the file goes. In the second the file is untouched
// but the list names other content. In the third the list is right, but the file now holds
// "edited". Both of these stay.
INSTANTIATE_TEST_SUITE_P(Lines, ListedDeletionTest,
                         ::testing::Values(ListedDeletionCase{"TheInstalledContent", true, nullptr, false},
                                           ListedDeletionCase{"AnotherContent", false, nullptr, true},
                                           ListedDeletionCase{"ChangedByTheUser", true, "edited", true}),
                         [](const ::testing::TestParamInfo<ListedDeletionCase>& paramInfo) {
                             return paramInfo.param.label;
                         });

TEST_F(DistributionEngineTest, CommandsRunOnlyWhileTheirHashMatches)
{
    const std::string marker = served_.file("marker.txt");
    // Appends its first argument and its working directory to the marker, so the marker shows
    // which steps ran, in what order and where. The exit code 1 checks that a failing script is
    // logged but does not fail the run.
    const std::string script = "#!/bin/sh\necho \"$1 $(pwd)\" >> " + marker + "\nexit 1\n";
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items, "full", "live", {}, script);
    LogCapture log(Poco::Logger::get("DistrMngr"));
    run(url("game/1.0.4"));
    EXPECT_EQ("pre-update " + gameHost() + "\npost-update " + gameHost() + "\n", served_.read("marker.txt"));
    EXPECT_TRUE(hasText(log, "\" exit with errors"));
    // The script is run from a file with this extension, and no such file may remain in the game
    // folder afterwards.
    for (const auto& entry : fs::directory_iterator(gameHost()))
        EXPECT_NE(".cmd", entry.path().extension()) << entry.path();

    // Changes the stored copy that uninstall would run for its cleanup step. Its hash no longer
    // matches the recorded one, so neither the new text nor the old may run.
    distributiontest::writeHostFile(gameHost() + "/.qiv.meta.dir/.qiv.cmd.1.0.4.control.txt",
                                    "#!/bin/sh\necho evil >> " + marker + "\n");
    uninstall();
    // The same text as before the uninstall: a cleanup step that ran would have added a line.
    EXPECT_EQ("pre-update " + gameHost() + "\npost-update " + gameHost() + "\n", served_.read("marker.txt"));
    EXPECT_TRUE(hasText(log, "Commands file external modification is detected!!! Commands will not be executed."));
}

// Gone, or a zombie that no one reaps (killed all the same).
bool processEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The second field is the command name in parentheses, which may itself contain spaces or
    // parentheses, so the search starts from the end. In "42 (sleep) S 1" the last ')' is at index
    // 9 and the state letter two further on, at 11.
    const std::string::size_type close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool waitUntil(const std::function<bool()>& condition)
{
    // Generous: the condition normally holds within a fraction of a second.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the first pause, so one that already holds costs no wait. The
    // steady clock keeps the limit unaffected by changes to the system time.
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(DistributionEngineTest, AStopWhileTheCommandsRunKillsTheirProcessGroup)
{
    // The script and a child of its own are both running when the marker appears.
    const std::string marker = served_.file("pids.txt");
    // The process numbers go to a ".part" file that is then renamed, so the marker never exists
    // half written. The final wait keeps the script alive beside its child until something kills
    // it.
    const std::string commands =
        "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > " + marker + ".part\nmv " + marker + ".part " + marker + "\nwait\n";
    builder("game/1.0.4").write("1.0.4", mixedItems(), "full", "live", {}, commands);
    InterruptionToken token;
    // run() blocks this thread, so the interruption has to come from another. If the marker never
    // appears, waitUntil() gives up after its limit and the token is interrupted all the same, so
    // the test cannot hang here.
    std::thread stopper([&token, &marker] {
        waitUntil([&marker] { return fs::exists(marker); });
        token.interrupt();
    });
    EXPECT_THROW(run(url("game/1.0.4"), false, nullptr, &token), Interrupted);
    // The thread uses token and marker by reference and must end before they do. Destroying a
    // thread that was not joined would also terminate the program.
    stopper.join();

    pid_t script = 0;
    pid_t child = 0;
    std::ifstream(marker) >> script >> child;
    // The numbers stay 0 if the marker could not be read. Stopping here keeps the checks below
    // from looking up a process that never existed.
    ASSERT_GT(script, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(waitUntil([script] { return processEnded(script); }));
    // The child is the real subject: killing the script alone would leave its sleep running for
    // ten minutes.
    EXPECT_TRUE(waitUntil([child] { return processEnded(child); }));
    for (const auto& entry : fs::directory_iterator(gameHost()))
        EXPECT_NE(".cmd", entry.path().extension()) << entry.path();
    EXPECT_FALSE(fs::exists(gameHost() + "/.qiv.meta.dir/.qiv.installed.control.txt"));
}

TEST_F(DistributionEngineTest, CleanupCommandRunsAtUninstall)
{
    const std::string marker = served_.file("marker.txt");
    builder("game/1.0.4").write("1.0.4", mixedItems(), "full", "live", {}, "#!/bin/sh\necho $1 >> " + marker + "\n");
    run(url("game/1.0.4"));
    uninstall();
    // The script stored at install time was left alone, so its hash matches and the third step
    // runs. The earlier two lines come from the install.
    EXPECT_EQ("pre-update\npost-update\ncleanup\n", served_.read("marker.txt"));
}

TEST_F(DistributionEngineTest, AnEnvironmentOverridesItsBase)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    // One item replaces a file of the base and the other is new, so the result must be the base
    // with both laid over it.
    std::vector<Item> env = {{"readme.txt", "live readme", false, "", 1}, {"live.cfg", "server=live", true, "", 1}};
    builder("game/1.0.4/live").write("1.0.4-live", env, "env", "live", {}, "", "", {}, "live");
    LogCapture log(Poco::Logger::get("DistrMngr"));
    run(url("game/1.0.4/live"));
    auto wanted = expected(items);
    wanted["readme.txt"] = distributiontest::sha1Of("live readme");
    wanted["live.cfg"] = distributiontest::sha1Of("server=live");
    EXPECT_EQ(wanted, tree());
    EXPECT_TRUE(hasText(log, "Detected environment is: live"));

    // Differs from the earlier call in the folder alone: the distribution still declares "live"
    // but is served under "qa". That mismatch makes it invalid.
    builder("game/1.0.4/qa").write("1.0.4-live", env, "env", "live", {}, "", "", {}, "live");
    EXPECT_THROW(run(url("game/1.0.4/qa")), InvalidDistr);
}

// The smallest stage channel: records the adapter it was given and the stage range.
struct RecordedChannel
{
    std::string adapterPath;
};

TEST_F(DistributionEngineTest, TwoStagesWithACheckedAdapter)
{
    std::vector<Item> items = mixedItems();
    // These two belong to stage 2 and have a pack of their own, while the items from mixedItems()
    // are in stage 1.
    items.push_back({"stage2\\more.bin", testsupport::patternBytes(5000, 9), true, "packs/stage2.pack", 2});
    items.push_back({"stage2\\other.bin", "second stage", false, "packs/stage2.pack", 2});
    builder("game/4.0").write("4.0", items, "full", "live", {}, "", "#!/bin/sh\nexit 0\n");
    RecordedChannel recorded;
    // Takes the place of the real channel to the adapter: it notes the path it was given and
    // returns a default stage range. The capture by reference works because run() finishes before
    // `recorded` goes out of scope.
    run(url("game/4.0"), false, nullptr, nullptr, [&recorded](Patcher::TotalProgress*, const std::string& adapter) {
        recorded.adapterPath = adapter;
        return std::make_unique<Patcher::StageRange>();
    });
    EXPECT_EQ(expected(items), tree());
    EXPECT_EQ(game() + "\\.qiv.meta.dir\\adapter-foo.exe", recorded.adapterPath);
    // The recorded path is in Windows form and has to be translated before it can be read. The
    // content shows that the adapter was unpacked unchanged.
    EXPECT_EQ("#!/bin/sh\nexit 0\n", distributiontest::readHostFile(platform::hostPath(recorded.adapterPath)));
}

} // namespace

namespace {

TEST_F(DistributionEngineTest, ASecondManagerOnAFolderInUseIsRefusedAndTheLockGoesWithTheFirst)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    run(url("game/1.0.4"));
    const std::size_t before = nginx_.accessLog().size();
    {
        // The folder is taken by the constructor, before any update, so the second manager is
        // refused while it is being built.
        Patcher::DistrManager first(url("game/1.0.4"), game(), nullptr);
        EXPECT_THROW(Patcher::DistrManager(url("game/1.0.4"), game(), nullptr), FolderBusy);
        // Tried a second time because EXPECT_THROW discards the exception, and its code and text
        // are to be checked here.
        try
        {
            Patcher::DistrManager second(url("game/1.0.4"), game(), nullptr);
        }
        catch (const FolderBusy& error)
        {
            EXPECT_EQ(6, error.code());
            EXPECT_NE(std::string::npos, error.displayText().find("Another updater works in the folder"));
        }
    }
    EXPECT_EQ(before, nginx_.accessLog().size()) << "the refused manager fetched something";
    // The first manager was destroyed at the end of the block, so the folder must be free again
    // without any further cleanup.
    run(url("game/1.0.4"));
    EXPECT_EQ(expected(items), tree());
}

TEST_F(DistributionEngineTest, LinksInPlaceOfTheUpdaterFoldersOrInsideThemAreNeverFollowed)
{
    const auto items = mixedItems();
    builder("game/1.0.4").write("1.0.4", items);
    // Lies beyond the game folder. Whatever is changed there can have got there through one of the
    // planted links alone.
    const std::string outside = machine_.tempHost() + "/outside";
    struct Case
    {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"temporary folder", [&] { fs::create_directory_symlink(outside, gameHost() + "/.qiv.tmp.dir"); }},
        {"metadata folder", [&] { fs::create_directory_symlink(outside, gameHost() + "/.qiv.meta.dir"); }},
        {"the cache file",
         [&] {
             // The metadata folder is a real one in this case, so the link is met one level
             // deeper, at a file the updater reads and writes.
             fs::create_directories(gameHost() + "/.qiv.meta.dir");
             fs::create_symlink(outside + "/keep.txt", gameHost() + "/.qiv.meta.dir/.qiv.cache.txt");
         }},
        {"the lock file",
         [&] {
             fs::create_directories(gameHost() + "/.qiv.meta.dir");
             fs::create_symlink(outside + "/keep.txt", gameHost() + "/.qiv.meta.dir/.qiv.lock");
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty game folder. remove_all() deletes links themselves and
        // does not descend into their targets, so a link left by the previous case is no obstacle.
        fs::remove_all(gameHost());
        fs::remove_all(outside);
        fs::create_directories(gameHost());
        fs::create_directories(outside);
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the link is planted.
        std::ofstream(outside + "/keep.txt") << "keep";
        c.plant();
        run(url("game/1.0.4"));
        EXPECT_EQ(expected(items), tree());
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(outside))
            left.push_back(entry.path().filename().string());
        // Both directions are covered: nothing was created in the outside folder, and keep.txt was
        // not deleted through the link.
        EXPECT_EQ(std::vector<std::string>{"keep.txt"}, left);
        // Catches a write through the two file links, which would leave the name in place but
        // change the text.
        EXPECT_EQ("keep", distributiontest::readHostFile(outside + "/keep.txt"));
        EXPECT_FALSE(fs::is_symlink(gameHost() + "/.qiv.meta.dir"));
        // exists() on the path alone would follow a link and report a dangling one as absent.
        // Asking for the status of the link itself shows that not even the link is left.
        EXPECT_FALSE(fs::exists(fs::symlink_status(gameHost() + "/.qiv.tmp.dir")));
    }
}

} // namespace
