/*
 * Runs the delete actions, and the GameFolder calls they rest on, against real files in a
 * temporary folder. Paths are given in the list's style, with backslashes and other letter case,
 * while the results are checked under the names on disk.
 */
#include "updatemodule/FileActions.h"

#include "updatemodule/ModuleText.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using updatemodule::GameFolder;

TEST(FileActionsTest, DeletingTakesReadOnlyFilesAndLinksButNeverFoldersOrTargets)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("game/ro.bin", "x");
    ::chmod(work.file("game/ro.bin").c_str(), 0444);
    work.write("game/Data/keep.bin", "k");
    const std::string outside = work.write("outside", "keep me");
    // The link leads out of the game folder, so the file outside shows whether the link or its
    // target was deleted.
    ASSERT_EQ(0, ::symlink(outside.c_str(), work.file("game/link").c_str()));
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));
    EXPECT_TRUE(folder.isReadOnly(L"RO.bin"));
    EXPECT_EQ(0, updatemodule::delete_file(folder, L"RO.bin"));
    EXPECT_FALSE(work.exists("game/ro.bin"));
    EXPECT_EQ(0, updatemodule::delete_file(folder, L"link"));
    EXPECT_EQ("keep me", work.read(outside));
    // A folder gives 0 like a successful deletion, so the result alone does not tell that
    // something was removed.
    EXPECT_EQ(0, updatemodule::delete_file(folder, L"Data"));
    EXPECT_TRUE(work.exists("game/Data/keep.bin"));
    EXPECT_EQ(0, updatemodule::delete_file(folder, L"missing"));
    EXPECT_EQ(1u, folder.fileSize(L"data\\KEEP.bin"));
    EXPECT_EQ(0u, folder.fileSize(L"missing"));
}

TEST(FileActionsTest, ParentFoldersReplaceAFileInTheWay)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("game/a", "a file where a folder must be");
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));
    // The last part of the path names the file to come and is not created: a and a\b become
    // folders, c.bin stays absent.
    EXPECT_EQ(0, folder.createParentFolders(L"a\\b\\c.bin"));
    EXPECT_TRUE(folder.isFolder(L"a\\b"));
    EXPECT_FALSE(folder.isFile(L"a\\b\\c.bin"));
    EXPECT_EQ(EINVAL, folder.createParentFolders(L"..\\x\\c.bin"));
    // Passing false is enough here, since a holds nothing but the empty folder b.
    EXPECT_EQ(0, updatemodule::delete_file_forced(folder, L"a", false));
    EXPECT_FALSE(work.exists("game/a"));
}

} // namespace
