/*
 * Checks LocalFile on real files in a game folder: which paths it accepts, and what is left at the
 * source and the destination after placeAt or after the object has gone. Objects that must be
 * destroyed before the checks live in an inner block.
 */
#include "updater/distribution/LocalFile.h"

#include "common/UpdaterError.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace distributiontest;
using Patcher::LocalFile;

class LocalFileTest : public ::testing::Test
{
protected:
    GameFolder game_;
};

TEST_F(LocalFileTest, OnlyAbsolutePathsAreAccepted)
{
    // "\rooted\a.pak" is refused because it begins with one backslash: the share form needs two
    // separators, and the host form accepts just '/'. "C:drive-relative" lacks the separator after
    // the colon.
    for (const char* path : {"relative\\a.pak", "a.pak", "\\rooted\\a.pak", "C:drive-relative", ""})
    {
        try
        {
            LocalFile file(path, false);
            ADD_FAILURE() << "accepted " << path;
        }
        catch (const InternalError& e)
        {
            EXPECT_EQ("LocalFile works only with absolute paths.", e.message());
        }
    }
    EXPECT_NO_THROW(LocalFile("C:\\x", false));
    EXPECT_NO_THROW(LocalFile("\\\\server\\share\\x", false));
    EXPECT_NO_THROW(LocalFile("/tmp/x", false));
}

TEST_F(LocalFileTest, ATemporaryFileIsMovedOverTheItemWhateverTheCaseOfItsName)
{
    writeHostFile(game_.host("Data/A.pak"), "old");
    writeHostFile(game_.host(".qiv.tmp.dir/new"), "new");
    {
        LocalFile file(game_.windows() + "\\.qiv.tmp.dir\\new", true);
        EXPECT_TRUE(file.exists());
        file.placeAt(game_.windows() + "\\data\\a.pak");
    }
    EXPECT_EQ("new", readHostFile(platform::hostPath(game_.windows() + "\\data\\a.pak")));
    // Both spellings present at once would mean that the move added a second file beside the old
    // item instead of replacing it.
    EXPECT_FALSE(hostExists(game_.host("Data/A.pak")) && hostExists(game_.host("Data/a.pak")));
    EXPECT_FALSE(hostExists(game_.host(".qiv.tmp.dir/new")));
}

TEST_F(LocalFileTest, AKeptFileIsCopiedAndStays)
{
    writeHostFile(game_.host("source.bin"), "kept");
    {
        LocalFile file(game_.windows() + "\\source.bin", false);
        file.placeAt(game_.windows() + "\\new\\folder\\copy.bin");
    }
    EXPECT_EQ("kept", readHostFile(game_.host("new/folder/copy.bin")));
    EXPECT_EQ("kept", readHostFile(game_.host("source.bin")));
}

TEST_F(LocalFileTest, ACopyReplacesALinkAtTheDestinationInsteadOfWritingThroughIt)
{
    writeHostFile(game_.host("source.bin"), "new");
    writeHostFile(game_.outsideHost() + "/target.bin", "outside");
    std::filesystem::create_symlink(game_.outsideHost() + "/target.bin", game_.host("link.bin"));
    // The unnamed object dies at the end of this statement. It is not temporary, so source.bin is
    // left alone.
    LocalFile(game_.windows() + "\\source.bin", false).placeAt(game_.windows() + "\\link.bin");
    EXPECT_EQ("outside", readHostFile(game_.outsideHost() + "/target.bin"));
    EXPECT_EQ("new", readHostFile(game_.host("link.bin")));
}

TEST_F(LocalFileTest, ATemporaryFileGoesWithItsObject)
{
    writeHostFile(game_.host("download.part"), "x");
    {
        LocalFile file(game_.windows() + "\\download.part", false);
        // The flag is read at destruction, so a file first opened as kept is still deleted when
        // the block ends.
        file.setTemporary();
        EXPECT_TRUE(file.temporary());
    }
    EXPECT_FALSE(hostExists(game_.host("download.part")));
}

} // namespace
