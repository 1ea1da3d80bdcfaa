/*
 * Runs the cleaner against real files below a test root, where drive D: is mapped to a folder, and
 * checks what is deleted, what stays, what is logged and whether the registry value survives. A
 * test that needs the value writes it before constructing the cleaner, because the work starts on
 * its thread in the constructor. The outcome is then polled for with a time limit, and the cleaner
 * is stopped before the final checks, so that these do not race with the work.
 */
#include "service/sysinfo/TraceCleaner.h"

#include "common/testing/LogCapture.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using service::TraceCleaner;

// Asks every 10 ms until the condition holds. The steady clock keeps the limit right when the
// system time is changed during a test.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look: a condition that came true during the final sleep still counts.
    return condition();
}

// Looks at the entry itself, so a link counts as present even when its target is gone; fs::exists
// would follow it.
bool hasEntry(const fs::path& path)
{
    return fs::symlink_status(path).type() != fs::file_type::not_found;
}

// The members are built in the order of their declaration: the root must come first, since the
// folder paths are derived from it.
class TraceCleanerTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    fs::path drive = fs::path(root.path()) / "drive_d";
    fs::path own = drive / "Zelvo";
    fs::path previous = drive / "OldZelvo";
    // Captures from before a cleaner is made, so that its earliest messages are seen too.
    LogCapture log{Poco::Logger::get("traceCleaner")};

    void SetUp() override
    {
        fs::create_directories(own);
        fs::create_directories(previous);
        platform::setDrive('D', drive.string());
    }
    // Runs before the members are destroyed, so the drive no longer points into the test root when
    // that goes.
    void TearDown() override { platform::setDrive('D', ""); }

    // The stream is a temporary, closed at the end of the statement: the file is complete on
    // return.
    static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

    void setPrevious(const std::string& value)
    {
        platform::RegistryKey(TraceCleaner::kRegistryKey).setString(TraceCleaner::kValueName, value);
    }
    bool valueStays()
    {
        return platform::RegistryKey(TraceCleaner::kRegistryKey, true).exists(TraceCleaner::kValueName);
    }

    // The default wait of 60 s is longer than the 20 s limit of eventually, so a test that keeps
    // it judges the first pass alone.
    TraceCleaner::Options options(std::chrono::milliseconds retryWait = std::chrono::milliseconds(60000))
    {
        TraceCleaner::Options result;
        result.ownFolder = own.string();
        result.retryWait = retryWait;
        return result;
    }

    bool logged(const std::string& text)
    {
        for (const LogCapture::Line& line : log.lines())
            if (line.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Compares the whole text, unlike logged, which looks for a part; each match adds 1.
    int warnings(const std::string& text)
    {
        int count = 0;
        for (const LogCapture::Line& line : log.lines())
            count += line.priority == Poco::Message::PRIO_WARNING && line.text == text;
        return count;
    }
};

TEST_F(TraceCleanerTest, ListedFilesAndLinksGoOtherEntriesStayAndTheValueIsDeleted)
{
    for (const char* name : {"zelvo-service.exe", "zelvo-service", "libqivUpdater.so", "qivUpdater.dll", "rootcert.ca"})
        touch(previous / name);
    touch(previous / "notes.txt");
    touch(previous / "Zelvo-Service.exe"); // another case is another name
    // A folder with a listed name stays with what is in it, and its presence also keeps the
    // earlier folder from being removed.
    fs::create_directory(previous / "events.dat");
    touch(previous / "events.dat" / "inside");
    const fs::path outside = fs::path(root.path()) / "outside.dat";
    touch(outside);
    // The listed name is a link here: the link has to go while its target outside the folder
    // stays.
    fs::create_symlink(outside, previous / "sys-info.dat");
    setPrevious("D:\\OldZelvo");

    TraceCleaner cleaner(options());
    // The value is deleted last, so its absence shows that the files have been dealt with.
    ASSERT_TRUE(eventually([&] { return !valueStays(); }));
    cleaner.stop();

    for (const char* name :
         {"zelvo-service.exe", "zelvo-service", "libqivUpdater.so", "qivUpdater.dll", "rootcert.ca", "sys-info.dat"})
        EXPECT_FALSE(hasEntry(previous / name)) << name;
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(previous / "notes.txt"));
    EXPECT_TRUE(fs::exists(previous / "Zelvo-Service.exe"));
    EXPECT_TRUE(fs::exists(previous / "events.dat" / "inside"));
    EXPECT_TRUE(logged("Previous installation directory is discovered: D:\\OldZelvo"));
    EXPECT_TRUE(logged("Deleting file: D:\\OldZelvo\\qivUpdater.dll"));
    EXPECT_TRUE(logged("All traces are removed."));
}

TEST_F(TraceCleanerTest, AFolderLeftWithListedFilesOnlyIsRemoved)
{
    for (const bool withFiles : {true, false})
    {
        // The first round removes the folder, so the second needs it again, this time empty.
        fs::create_directories(previous);
        if (withFiles)
            for (const char* name : {"zelvoupdater.exe", "events.dat", "zelvoupdater-vav.log"})
                touch(previous / name);
        setPrevious("D:\\OldZelvo\\");
        TraceCleaner cleaner(options());
        ASSERT_TRUE(eventually([&] { return !valueStays(); })) << withFiles;
        cleaner.stop();
        EXPECT_FALSE(fs::exists(previous)) << withFiles;
    }
}

