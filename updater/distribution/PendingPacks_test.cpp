/*
 * Checks PendingPacks through its list file in a game's temporary folder. One table feeds prepared
 * lists to the constructor, and another runs add, remove and clear and then compares the file the
 * destructor leaves. Single tests cover refused calls and a list that cannot be written. Since
 * reading happens at construction and writing at destruction, the place where each object's block
 * ends matters.
 */
#include "updater/distribution/PendingPacks.h"

#include "common/testing/LogCapture.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace distributiontest;
using Patcher::PendingPacks;

// The temporary folder of a game folder with two downloaded packs, "a.pack" and "b.pack".
class PendingPacksFixture
{
public:
    PendingPacksFixture()
    {
        writeHostFile(game_.host(".qiv.tmp.dir/a.pack"), "pack a");
        writeHostFile(game_.host(".qiv.tmp.dir/b.pack"), "pack b");
    }

    // PendingPacks is given Windows paths, while the checks on disc use host paths; listFile and
    // listHost name the same file in these two forms.
    std::string folder() const { return game_.windows() + "\\.qiv.tmp.dir\\"; }
    std::string pack(const std::string& name) const { return folder() + name; }
    std::string listFile() const { return pack(".qiv.pending.packs.txt"); }
    std::string listHost() const { return game_.host(".qiv.tmp.dir/.qiv.pending.packs.txt"); }

    // "{a}" stands for the pack path of a.pack, and so on.
    std::string expand(std::string text) const
    {
        for (const char* name : {"a", "b", "gone"})
        {
            const std::string marker = std::string("{") + name + "}";
            // Searches again after each replacement until the marker is gone, so a text that names
            // one pack twice, such as "{a}\r\n{a}\r\n", is expanded fully.
            for (std::string::size_type at; (at = text.find(marker)) != std::string::npos;)
                text.replace(at, marker.size(), pack(std::string(name) + ".pack"));
        }
        return text;
    }

    // Turns short names into the full paths that paths() returns: "a" becomes the folder followed
    // by "a.pack".
    std::set<std::string> packs(const std::vector<std::string>& names) const
    {
        std::set<std::string> paths;
        for (const std::string& name : names)
            paths.insert(pack(name + ".pack"));
        return paths;
    }

    GameFolder game_;
};

// One list file as found at start-up, and the names of the packs that should be pending after it
// was read.
struct PendingReadCase
{
    const char* label;
    std::optional<std::string> list; // none: no list file
    std::vector<std::string> pending;
};
DISTRIBUTION_TEST_PRINTS_LABEL(PendingReadCase)

class PendingPacksReadTest : public ::testing::TestWithParam<PendingReadCase>, protected PendingPacksFixture
{};

TEST_P(PendingPacksReadTest, KeepsThePacksStillOnDiscAndDeletesTheList)
{
    if (GetParam().list)
        writeHostFile(listHost(), expand(*GetParam().list));
    PendingPacks pending(listFile());
    EXPECT_EQ(packs(GetParam().pending), pending.paths());
    // The object is still alive here, so this sees the constructor's deletion. Its destructor
    // writes the list again later if packs are pending.
    EXPECT_FALSE(hostExists(listHost()));
}

// "{gone}" expands to a pack that the fixture never creates, so the constructor drops it.
// "CarriageReturnsOnly" shows that a single '\r' ends a path, and both it and
// "BlanksAroundAndNoLastLineEnd" need the extra step that stores the last piece. The same path
// twice ends up once in the set.
INSTANTIATE_TEST_SUITE_P(
    Lists, PendingPacksReadTest,
    ::testing::Values(PendingReadCase{"ThreePathsOneFileGone", std::string("{a}\r\n{gone}\r\n{b}\r\n"), {"a", "b"}},
                      PendingReadCase{"LineFeedsAndBlankLines", std::string("\n\n{b}\n   \n\n{a}\n"), {"a", "b"}},
                      PendingReadCase{"CarriageReturnsOnly", std::string("{a}\r{b}"), {"a", "b"}},
                      PendingReadCase{"BlanksAroundAndNoLastLineEnd", std::string("  {a} \t\r\n\t{b}"), {"a", "b"}},
                      PendingReadCase{"TheSamePathTwice", std::string("{a}\r\n{a}\r\n"), {"a"}},
                      PendingReadCase{"OnlyGonePacks", std::string("{gone}\r\n"), {}},
                      PendingReadCase{"EmptyList", std::string(""), {}}, PendingReadCase{"NoList", std::nullopt, {}}),
    [](const ::testing::TestParamInfo<PendingReadCase>& paramInfo) { return paramInfo.param.label; });

