/*
 * Runs a real LogMonitor on a temporary folder and checks which files are left, and tests the
 * live-log name rule by itself. start() followed by stop() gives two complete checks, one on the
 * thread and one in stop(), so the tests need not wait out the period between checks. Sizes are
 * chosen around the limit of 200 MiB. The test process plays the living writer: its program name
 * and pid make the log that must stay.
 */
#include "plugin/LogMonitor.h"

#include "common/testing/LogCapture.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The current log of this very process: its program's name and its pid.
std::string ownLogName()
{
    return fs::read_symlink("/proc/self/exe").stem().string() + "_" + std::to_string(::getpid()) + ".log";
}

// A log folder of sparse files (apparent sizes count, as on Windows) that are a second apart
// in age, oldest first: created in that order and with ascending modification times, which
// break ties between files made within the same second.
class LogMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelvo-logmonitor-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        base = pattern;
        folder = base + "/plugin";
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(base); }

    // Where birth times are kept they decide the age first, and the modification time set here
    // settles ties; elsewhere it stands in for the birth time. Either way the order of the calls
    // is the order of age.
    void addFile(const std::string& name, std::uint64_t size)
    {
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
        const timeval times[2] = {{age, 0}, {age, 0}};
        ASSERT_EQ(0, ::futimes(fd, times));
        ::close(fd);
        ++age;
    }

    std::vector<std::string> remaining() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string base;
    std::string folder;
    time_t age = 1600000000;
};

TEST_F(LogMonitorTest, DeletesTheOldestUntilTheFolderIsWithinTheLimitAndKeepsTheRest)
{
    const std::string liveLog = ownLogName();
    // Not ending in ".log", it is no current log. Once it goes, 210 MiB remain, still above 200;
    // the live log is passed over and the next file goes, leaving 60 + 50 + 30 = 140.
    addFile("browser_4999999.log.1", 80 * kMiB);
    addFile(liveLog, 60 * kMiB);               // older than the rest, but its process writes to it
    addFile("browser_4999999.log", 70 * kMiB); // no process has that id
    addFile("tab-3.log", 50 * kMiB);
    addFile("tab-4.log", 30 * kMiB);
    // If the subfolder's 300 MiB or the linked 500 MiB were counted, deleting every candidate
    // would not reach the limit and the tab logs would go as well.
    fs::create_directories(folder + "/old");
    {
        const int fd = ::open((folder + "/old/archive.log").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(300 * kMiB)));
        ::close(fd);
    }
    {
        const int fd = ::open((base + "/outside.bin").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(500 * kMiB)));
        ::close(fd);
    }
    fs::create_symlink(base + "/outside.bin", folder + "/big-link.log");

    LogCapture capture(Poco::Logger::get("LogMonitor"));
    LogMonitor monitor;
    monitor.start(folder);
    monitor.stop();

    // 290 MiB counted: the two oldest deletable files (150 MiB) go, 140 MiB stay.
    std::vector<std::string> kept{"big-link.log", liveLog, "old", "tab-3.log", "tab-4.log"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, remaining());
    EXPECT_TRUE(fs::exists(base + "/outside.bin"));
    const std::vector<std::string> info = capture.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(info.end(), std::find(info.begin(), info.end(), "total occupied size is " + std::to_string(140 * kMiB)));
}

TEST_F(LogMonitorTest, AFolderOfExactlyTheLimitLosesNothing)
{
    addFile("a-1.log", 100 * kMiB);
    addFile("a-2.log", 100 * kMiB);
    LogCapture capture(Poco::Logger::get("LogMonitor"));
    LogMonitor monitor;
    monitor.start(folder);
    monitor.stop();
    EXPECT_EQ((std::vector<std::string>{"a-1.log", "a-2.log"}), remaining());
    // The total is logged after a deletion, so its absence shows that neither check removed a
    // file.
    for (const std::string& text : capture.texts(Poco::Message::PRIO_INFORMATION))
        EXPECT_EQ(std::string::npos, text.find("total occupied size is")) << text;
}

TEST_F(LogMonitorTest, StoppingRunsALastCheckForFilesAddedSinceTheStart)
{
    LogMonitor monitor;
    monitor.start(folder);
    // It does not matter whether the first check still sees these files: 150 MiB alone is within
    // the limit, and 250 MiB loses the older one in either check.
    addFile("late-1.log", 150 * kMiB);
    addFile("late-2.log", 100 * kMiB);
    monitor.stop();
    EXPECT_EQ((std::vector<std::string>{"late-2.log"}), remaining());
}

TEST_F(LogMonitorTest, AMissingFolderIsReportedAtEveryCheck)
{
    LogCapture capture(Poco::Logger::get("LogMonitor"));
    LogMonitor monitor;
    monitor.start(folder + "/none");
    monitor.stop();
    const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
    // One report comes from the thread's first check, which runs even when stop() follows at once,
    // and one from the last check.
    EXPECT_EQ(2, std::count(errors.begin(), errors.end(), "directory not found \"" + folder + "/none\""));
}

TEST_F(LogMonitorTest, AStaleLogWhosePidAnotherProgramNowHoldsGoesBeforeYoungerFiles)
{
    // Taken for a live log, this file would stay and tab-1.log would go instead (260 - 100 = 160
    // MiB); as a stale one it goes and leaves 110.
    addFile("browser_" + std::to_string(::getpid()) + ".log", 150 * kMiB); // its browser is gone
    addFile(ownLogName(), 10 * kMiB);
    addFile("tab-1.log", 100 * kMiB);
    LogMonitor monitor;
    monitor.start(folder);
    monitor.stop();
    std::vector<std::string> kept{ownLogName(), "tab-1.log"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, remaining());
}

TEST(LiveProcessLogTest, OnlyTheCurrentLogOfALivingProcessOfThatProgramIsKept)
{
    const std::string pid = std::to_string(::getpid());
    const std::string program = fs::read_symlink("/proc/self/exe").stem().string();
    // The name must equal the program's exactly, hence the added "x". A pid of 0 is refused before
    // any process is asked, while 99999999 passes the length rule with its eight digits and fails
    // because no process has it.
    const struct
    {
        std::string name;
        bool live;
    } cases[] = {
        {program + "_" + pid + ".log", true},
        {"firefox_" + pid + ".log", false}, // the pid now belongs to another program
        {program + "x_" + pid + ".log", false},
        {program + "_" + pid + ".log.1", false},
        {program + "_" + pid + ".txt", false},
        {program + ".log", false},
        {program + "_0.log", false},
        {program + "_99999999.log", false},
        {"_" + pid + ".log", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.live, LogMonitor::isLiveProcessLog(c.name)) << c.name;
}

} // namespace
