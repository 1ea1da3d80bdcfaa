/*
 * Checks InstalledVersion against real files in a GameFolder: they are prepared and inspected
 * through host paths, while the code under test gets the Windows form of the same folder. The read
 * cases come from a table and check the answer, the output text and the log together. The write
 * test goes on from a successful write to two failing ones and shows that the stored version
 * survives them.
 */
#include "updater/distribution/InstalledVersion.h"

#include "common/testing/LogCapture.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace distributiontest;
using Patcher::InstalledVersion;

struct ReadCase
{
    const char* label;
    std::optional<std::string> content; // none: no file
    bool found;
    std::string version; // after reading into "before"
    bool notice;         // "No previous version is detected." logged
};
DISTRIBUTION_TEST_PRINTS_LABEL(ReadCase)

class InstalledVersionReadTest : public ::testing::TestWithParam<ReadCase>
{
protected:
    std::string metadata() const { return game_.windows() + "\\.qiv.meta.dir"; }
    GameFolder game_;
};

TEST_P(InstalledVersionReadTest, ReadsTheFirstLineTrimmed)
{
    // The folder exists in the Absent case too, so only the file is missing there.
    std::filesystem::create_directories(game_.host(".qiv.meta.dir"));
    if (GetParam().content)
        writeHostFile(game_.host(".qiv.meta.dir/.qiv.installed.control.txt"), *GetParam().content);
    LogCapture capture;
    // A marker value: finding it afterwards proves that read left the argument alone.
    std::string version = "before";
    EXPECT_EQ(GetParam().found, InstalledVersion::read(metadata(), version));
    EXPECT_EQ(GetParam().version, version);
    EXPECT_EQ(GetParam().notice ? std::vector<std::string>{"No previous version is detected."}
                                : std::vector<std::string>{},
              capture.texts(Poco::Message::PRIO_NOTICE));
}

// In CrLfAndMoreLines the first line still has blanks and a carriage return around the version,
// and trimming leaves 1.2.3. Traversal fails on its separator and ControlCharacter on the byte 7,
// so both log the notice.
INSTANTIATE_TEST_SUITE_P(Files, InstalledVersionReadTest,
                         ::testing::Values(ReadCase{"Plain", std::string("1.2.3"), true, "1.2.3", false},
                                           ReadCase{"CrLfAndMoreLines", std::string("  1.2.3 \r\nsomething else\n"),
                                                    true, "1.2.3", false},
                                           ReadCase{"Empty", std::string(""), false, "", false},
                                           ReadCase{"Absent", std::nullopt, false, "before", false},
                                           ReadCase{"Traversal", std::string("1/../.."), false, "before", true},
                                           ReadCase{"ControlCharacter", std::string("1.0\x07"), false, "before", true}),
                         [](const ::testing::TestParamInfo<ReadCase>& paramInfo) { return paramInfo.param.label; });

TEST(InstalledVersionWriteTest, WritesTheVersionAloneAndNeverThrows)
{
    GameFolder game;
    std::filesystem::create_directories(game.host(".qiv.meta.dir"));
    const std::string metadata = game.windows() + "\\.qiv.meta.dir";
    InstalledVersion::write(metadata, "2.0.1");
    EXPECT_EQ("2.0.1", readHostFile(game.host(".qiv.meta.dir/.qiv.installed.control.txt")));
    std::string version;
    EXPECT_TRUE(InstalledVersion::read(metadata, version));
    EXPECT_EQ("2.0.1", version);

    LogCapture capture;
    // Refused by checkVersion before the file is opened, so the record of 2.0.1 is not truncated.
    InstalledVersion::write(metadata, "..\\2.0");
    // This version passes the check; the write fails because the folder does not exist.
    InstalledVersion::write(game.windows() + "\\missing\\folder", "2.0");
    EXPECT_EQ((std::vector<std::string>{"Failed to write installed version info.",
                                        "Failed to write installed version info."}),
              capture.texts(Poco::Message::PRIO_ERROR));
    EXPECT_EQ("2.0.1", readHostFile(game.host(".qiv.meta.dir/.qiv.installed.control.txt")));
}

} // namespace
