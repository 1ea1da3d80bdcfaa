/*
 * Pins down how an installer URL becomes a file name, and how the updater behaves when its
 * download is refused, its retry setting is unusable or its folder is a link. The updater works on
 * its own thread, so the tests steer it by constructing it and ending its scope, and observe it
 * through captured log lines and the folder on disk. Where a thread runs, they first poll for the
 * line that marks the failure, then let the destructor join the thread before the final checks.
 */
#include "service/host/AutoUpdater.h"

#include "common/testing/LogCapture.h"
#include "platform/Paths.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

struct NameCase
{
    const char* url;
    const char* name;
};

class InstallerFileNameTest : public ::testing::TestWithParam<NameCase>
{};

TEST_P(InstallerFileNameTest, IsThePathsLastSegmentOnlyWhenPlain)
{
    EXPECT_EQ(GetParam().name, service::installerFileName(GetParam().url)) << GetParam().url;
}

// The rule applies after decoding: "..%5Cx" becomes "..\x" and "%2E%2E" becomes "..", so both fall
// back, while "setup%20v2.exe" stays a plain name with a space. The slashes in "?from=/x/y" belong
// to the query and must not move the last segment. "%zz" is no valid escape and must give the
// fallback name instead of an exception.
INSTANTIATE_TEST_SUITE_P(Urls, InstallerFileNameTest,
                         ::testing::Values(NameCase{"https://cdn.example/client/zelvo-setup.exe", "zelvo-setup.exe"},
                                           NameCase{"https://cdn.example/client/setup%20v2.exe?from=/x/y",
                                                    "setup v2.exe"},
                                           NameCase{"https://cdn.example/client/..%5Cx", "zelvo-installer"},
                                           NameCase{"https://cdn.example/client/%2E%2E", "zelvo-installer"},
                                           NameCase{"https://cdn.example/client/.", "zelvo-installer"},
                                           NameCase{"https://cdn.example/client/", "zelvo-installer"},
                                           NameCase{"https://cdn.example", "zelvo-installer"},
                                           NameCase{"https://cdn.example/C%3Asetup.exe", "zelvo-installer"},
                                           NameCase{"https://cdn.example/set%0Aup.exe", "zelvo-installer"},
                                           NameCase{"https://cdn.example/%zz", "zelvo-installer"}));

// Polls about every 20 ms and gives up after 20 s, so a hang becomes a failed assertion. The
// condition is tested before the deadline, so one that turns true during the last sleep still
// counts.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool has(const LogCapture& log, Poco::Message::Priority priority, const std::string& text)
{
    for (const std::string& line : log.texts(priority))
    {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(AutoUpdaterTest, PlainHttpIsNeverFetchedAndStopEndsTheRetryWait)
{
    platform::test::TestRoot root;
    LogCapture log(Poco::Logger::get("autoUpdator"));
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(new Poco::Util::MapConfiguration);
    // Long enough that a second attempt cannot fall within the test, which keeps the failure count
    // at 1.
    configuration->setInt("auto.update.waitToRetry", 600);
    // Atomic because the predicate belongs to the updater's thread while the test reads the count
    // from its own.
    std::atomic<int> idleTests{0};
    const std::string folder = platform::hostPath("C:\\ProgramData\\zelvo\\SelfUpdate");
    {
        service::AutoUpdater updater(
            "http://127.0.0.1:9/zelvo-setup.exe", "999.0.0.1",
            [&idleTests] {
                ++idleTests;
                return true;
            },
            configuration);
        EXPECT_EQ(folder + "/zelvo-setup.exe", updater.installerPath());
        // Without this wait the destructor could stop the thread before it has tried the download,
        // and the failure count expected below might be missing.
        ASSERT_TRUE(eventually([&log] { return has(log, Poco::Message::PRIO_ERROR, "https only"); }));
    } // the updater now waits 600 s to retry: the destructor must end that wait at once
    // The keyword "struct" is needed because the function stat hides the type of the same name;
    // the braces zero the variable.
    struct stat info
    {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &info));
    // The mask keeps the nine permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(0755u, info.st_mode & 0777u);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // The predicate matters only ahead of a launch, so a refused download must leave it uncalled.
    EXPECT_EQ(0, idleTests.load());
    EXPECT_TRUE(has(log, Poco::Message::PRIO_INFORMATION, "Download failed 1 times."));
    EXPECT_TRUE(has(log, Poco::Message::PRIO_ERROR, "Auto update stopped internally"));
    EXPECT_TRUE(has(log, Poco::Message::PRIO_INFORMATION, "Auto updater destroyed."));
}

class AutoUpdaterBadSettingTest : public ::testing::TestWithParam<const char*>
{};

// The retry wait is read on the updater's thread after a failed stage: a bad value must neither
// end the service nor turn the wait into a busy loop.
TEST_P(AutoUpdaterBadSettingTest, ABadRetryWaitIsLoggedOnceAndTheDefaultHolds)
{
    platform::test::TestRoot root;
    LogCapture log(Poco::Logger::get("autoUpdator"));
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(new Poco::Util::MapConfiguration);
    configuration->setString("auto.update.waitToRetry", GetParam());
    // Counts matching error lines instead of merely finding one, since a repeated line is the sign
    // of a busy loop.
    const auto errors = [&log](const std::string& text) {
        const auto lines = log.texts(Poco::Message::PRIO_ERROR);
        return std::count_if(lines.begin(), lines.end(),
                             [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    {
        service::AutoUpdater updater(
            "http://127.0.0.1:9/zelvo-setup.exe", "999.0.0.1", [] { return true; }, configuration);
        ASSERT_TRUE(eventually([&errors] { return errors("auto.update.waitToRetry: ") > 0; }));
        // Gives a wait wrongly taken as zero time to show itself: further attempts would add more
        // "https only" lines to the one expected.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(1, errors("https only")) << "the default wait of 600 s holds";
    }
    // Counted again after the join, when the thread can add no more lines.
    EXPECT_EQ(1, errors("auto.update.waitToRetry: "));
    EXPECT_EQ(1, errors("; 600 is used"));
    EXPECT_TRUE(has(log, Poco::Message::PRIO_INFORMATION, "Download failed 1 times."));
}

// "soon" is no number, 99999999999 exceeds the 32-bit maximum of 2147483647, and -5 is below the
// allowed minimum of 0.
INSTANTIATE_TEST_SUITE_P(Values, AutoUpdaterBadSettingTest, ::testing::Values("soon", "99999999999", "-5", ""));

TEST(AutoUpdaterTest, ALinkInPlaceOfItsFolderIsRefused)
{
    platform::test::TestRoot root;
    const std::string parent = platform::hostPath("C:\\ProgramData\\zelvo");
    const std::string elsewhere = root.path() + "/elsewhere";
    std::filesystem::create_directories(parent);
    std::filesystem::create_directories(elsewhere);
    // The link leads to an existing, writable directory, so a check that follows links would find
    // nothing wrong; the refusal has to come from looking at the link itself.
    std::filesystem::create_directory_symlink(elsewhere, parent + "/SelfUpdate");
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(new Poco::Util::MapConfiguration);
    EXPECT_THROW(service::AutoUpdater(
                     "https://127.0.0.1:9/zelvo-setup.exe", "999.0.0.1", [] { return true; }, configuration),
                 std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

} // namespace
