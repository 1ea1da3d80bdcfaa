/*
 * Checks the range bookkeeping and its file format against real files in a folder made for each
 * test. The fixture creates the target first, since loading is refused without it. Files come
 * either from a Metadata whose inner scope ends, which makes its destructor save, or from text
 * written by hand. A new Metadata on the same target then shows what was accepted.
 */
#include "downloader/Metadata.h"

#include "common/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vav::Range;
using Ranges = std::vector<Range>;

// The length matches the size of 1000 that the tests pass. The query and the quoted tag check that
// values survive the trip through the file unchanged.
const vav::DownloadIdentity kIdentity{"http://example.test/f.bin?token=1", 0, 1000, "\"v1\""};

class MetadataFixture : public ::testing::Test
{
protected:
    MetadataFixture() : target_(root_.folder() + "/target.bin") { std::ofstream(target_) << "target"; }

    std::string metadataPath() const { return target_ + ".downloading#"; }

    // The temporary stream is destroyed at the end of the statement, so the text is in the file
    // before the test goes on.
    void writeMetadata(const std::string& text) const { std::ofstream(metadataPath()) << text; }

    std::string readMetadata() const
    {
        std::ifstream in(metadataPath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool metadataExists() const { return std::ifstream(metadataPath()).good(); }

    // Spelled out here instead of taken from Metadata, so that a change of the written format
    // makes a test fail.
    static std::string identityLines(const vav::DownloadIdentity& identity)
    {
        return "url " + identity.url + "\noffset " + std::to_string(identity.offset) + "\nlength "
               + std::to_string(identity.length) + "\nvalidator " + identity.validator + "\n";
    }

    // Declared before target_, whose initializer asks it for the folder.
    TestMachineRoot root_;
    std::string target_;
};

TEST_F(MetadataFixture, NeighbouringAndOverlappingRangesMerge)
{
    vav::Metadata metadata(target_, 1000, true, kIdentity);
    metadata.addRange(0, 100);
    metadata.addRange(200, 100);
    EXPECT_EQ((Ranges{{0, 100}, {200, 100}}), metadata.ranges());
    // Fills the gap exactly, touching the range before it at 100 and the one after it at 200, so
    // all three become one.
    metadata.addRange(100, 100);
    EXPECT_EQ((Ranges{{0, 300}}), metadata.ranges());
    metadata.addRange(300, 10); // touches the end
    metadata.addRange(500, 10);
    metadata.addRange(505, 100); // overlaps
    // 505 plus 100 ends at 605, so the range that starts at 500 is 105 long.
    EXPECT_EQ((Ranges{{0, 310}, {500, 105}}), metadata.ranges());
}

TEST_F(MetadataFixture, ASavedFileIsReadBackByThisDownload)
{
    {
        vav::Metadata metadata(target_, 1000, true, kIdentity);
        metadata.addRange(0, 524);
        metadata.addRange(700, 10);
    }
    // Compares the whole text, which pins the order of the lines and the empty line between pairs
    // and identity.
    EXPECT_EQ("2\n0 524\n700 10\n\n" + identityLines(kIdentity), readMetadata());
    vav::Metadata again(target_, 1000, true, kIdentity);
    EXPECT_EQ((Ranges{{0, 524}, {700, 10}}), again.ranges());
}

TEST_F(MetadataFixture, AReaderOfCountAndPairsAloneStillReadsTheFile)
{
    {
        vav::Metadata metadata(target_, 1000, true, kIdentity);
        metadata.addRange(0, 524);
        metadata.addRange(700, 10);
    }
    // Reads with plain extraction and stops after the pairs, so the identity lines must stay
    // behind them.
    std::istringstream in(readMetadata());
    int count = 0;
    ASSERT_TRUE(in >> count);
    Ranges ranges(static_cast<std::size_t>(count));
    for (Range& range : ranges)
        ASSERT_TRUE(in >> range.start >> range.length);
    EXPECT_EQ((Ranges{{0, 524}, {700, 10}}), ranges);
}

struct StaleCase
{
    const char* name;
    std::string file; // "{identity}" stands for the lines of this download's identity
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const StaleCase& c, std::ostream* os)
{
    *os << c.name;
}

class RejectedMetadataTest : public MetadataFixture, public ::testing::WithParamInterface<StaleCase>
{};

TEST_P(RejectedMetadataTest, LoadsNoRange)
{
    std::string file = GetParam().file;
    const auto at = file.find("{identity}");
    // 10 is the length of "{identity}". Cases without the placeholder are written as they stand.
    if (at != std::string::npos)
        file.replace(at, 10, identityLines(kIdentity));
    writeMetadata(file);
    vav::Metadata metadata(target_, 1000, true, kIdentity);
    EXPECT_TRUE(metadata.ranges().empty());
}

// The last four cases each change a single field of the identity, so dropping one comparison from
// its equality makes exactly that case fail. The malformed ones with an identity carry the right
// one, so only their count or pair can be the reason for refusal.
INSTANTIATE_TEST_SUITE_P(
    Files, RejectedMetadataTest,
    ::testing::Values(
        StaleCase{"count 0", "0\n\n{identity}"}, StaleCase{"negative count", "-1\n0 10\n\n{identity}"},
        StaleCase{"count not a number", "x\n0 10\n\n{identity}"}, StaleCase{"pairs cut short", "2\n0 10\n20\n"},
        StaleCase{"negative start", "1\n-5 10\n\n{identity}"}, StaleCase{"negative length", "1\n5 -10\n\n{identity}"},
        StaleCase{"no identity (an older file)", "1\n0 500\n\n"},
        StaleCase{"another url",
                  "1\n0 500\n\nurl http://example.test/other.bin\noffset 0\nlength 1000\nvalidator \"v1\"\n"},
        StaleCase{"another offset",
                  "1\n0 500\n\nurl http://example.test/f.bin?token=1\noffset 7\nlength 1000\nvalidator \"v1\"\n"},
        StaleCase{"another length",
                  "1\n0 500\n\nurl http://example.test/f.bin?token=1\noffset 0\nlength 999\nvalidator \"v1\"\n"},
        StaleCase{"another version",
                  "1\n0 500\n\nurl http://example.test/f.bin?token=1\noffset 0\nlength 1000\nvalidator \"v2\"\n"}));

TEST_F(MetadataFixture, LoadedRangesAreClippedToTheSizeAndMerged)
{
    writeMetadata("4\n900 500\n0 100\n50 100\n5000 10\n\n" + identityLines(kIdentity));
    vav::Metadata metadata(target_, 1000, true, kIdentity);
    // 900 with 500 is cut to 100, 0..100 and 50..150 join into 0..150, and 5000 lies past the end
    // and vanishes. The order is that of merging.
    EXPECT_EQ((Ranges{{900, 100}, {0, 150}}), metadata.ranges());
}

TEST_F(MetadataFixture, WithoutTheTargetNothingIsLoaded)
{
    writeMetadata("1\n0 500\n\n" + identityLines(kIdentity));
    // The fixture's constructor made the target, so it has to go again; the metadata file itself
    // is valid.
    std::remove(target_.c_str());
    vav::Metadata metadata(target_, 1000, true, kIdentity);
    EXPECT_TRUE(metadata.ranges().empty());
}

TEST_F(MetadataFixture, ACompleteSaveRemovesTheFileAndRemembersCompletion)
{
    vav::Metadata metadata(target_, 1000, true, kIdentity);
    metadata.addRange(0, 600);
    // 600 of 1000 bytes are covered, so this save writes the file instead of removing it.
    metadata.save();
    EXPECT_TRUE(metadataExists());
    metadata.addRange(600, 400);
    metadata.save();
    EXPECT_FALSE(metadataExists());
    // The ranges are already cleared here; the answer comes from the remembered completion.
    EXPECT_TRUE(metadata.isComplete());
}

TEST_F(MetadataFixture, ASaveLeavesNoTemporaryFileBehind)
{
    {
        vav::Metadata metadata(target_, 1000, true, kIdentity);
        metadata.addRange(0, 10);
    }
    std::vector<std::string> names;
    DIR* folder = ::opendir(root_.folder().c_str());
    while (dirent* entry = ::readdir(folder))
        names.emplace_back(entry->d_name);
    ::closedir(folder);
    // Lists the permitted names, so a leftover temporary file fails the test whatever it is
    // called, and the message shows its name.
    for (const std::string& name : names)
        EXPECT_TRUE(name == "." || name == ".." || name == "root" || name == "temp" || name == "target.bin"
                    || name == "target.bin.downloading#")
            << name;
}

TEST_F(MetadataFixture, AnUnwritableFolderIsSilent)
{
    vav::Metadata metadata(root_.folder() + "/missing/folder/target.bin", 1000, true, kIdentity);
    metadata.addRange(0, 10);
    EXPECT_NO_THROW(metadata.save());
    // The failed write must not cost the ranges held in memory.
    EXPECT_EQ((Ranges{{0, 10}}), metadata.ranges());
}

} // namespace
