#include "service/games/DiskSpace.h"

#include "common/testing/LogCapture.h"
#include "platform/Paths.h"
#include "platform/testing/TestRoot.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

namespace {

class DiskSpaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::File(root.path() + "/d").createDirectories();
        platform::setDrive('D', root.path() + "/d");
    }
    void TearDown() override { platform::setDrive('D', ""); }

    platform::test::TestRoot root;
};

TEST_F(DiskSpaceTest, AnUnknownDriveLogsTheErrorAndHasNoSpace)
{
    LogCapture log;
    EXPECT_EQ(0u, Helper::GetFreeDiskSpace("Q:\\Games\\Game"));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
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

} // namespace
