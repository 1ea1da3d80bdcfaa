/*
 * Runs the updater road against a shell script that takes the updater's place in a temporary
 * folder. The script writes its arguments and working folder to a file, then runs a body chosen by
 * the test, which decides the exit code, the label texts or a death by signal. The tests compare
 * that file, the observer's texts and errors, and the returned number. Failure cases use window 0,
 * so that no label takes part in them.
 */
#include "skin/helper/NewUpdaterRoad.h"

#include "platform/Paths.h"
#include "platform/WindowLabel.h"
#include "platform/testing/TestRoot.h"
#include "skin/helper/testing/RecordingObserver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using skintest::RecordingObserver;

// A fake zelvoupdater in its own folder: records its arguments, one a line, then runs body.
class NewUpdaterRoadTest : public ::testing::Test
{
protected:
    // The folder is made under the test root and starts without an updater; a test that wants one
    // calls writeUpdater.
    void SetUp() override
    {
        binFolder_ = fs::path(root_.path()) / "bin";
        fs::create_directories(binFolder_);
    }

    // The body comes last, so its exit status becomes the script's. The first redirection empties
    // the record and pwd appends to it, which makes the working folder the last recorded line.
    void writeUpdater(const std::string& body)
    {
        // No ".exe" here: the launch is given the Windows name and drops the ending for the host
        // file.
        const fs::path program = binFolder_ / "zelvoupdater";
        // The stream is closed at the end of this statement; Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream(program) << "#!/bin/sh\n"
                               << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << recordPath() << "'\n"
                               << "pwd >> '" << recordPath() << "'\n"
                               << body << "\n";
        ::chmod(program.c_str(), 0755);
    }

    std::string recordPath() const { return (binFolder_ / "argv.txt").string(); }

    std::vector<std::string> recorded() const
    {
        std::ifstream in(recordPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The road takes Windows paths, while the script was written under a host path.
    std::string updaterFolder() const { return platform::windowsPath(binFolder_.string()); }

    int run(std::uint32_t window, const std::string& caption, const std::string& url, const std::string& folder)
    {
        return skin::uninstallWithNewUpdater(window, caption, url, folder, updaterFolder(), observer_);
    }

    platform::test::TestRoot root_;
    fs::path binFolder_;
    RecordingObserver observer_;
};

TEST_F(NewUpdaterRoadTest, TheUpdatersExitCodeIsTheResultAndEachOptionIsOneArgument)
{
    writeUpdater("exit 3");
    // The blanks, quotes and trailing backslash would break or merge arguments if they were joined
    // into one command line and split again.
    const std::string folder = "D:\\My Games\\App\\";
    const std::string url = "http://127.0.0.1:1/a b?x=\"1\"";
    EXPECT_EQ(3, run(0x2A0C4, "Setup", url, folder));
    const std::vector<std::string> expected{"--progress=dummy",
                                            "--dest=" + folder,
                                            "--url=" + url,
                                            "--log-file=zelvoupdater_uninstall",
                                            "--uninstall",
                                            "--handle=0002A0C4",
                                            "--progress-update-freq=10",
                                            binFolder_.string()};
    EXPECT_EQ(expected, recorded()) << "the arguments, then the working folder";
    EXPECT_TRUE(observer_.errors.empty());
    EXPECT_FALSE(fs::exists(platform::windowLabelPath(0x2A0C4))) << "the label goes with the run";
}

TEST_F(NewUpdaterRoadTest, EveryChangeOfTheLabelBecomesTheWindowsText)
{
    // The fake writes its label twice and waits in between until the first text has come
    // through; the second is what it leaves when it ends.
    const std::string label = platform::windowLabelPath(0x1234);
    const std::string relayed = (binFolder_ / "relayed").string();
    // Writes to a second file and renames it over the label, so a reader sees the old text or the
    // new one, not a half-written one.
    const auto setLabel = [&label](const std::string& text) {
        return "printf '" + text + "' > '" + label + ".new' && mv '" + label + ".new' '" + label + "'\n";
    };
    // The wait is bounded: 600 rounds of 0.05 s make about 30 seconds, after which the script goes
    // on even if no text came through.
    writeUpdater(setLabel("Setup one") + "for i in $(seq 600); do [ -e '" + relayed + "' ] && break; sleep 0.05; done\n"
                 + setLabel("Setup two"));
    // Creating this file from the observer releases the script's loop, which proves that the first
    // text was relayed while the updater was still running.
    observer_.onEachText = [&relayed](const std::string&) { std::ofstream(relayed).put('1'); };
    EXPECT_EQ(0, run(0x1234, "Setup", "http://h/", "D:\\Game"));
    // The starting caption "Setup" is not in the list, since it is no change. "Setup two" is
    // written just before the script exits, so the look after the end of the process must catch it
    // if the timed ones do not.
    EXPECT_EQ((std::vector<std::string>{"Setup one", "Setup two"}), observer_.texts);
    EXPECT_FALSE(fs::exists(label));
}

struct UpdaterFailureCase
{
    const char* name;
    std::string body;           // the fake updater's script; empty: there is none
    // An empty folder is a case of its own, so keeping the test's folder needs a separate mark.
    std::string folderOverride; // "-" keeps the test's folder
    std::string error;          // "%s" stands for the program path
};

void PrintTo(const UpdaterFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class NewUpdaterFailureTest : public NewUpdaterRoadTest, public ::testing::WithParamInterface<UpdaterFailureCase>
{};

TEST_P(NewUpdaterFailureTest, GivesMinusOneAfterTheErrorText)
{
    const UpdaterFailureCase& c = GetParam();
    if (!c.body.empty())
        writeUpdater(c.body);
    const std::string folder = c.folderOverride == "-" ? updaterFolder() : c.folderOverride;
    EXPECT_EQ(-1, skin::uninstallWithNewUpdater(0, "", "http://h/", "D:\\Game", folder, observer_));
    // The error names the Windows path with ".exe", not the host file that was tried. The bare
    // name is what an empty folder gives.
    const std::string program = folder.empty() ? "zelvoupdater.exe" : folder + "\\zelvoupdater.exe";
    std::string expected = c.error;
    expected.replace(expected.find("%s"), 2, program);
    EXPECT_EQ(std::vector<std::string>{expected}, observer_.errors);
}

// The first script kills itself with signal 9. The second finds no file, which becomes Windows
// error 2. The third has no folder in its path and is refused with 267 before any start is tried.
INSTANTIATE_TEST_SUITE_P(
    Runs, NewUpdaterFailureTest,
    ::testing::Values(
        UpdaterFailureCase{"killed", "kill -9 $$", "-", "std::exception: %s was ended by signal 9"},
        UpdaterFailureCase{"missing", "", "-", "std::exception: Failed to launch: %s, CreateProcess failed : 2"},
        UpdaterFailureCase{"no folder", "", "", "std::exception: Failed to launch: %s, CreateProcess failed : 267"}));

} // namespace
