/*
 * Checks the free-space queries and the choice of install drive against a D: drive mapped to a
 * folder under a temporary root. The fixture maps D: before each test and changes the mapping
 * afterwards, so tests share the drive table but not its D: entry. Most checks are bounds, not
 * exact figures, because the host's free space can move during a run. The last test fills a small
 * file system mounted inside D: and skips itself where mounting is not possible.
 */
#include "service/games/DiskSpace.h"

#include "common/testing/LogCapture.h"
#include "platform/Paths.h"
#include "platform/testing/TestMountNamespace.h"
#include "platform/testing/TestRoot.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

class DiskSpaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::File(root.path() + "/d").createDirectories();
        platform::setDrive('D', root.path() + "/d");
    }
    // Runs before the root member is destroyed, so D: stops pointing at the folder while that
    // folder still exists.
    void TearDown() override { platform::setDrive('D', ""); }

    platform::test::TestRoot root;
};

TEST_F(DiskSpaceTest, AnUnknownDriveLogsTheErrorAndHasNoSpace)
{
    LogCapture log;
    EXPECT_EQ(0u, Helper::GetFreeDiskSpace("Q:\\Games\\Game"));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    // Ends the test here on a wrong count, since errors[0] below would index an empty list.
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].find("::GetDiskFreeSpaceEx failed with code: "));
    EXPECT_NE(std::string::npos, errors[0].find(", path: Q:\\Games\\Game"));
}

TEST_F(DiskSpaceTest, AKnownDriveAnswersEvenForFoldersThatDoNotExist)
{
    EXPECT_GT(Helper::GetFreeDiskSpace("D:\\not\\there"), 0u);
    double total = -1;
    double free = -1;
    EXPECT_TRUE(Helper::GetDiskSpaceInfo("D:\\", total, free));
    EXPECT_GT(total, 0);
    EXPECT_GE(total, free);
    double untouched = -1;
    // One variable serves as both outputs, so a write to either would show in the next check.
    EXPECT_FALSE(Helper::GetDiskSpaceInfo("D:\\not\\there", untouched, untouched));
    EXPECT_EQ(-1, untouched);
}

TEST_F(DiskSpaceTest, TheBestDriveIsAMappedInstallDriveNeverTheWholeHost)
{
    // C: and D: share one file system here, whose free space other tests change meanwhile:
    // either may win, Z: (the host's root) never.
    Poco::File(platform::driveFolder('C')).createDirectories();
    const std::string best = Helper::SelectBestDrive();
    EXPECT_TRUE(best == "C:\\" || best == "D:\\") << best;
}

TEST_F(DiskSpaceTest, ADriveThePlatformReportsAsSmallIsSmallEverywhere)
{
    // The cap is in bytes: 20480 / 1024 = 20, the KiB total expected below.
    root.set("ZELVO_DRIVE_SIZES", "D=20480");
    Poco::File(platform::driveFolder('C')).createDirectories();
    EXPECT_LE(Helper::GetFreeDiskSpace("D:\\not\\there"), 20480u);
    double total = -1;
    double free = -1;
    ASSERT_TRUE(Helper::GetDiskSpaceInfo("D:\\", total, free));
    EXPECT_EQ(20, total);
    EXPECT_LE(free, 20);
    // C: lies on the same file system, uncapped.
    EXPECT_EQ("C:\\", Helper::SelectBestDrive());
}

// The answers for a full file system mounted inside D: (D:\Full): 0 there, below it and in
// folders still to be made there; the drive's own space beside it.
platform::test::MountCheck answersBesideAFullMount(const std::string& drive)
{
    const std::string full = drive + "/Full";
    if (!Poco::File(full).createDirectory() || ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
        return platform::test::kCannotMount;
    {
        std::ofstream fill(full + "/fill", std::ios::binary);
        const std::vector<char> block(4096, 'x');
        // The flush pushes each block to the file system, so a full disc fails the stream and the
        // next write ends the loop; at most 16 blocks of 4096 bytes fit in 64k.
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())))
            fill.flush();
    }
    Poco::File(full + "/Games").createDirectory();
    // New\Game does not exist, so the third path is measured at Games, its nearest existing
    // parent, which lies on the full mount.
    for (const char* path : {"D:\\Full", "D:\\Full\\Games", "D:\\Full\\Games\\New\\Game"})
        if (Helper::GetFreeDiskSpace(path) != 0)
            return platform::test::kFails;
    return Helper::GetFreeDiskSpace("D:\\Other\\Game") > 0 ? platform::test::kHolds : platform::test::kFails;
}

TEST_F(DiskSpaceTest, SpaceIsMeasuredWhereTheFolderIsNotAtTheDrivesRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a file system inside the drive needs root";
    const std::string drive = root.path() + "/d";
    const int answer = platform::test::inOwnMountNamespace([&] { return answersBesideAFullMount(drive); });
    if (answer == platform::test::kCannotMount)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(platform::test::kHolds, answer) << "a folder on the full file system inside D: was measured at D:'s root";
}

} // namespace