TEST_F(TraceCleanerTest, TheServicesOwnFolderSpeltAnyWayIsLeftAlone)
{
    fs::create_symlink(own, drive / "link-to-own");
    for (const char* name : {"zelvo-service", "zelvo-service.properties", "events.dat", "sys-info.dat"})
        touch(own / name);
    for (const char* spelling : {"D:\\Zelvo", "D:\\Zelvo\\", "d:\\ZELVO", "D:/zelvo/", "D:\\link-to-own"})
    {
        setPrevious(spelling);
        // A capture for each spelling, so that the last message cannot be one from an earlier
        // round.
        LogCapture run(Poco::Logger::get("traceCleaner"));
        TraceCleaner cleaner(options());
        ASSERT_TRUE(eventually([&] {
            const auto infos = run.texts(Poco::Message::PRIO_INFORMATION);
            // The emptiness check must come first: back() on an empty list is undefined.
            return !infos.empty()
                   && infos.back() == "Previous installation directory is this service's own: " + std::string(spelling);
        })) << spelling;
        cleaner.stop();
        EXPECT_TRUE(valueStays()) << spelling;
        for (const char* name : {"zelvo-service", "zelvo-service.properties", "events.dat", "sys-info.dat"})
            EXPECT_TRUE(fs::exists(own / name)) << spelling << " " << name;
    }
    EXPECT_FALSE(logged("Deleting file"));
}

TEST_F(TraceCleanerTest, NothingToCleanOrAFolderThatCannotBeListedKeepsTheValue)
{
    // No value: nothing happens.
    {
        TraceCleaner cleaner(options());
        // Joins the thread, so the log is complete when it is searched.
        cleaner.stop();
        EXPECT_FALSE(logged("Previous installation directory"));
    }
    // This folder is not created, so listing it fails; a failed pass must keep the value.
    setPrevious("D:\\Missing");
    TraceCleaner cleaner(options());
    ASSERT_TRUE(eventually([&] { return logged("exception: Cannot list D:\\Missing"); }));
    cleaner.stop();
    EXPECT_TRUE(valueStays());
}

// The earlier folder's name taken by a link to another folder: the walk refuses it, and nothing
// where it leads is deleted.
TEST_F(TraceCleanerTest, APreviousFolderThatIsALinkDeletesNothingWhereItLeads)
{
    const fs::path elsewhere = drive / "Elsewhere";
    fs::create_directories(elsewhere);
    touch(elsewhere / "events.dat");
    // SetUp has made a real folder of this name, and a link cannot be created over an existing
    // entry.
    fs::remove_all(previous);
    fs::create_directory_symlink(elsewhere, previous);
    setPrevious("D:\\OldZelvo");
    TraceCleaner cleaner(options());
    ASSERT_TRUE(eventually([&] { return logged("exception: Cannot list D:\\OldZelvo"); }));
    cleaner.stop();
    EXPECT_TRUE(fs::exists(elsewhere / "events.dat"));
    EXPECT_TRUE(valueStays());
    EXPECT_FALSE(logged("Deleting file"));
}

// Keeps a file from being deleted even by root, whom permission bits do not hold back. The
// destructor clears the flag also when an assertion leaves the test early; otherwise the test root
// could not be removed.
class ImmutableFile
{
public:
    explicit ImmutableFile(const fs::path& path) : _path(path) { _set = run("+i"); }
    ~ImmutableFile() { release(); }
    bool isSet() const { return _set; }
    void release()
    {
        if (_set)
            run("-i");
        // Makes a second call do nothing: the destructor still runs after a test has released the
        // file itself.
        _set = false;
    }

private:
    bool run(const char* flag) const
    {
        const std::string command = std::string("chattr ") + flag + " '" + _path.string() + "' 2>/dev/null";
        // A missing chattr and a file system without the flag both give a non-zero status, which
        // makes the test skip.
        return std::system(command.c_str()) == 0;
    }
    fs::path _path;
    bool _set = false;
};

TEST_F(TraceCleanerTest, AFileThatCannotBeDeletedIsTriedEveryPassUntilFreed)
{
    touch(previous / "zelvo-launcher.exe");
    touch(previous / "PocoNet.dll");
    ImmutableFile held(previous / "PocoNet.dll");
    if (!held.isSet())
        GTEST_SKIP() << "chattr +i needs root and a file system that keeps the flag";
    setPrevious("D:\\OldZelvo");

    TraceCleaner cleaner(options(std::chrono::milliseconds(20)));
    const std::string warning = "Failed to delete some traces. Scheduled another try.";
    // Three warnings mean at least three passes, 20 ms apart.
    ASSERT_TRUE(eventually([&] { return warnings(warning) >= 3; }));
    EXPECT_TRUE(valueStays());
    // The held file does not keep the other one from being deleted.
    EXPECT_FALSE(fs::exists(previous / "zelvo-launcher.exe"));
    held.release();
    ASSERT_TRUE(eventually([&] { return !valueStays(); }));
    cleaner.stop();
    EXPECT_FALSE(fs::exists(previous));
}

TEST_F(TraceCleanerTest, AStopDuringTheWaitEndsAtOnceAndKeepsTheValue)
{
    touch(previous / "PocoNet.dll");
    ImmutableFile held(previous / "PocoNet.dll");
    if (!held.isSet())
        GTEST_SKIP() << "chattr +i needs root and a file system that keeps the flag";
    setPrevious("D:\\OldZelvo");

    TraceCleaner cleaner(options(std::chrono::milliseconds(600000)));
    // The one warning shows that the first pass has failed, so the stop falls in the ten-minute
    // wait or just before it.
    ASSERT_TRUE(eventually([&] { return warnings("Failed to delete some traces. Scheduled another try.") == 1; }));
    const auto start = std::chrono::steady_clock::now();
    cleaner.stop();
    // Far below the wait of 600 s, yet generous for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(valueStays());
}

} // namespace