// One run: the packs are added, then some are removed, then the set is cleared if asked. The list
// is the exact text expected on disc afterwards.
struct WriteCase
{
    const char* label;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    bool cleared;
    std::optional<std::string> list; // none: no list file is left
};
DISTRIBUTION_TEST_PRINTS_LABEL(WriteCase)

class PendingPacksWriteTest : public ::testing::TestWithParam<WriteCase>, protected PendingPacksFixture
{};

// What one run leaves, the next run of the same version reads back.
TEST_P(PendingPacksWriteTest, TheListHoldsWhatIsStillPendingAtTheEnd)
{
    // Declared outside the block because it must outlive the first object, to be compared with
    // what the next one reads.
    std::set<std::string> left;
    {
        PendingPacks pending(listFile());
        for (const std::string& name : GetParam().added)
            EXPECT_TRUE(pending.add(pack(name + ".pack")));
        for (const std::string& name : GetParam().removed)
            EXPECT_TRUE(pending.remove(pack(name + ".pack")));
        if (GetParam().cleared)
            pending.clear();
        // Taken before the block ends, since the destructor then turns this same set into the list
        // file.
        left = pending.paths();
    }
    if (!GetParam().list)
    {
        EXPECT_FALSE(hostExists(listHost()));
        return;
    }
    EXPECT_EQ(expand(*GetParam().list), readHostFile(listHost()));
    // Stands for the next run. Both pack files are still on disc, so no path is dropped and the
    // two sets must be equal.
    PendingPacks next(listFile());
    EXPECT_EQ(left, next.paths());
}

// "TwoPacksInByteOrder" adds b before a and still expects a first, because std::set keeps its
// paths sorted. After "AllExtracted" and "ForgottenByUninstall" the set is empty, so the
// destructor returns before it writes.
INSTANTIATE_TEST_SUITE_P(
    Runs, PendingPacksWriteTest,
    ::testing::Values(WriteCase{"NothingPending", {}, {}, false, std::nullopt},
                      WriteCase{"OnePack", {"a"}, {}, false, std::string("{a}\r\n")},
                      WriteCase{"TwoPacksInByteOrder", {"b", "a"}, {}, false, std::string("{a}\r\n{b}\r\n")},
                      WriteCase{"OneOfTwoExtracted", {"a", "b"}, {"a"}, false, std::string("{b}\r\n")},
                      WriteCase{"AllExtracted", {"a", "b"}, {"b", "a"}, false, std::nullopt},
                      WriteCase{"ForgottenByUninstall", {"a", "b"}, {}, true, std::nullopt}),
    [](const ::testing::TestParamInfo<WriteCase>& paramInfo) { return paramInfo.param.label; });

// A refused call returns false and logs one error, but leaves the set as it was: after the second
// add of a.pack, one remove is enough to empty it.
TEST(PendingPacksTest, AddingTwiceOrRemovingWhatIsNotPendingIsLoggedAndRefused)
{
    PendingPacksFixture fixture;
    PendingPacks pending(fixture.listFile());
    LogCapture capture;
    EXPECT_TRUE(pending.add(fixture.pack("a.pack")));
    EXPECT_FALSE(pending.add(fixture.pack("a.pack")));
    EXPECT_FALSE(pending.remove(fixture.pack("b.pack")));
    EXPECT_TRUE(pending.remove(fixture.pack("a.pack")));
    EXPECT_FALSE(pending.remove(fixture.pack("a.pack")));
    // Three of the five calls are refused, and their errors must come in call order: the second
    // add of a, the remove of b, and the second remove of a.
    EXPECT_EQ((std::vector<std::string>{"Failed to insert package: " + fixture.pack("a.pack"),
                                        "Failed to remove package: " + fixture.pack("b.pack"),
                                        "Failed to remove package: " + fixture.pack("a.pack")}),
              capture.texts(Poco::Message::PRIO_ERROR));
    EXPECT_TRUE(pending.paths().empty());
}

TEST(PendingPacksTest, AListThatCannotBeWrittenIsOnlyLogged)
{
    PendingPacksFixture fixture;
    LogCapture capture;
    {
        // The fixture makes no folder "gone", so the constructor finds no list and the write in
        // the destructor fails. The capture is declared outside the block so that it still records
        // at that moment.
        PendingPacks pending(fixture.folder() + "gone\\.qiv.pending.packs.txt");
        pending.add(fixture.pack("a.pack"));
    }
    EXPECT_EQ(1u, capture.texts(Poco::Message::PRIO_ERROR).size());
    // The failed write must not have created the missing folder either.
    EXPECT_FALSE(hostExists(fixture.game_.host(".qiv.tmp.dir/gone")));
}

} // namespace
