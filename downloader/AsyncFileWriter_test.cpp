/*
 * Runs AsyncFileWriter against real files in a test folder, with a real cache between write() and
 * the disk. The tests look at the target and at the metadata file beside it after a writer was
 * closed, destroyed or refused. Several of them start a second writer on the same path to see what
 * it takes over from the first.
 */
#include "downloader/AsyncFileWriter.h"
#include "downloader/VAVException.h"

#include "common/testing/TestMachineRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Members are built in declaration order: target_ needs root_ to exist. The cache belongs to the
// fixture, so it outlives the writers that the test bodies create and that detach from it on
// destruction.
class WriterFixture : public ::testing::Test
{
protected:
    WriterFixture()
        : target_(root_.folder() + "/game.pak")
        , cache_(1 << 20)
        , identity_{"http://example.test/game.pak", 0, 8192, "\"v1\""}
    {
    }

    std::string read(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool exists(const std::string& path) const { return std::ifstream(path).good(); }
    std::string metadataPath() const { return target_ + ".downloading#"; }

    TestMachineRoot root_;
    std::string target_;
    vav::FileActiveCache cache_;
    vav::DownloadIdentity identity_;
};

TEST_F(WriterFixture, MetadataIsOnDiskBeforeAnyData)
{
    vav::AsyncFileWriter writer(target_, 8192, cache_, nullptr, identity_);
    // The target has its full 8192 bytes before any data arrives, so its size says nothing about
    // completeness; the metadata has to.
    EXPECT_EQ(8192u, read(target_).size());
    EXPECT_EQ("0\n\nurl http://example.test/game.pak\noffset 0\nlength 8192\nvalidator \"v1\"\n", read(metadataPath()));
}

TEST_F(WriterFixture, AFinishedTargetLeavesNoMetadata)
{
    const std::string half(4096, 'h');
    {
        vav::AsyncFileWriter writer(target_, 8192, cache_, nullptr, identity_);
        // The second half goes first: the two ranges must add up to a complete target whatever
        // their order.
        writer.write(half.data(), 4096, 4096);
        writer.write(half.data(), 4096, 0);
        EXPECT_NO_THROW(writer.close());
    }
    EXPECT_FALSE(exists(metadataPath()));
    EXPECT_EQ(half + half, read(target_));
}

TEST_F(WriterFixture, AnInterruptedTargetKeepsItsRangesForTheNextWriter)
{
    const std::string half(4096, 'h');
    {
        vav::AsyncFileWriter writer(target_, 8192, cache_, nullptr, identity_);
        writer.write(half.data(), 4096, 0);
        // Only 4096 of 8192 bytes were written, so close() saves the metadata and then throws for
        // the missing rest.
        EXPECT_THROW(writer.close(), vav::VAVException);
    }
    ASSERT_TRUE(exists(metadataPath()));
    vav::AsyncFileWriter again(target_, 8192, cache_, nullptr, identity_);
    EXPECT_EQ((std::vector<vav::Range>{{0, 4096}}), again.metadata()->ranges());
    EXPECT_EQ(half, read(target_).substr(0, 4096));
}

TEST_F(WriterFixture, RangesOfAnotherVersionAreNotReused)
{
    const std::string half(4096, 'h');
    {
        vav::AsyncFileWriter writer(target_, 8192, cache_, nullptr, identity_);
        // There is no close() here: the destructor does the closing and swallows the exception
        // about missing bytes.
        writer.write(half.data(), 4096, 0);
    }
    vav::DownloadIdentity changed = identity_;
    changed.validator = "\"v2\"";
    vav::AsyncFileWriter again(target_, 8192, cache_, nullptr, changed);
    EXPECT_TRUE(again.metadata()->ranges().empty());
}

TEST_F(WriterFixture, CloseReportsAFailedWrite)
{
    vav::AsyncFileWriter writer(target_, 10, cache_, nullptr, identity_);
    // Twelve bytes don't fit a target of ten. The error arises when the cache writes the piece, so
    // it is close() that has to deliver it with its text intact.
    writer.write("0123456789AB", 12, 0);
    try
    {
        writer.close();
        FAIL() << "the failed write went unreported";
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_EQ("std::exception: Invalid offset: 10/10", e.message());
    }
}

TEST_F(WriterFixture, AnUnknownLengthGrowsFromNothingWithoutMetadata)
{
    // Both leftovers must go: the old text is longer than the new five bytes, so without the cut
    // to 0 its tail would remain after "newer".
    std::ofstream(target_) << "old content that is longer";
    std::ofstream(metadataPath()) << "1\n0 5\n";
    {
        vav::AsyncFileWriter writer(target_, -1, cache_, nullptr, identity_);
        EXPECT_EQ(nullptr, writer.metadata());
        writer.write("new", 3, 0);
        writer.write("er", 2, 3);
        writer.close();
    }
    EXPECT_EQ("newer", read(target_));
    EXPECT_FALSE(exists(metadataPath()));
}

TEST_F(WriterFixture, ASecondWriterOfTheSameTargetFailsAndLeavesTheFirstsMetadata)
{
    const std::string half(4096, 'h');
    vav::AsyncFileWriter first(target_, 8192, cache_, nullptr, identity_);
    first.write(half.data(), 4096, 0);
    // Waits until the piece is in the file and its range recorded, so that the metadata saved next
    // holds something a second writer could spoil.
    cache_.drain(&first);
    first.metadata()->save();
    const std::string before = read(metadataPath());
    // The exception comes from opening the file, before the constructor's body touches the
    // metadata.
    EXPECT_THROW(vav::AsyncFileWriter(target_, 8192, cache_, nullptr, identity_), Poco::FileException);
    EXPECT_EQ(before, read(metadataPath()));
}

} // namespace
