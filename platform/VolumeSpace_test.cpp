/*
 * Checks the reported volume figures against a real file system. The fixture maps D: to a folder
 * below the test root and takes the expected capacity straight from statvfs, so the uncapped cases
 * compare two separate queries of one file system. The parameterized cases then set
 * ZELVO_DRIVE_SIZES and ask by path and by open descriptor, or ask for paths that must fail. Free
 * space is only held against the capacity, because other processes can change it between two
 * queries.
 */
#include "platform/VolumeSpace.h"

#include "platform/Folders.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <optional>

namespace {

using platform::test::TestRoot;

// hostCapacity is measured at the root but stands for D: too, because d is an ordinary folder made
// below it.
class VolumeSpaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root.path() + "/d/Games");
        platform::setDrive('D', root.path() + "/d");
        struct statvfs info
        {};
        ASSERT_EQ(0, ::statvfs(root.path().c_str(), &info));
        // f_blocks counts in units of f_frsize, so this is the same product that takeFigures
        // forms.
        hostCapacity = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
    }
    // The mapping is not held by the fixture, so it has to be reset here; root still exists at
    // this point, since members go only after TearDown.
    void TearDown() override { platform::setDrive('D', ""); }

    TestRoot root;
    std::uint64_t hostCapacity = 0;
};

TEST_F(VolumeSpaceTest, WithoutACapTheHostFileSystemAnswers)
{
    std::uint64_t capacity = 0;
    std::uint64_t available = 0;
    ASSERT_TRUE(platform::volumeSpace("D:\\Games", capacity, available));
    EXPECT_EQ(hostCapacity, capacity);
    EXPECT_LE(available, capacity);
}

// The cap is optional because 0 is a real cap ("D=0" gives a capacity of 0) and cannot also mean
// "no cap".
struct CapCase
{
    const char* sizes;
    std::optional<std::uint64_t> capOfD; // none: D: answers as the host file system
};

class DriveSizesTest : public VolumeSpaceTest, public ::testing::WithParamInterface<CapCase>
{};

TEST_P(DriveSizesTest, CapsTheNamedDriveAndIgnoresMalformedEntries)
{
    root.set("ZELVO_DRIVE_SIZES", GetParam().sizes);
    // The drive's folder, a folder below it and the same folder in host form are one volume.
    for (const std::string& path : {std::string("D:\\"), std::string("d:\\games"), root.path() + "/d/Games"})
    {
        SCOPED_TRACE(path);
        std::uint64_t capacity = 0;
        std::uint64_t available = 0;
        ASSERT_TRUE(platform::volumeSpace(path, capacity, available));
        // A cap only lowers the figure, so this expects a host file system at least as large as
        // the largest cap used, 8192 bytes.
        EXPECT_EQ(GetParam().capOfD.value_or(hostCapacity), capacity);
        EXPECT_LE(available, capacity);
    }
    // An open folder of the drive answers the same, whatever its path names now.
    platform::Descriptor games(::open((root.path() + "/d/Games").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(games.get(), 0);
    std::uint64_t capacity = 0;
    std::uint64_t available = 0;
    ASSERT_TRUE(platform::volumeSpaceAt(games.get(), "d:\\games", capacity, available));
    EXPECT_EQ(GetParam().capOfD.value_or(hostCapacity), capacity);
    EXPECT_LE(available, capacity);
    // The second character is a backslash, not a colon, so the call is refused before the
    // descriptor is queried, although that is still open.
    EXPECT_FALSE(platform::volumeSpaceAt(games.get(), "\\\\server\\share", capacity, available));
}

// In "D=4096;D=1024" the second entry overwrites the first; in "D=1024;D=12x" parsing stops at the
// x, so 1024 stays. The long row of nines is refused at its twentieth digit, where the value would
// pass the 64-bit maximum of about 1.8e19.
INSTANTIATE_TEST_SUITE_P(Texts, DriveSizesTest,
                         ::testing::Values(CapCase{"D=4096", 4096}, CapCase{"d:=8192", 8192}, CapCase{"D=0", 0},
                                           CapCase{";;bad;E=1;D=4096;", 4096}, CapCase{"D=4096;D=1024", 1024},
                                           CapCase{"D=1024;D=12x", 1024}, CapCase{"E=4096", std::nullopt},
                                           CapCase{"D=", std::nullopt}, CapCase{"D=-5", std::nullopt},
                                           CapCase{"D= 4096", std::nullopt}, CapCase{"DD=4096", std::nullopt},
                                           CapCase{"D=4096x", std::nullopt},
                                           CapCase{"D=99999999999999999999999", std::nullopt},
                                           CapCase{"", std::nullopt}));

// The root is the parent of D:'s folder and shares its file system, yet the cap must not reach it:
// caps go by drive letter, not by file system.
TEST_F(VolumeSpaceTest, AHostPathOutsideTheCappedDriveIsNotCapped)
{
    root.set("ZELVO_DRIVE_SIZES", "D=4096");
    std::uint64_t capacity = 0;
    std::uint64_t available = 0;
    ASSERT_TRUE(platform::volumeSpace(root.path(), capacity, available));
    EXPECT_EQ(hostCapacity, capacity);
}

struct FailureCase
{
    const char* path;
    std::uint32_t lastError;
};

class VolumeSpaceFailureTest : public VolumeSpaceTest, public ::testing::WithParamInterface<FailureCase>
{};

TEST_P(VolumeSpaceFailureTest, SetsTheLastErrorAndLeavesTheOutputsAlone)
{
    // The 7s are markers that show whether a failed call wrote to its outputs, and clearing the
    // last error keeps an earlier one from passing for the expected code.
    std::uint64_t capacity = 7;
    std::uint64_t available = 7;
    platform::setLastError(0);
    EXPECT_FALSE(platform::volumeSpace(GetParam().path, capacity, available));
    EXPECT_EQ(GetParam().lastError, platform::getLastError());
    EXPECT_EQ(7u, capacity);
    EXPECT_EQ(7u, available);
}

// The first four paths fail while being mapped to a drive, before any query. The last one maps to
// D:'s folder and fails in statvfs with ENOENT, which volumeSpace turns into "path not found".
INSTANTIATE_TEST_SUITE_P(Paths, VolumeSpaceFailureTest,
                         ::testing::Values(FailureCase{"Q:\\Games", platform::ERROR_INVALID_DRIVE},
                                           FailureCase{"Games\\Foo", platform::ERROR_INVALID_DRIVE},
                                           FailureCase{"\\\\server\\share", platform::ERROR_INVALID_DRIVE},
                                           FailureCase{"", platform::ERROR_INVALID_DRIVE},
                                           FailureCase{"D:\\not\\there", platform::ERROR_PATH_NOT_FOUND}));

} // namespace
