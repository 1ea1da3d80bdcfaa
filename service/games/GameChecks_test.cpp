/*
 * Runs GameManager::checkPassed against real files, pipes, links and registry values under a test
 * root. Two parameterised suites do most of it: one covers how a found value is compared, the
 * other which kinds of file count at all. Each builds its surroundings in SetUp, turns
 * placeholders such as "$SELF" into real paths, and expects a plain yes or no. A last test feeds a
 * pattern that backtracks enormously. The program itself serves as the versioned file, through the
 * note defined first.
 */
#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"

#include "common/testing/LogCapture.h"
#include "platform/ModulePath.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

// This test program carries the file version 2.1.0.15, so a check can read a real version.
struct TestVersionNote
{
    // The name size counts the five letters and the closing zero, 6 in all, while the name field
    // takes 8 bytes so that what follows stays aligned to 4.
    std::uint32_t nameSize;
    // Four 32-bit version parts make the 16 bytes given here.
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char name[8];
    std::uint32_t version[4];
};
// Nothing in the program refers to the note, so "used" keeps the compiler from dropping it. A
// const at namespace scope would have internal linkage; extern gives it external linkage.
__attribute__((section(".note.zelvo.version"), used, aligned(4))) extern const TestVersionNote testVersionNote = {
    6, 16, 1, {'Z', 'e', 'l', 'v', 'o', '\0', '\0', '\0'}, {2u, 1u, 0u, 15u}};

namespace {

const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Lib";

// A game of the test's owner with its folder, and a check as the configuration gives one.
std::shared_ptr<Game> gameAt(int id, const char* key, const std::string& folder)
{
    auto game = std::make_shared<Game>();
    game->info.id = id;
    game->info.key = key;
    game->installPath = folder;
    return game;
}

// The same text fills value and valuePattern, because checkPassed compares value for "min-version"
// and matches valuePattern otherwise. The text must therefore be a valid regular expression even
// in a version case, or boost::regex throws.
data::CheckInfo checkOf(const std::string& source, const std::string& path, const std::string& key,
                        const std::string& compareType, const std::string& value)
{
    data::CheckInfo check;
    check.source = source;
    check.path = path;
    check.key = key;
    check.compare_type = compareType;
    check.value = value;
    check.valuePattern = boost::regex(value);
    return check;
}

struct CheckCase
{
    // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
    // letters, digits or underscores.
    const char* name;
    std::string source;
    std::string path; // "$SELF": this program; "$GAME": a file in the game folder
    std::string key;
    // Compared exactly: anything but "min-version" ends in the pattern match, except that
    // "presence" is answered early for a file below the game folder.
    std::string compareType;
    std::string value;
    bool passes;
};

class CheckPassedTest : public ::testing::TestWithParam<CheckCase>
{
protected:
    void SetUp() override
    {
        self = platform::getModuleFileName();
        gameFolder = platform::windowsPath(root.path() + "/game");
        Poco::File(root.path() + "/game/bin").createDirectories();
        std::ofstream(root.path() + "/game/bin/data.txt") << "no version here";
        // A fixed modification time makes the fallback predictable: the file has no version, so
        // its time, 1500000000, is compared; it passes a minimum of 1400000000 and fails
        // 1600000000.
        const utimbuf times{1500000000, 1500000000};
        ::utime((root.path() + "/game/bin/data.txt").c_str(), &times);
        platform::RegistryKey key(kKey);
        key.setString("Version", "4.2.1");
        key.setString("Path", self);
        // A value that exists but names no file, so that a "regfile" check fails at the file and
        // not at the registry.
        key.setString("Text", "not a file");
    }

    std::string resolve(const std::string& path) const
    {
        if (path == "$SELF")
            return self;
        return path;
    }

    platform::test::TestRoot root;
    gamestest::FakeOwner owner;
    std::string self;
    std::string gameFolder;
};

TEST_P(CheckPassedTest, AnswersWhetherTheComponentIsPresent)
{
    const CheckCase& c = GetParam();
    service::GameManager manager(gameAt(1, "checks", gameFolder), &owner);
    EXPECT_EQ(c.passes, manager.checkPassed(checkOf(c.source, resolve(c.path), c.key, c.compareType, c.value)));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CheckPassedTest,
    ::testing::Values(
        CheckCase{"RelativeFilePresent", "file", "bin\\data.txt", "", "presence", "", true},
        CheckCase{"RelativeFileMissing", "file", "bin\\none.txt", "", "presence", "", false},
        // Absolute in Windows syntax: read as given, not found under the game folder.
        CheckCase{"RootedPathIsNotInTheGameFolder", "file", "\\bin\\data.txt", "", "presence", "", false},
        CheckCase{"ForwardRootedPathIsNotInTheGameFolder", "file", "/bin/data.txt", "", "presence", "", false},
        CheckCase{"DrivePathIsNotInTheGameFolder", "file", "C:\\bin\\data.txt", "", "presence", "", false},
        CheckCase{"DriveRelativePathIsNotInTheGameFolder", "file", "C:bin\\data.txt", "", "presence", "", false},
        CheckCase{"AbsolutePresenceNeedsAVersionMatch", "file", "$SELF", "", "presence", "", false},
        CheckCase{"AbsolutePresenceWithPattern", "file", "$SELF", "", "presence", "2\\.1\\..*", true},
        CheckCase{"MinVersionNumericParts", "file", "$SELF", "", "min-version", "2.1.0.9", true},
        CheckCase{"MinVersionNewerAsked", "file", "$SELF", "", "min-version", "2.1.1.0", false},
        CheckCase{"MinVersionOtherPartCount", "file", "$SELF", "", "min-version", "2.1", false},
        CheckCase{"CapitalisedTypeIsAPattern", "file", "$SELF", "", "Min-Version", "2.1.0.15", true},
        CheckCase{"PatternMismatch", "file", "$SELF", "", "regex", "3\\..*", false},
        CheckCase{"FileWithoutVersionUsesItsTime", "file", "bin\\data.txt", "", "min-version", "1400000000", true},
        CheckCase{"FileWithoutVersionTimeTooOld", "file", "bin\\data.txt", "", "min-version", "1600000000", false},
        CheckCase{"RegistryMinVersion", "", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Lib", "Version", "min-version",
                  "4.2.0", true},
        CheckCase{"RegistryPattern", "registry", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Lib", "Version", "",
                  "4\\.2\\.\\d+", true},
        CheckCase{"RegistryMissingValue", "registry", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Lib", "None", "", "4.*",
                  false},
        CheckCase{"RegistryMissingValueEmptyPattern", "registry", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Other", "None",
                  "", "", true},
        CheckCase{"RegistryHeldFileVersion", "regfile", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Lib", "Path",
                  "min-version", "2.0.0.0", true},
        CheckCase{"RegistryHeldFileMissing", "regfile", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Lib", "Text", "", ".*",
                  false},
        CheckCase{"RegistryHeldFileNoValue", "regfile", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Lib", "None", "", ".*",
                  false}),
    [](const ::testing::TestParamInfo<CheckCase>& paramInfo) { return std::string(paramInfo.param.name); });

// What a check finds at a name: only a regular file counts; a FIFO (which would hold an open
// until someone writes), a device or a link is as no file, and is never waited on.
struct FileKindCase
{
    const char* name;
    std::string source;
    // below the game folder, or "$ROOT/..." (the test's root), "$SELF", "/dev/null", "$LINKED"
    // (this program through a link to its folder)
    std::string path;
    std::string compareType;
    std::string value;
    bool passes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages;
// without it the parameter would be shown as raw bytes.
void PrintTo(const FileKindCase& c, std::ostream* out)
{
    *out << c.name;
}

class CheckFileKindTest : public ::testing::TestWithParam<FileKindCase>
{
protected:
    void SetUp() override
    {
        self = platform::getModuleFileName();
        for (const char* folder : {"/game/bin", "/shared"})
            Poco::File(root.path() + folder).createDirectories();
        std::ofstream(root.path() + "/game/bin/plain.dll") << "no version here";
        // Opening a pipe for reading blocks until a writer appears, which is the wait these cases
        // would expose.
        for (const char* pipe : {"/game/bin/pipe.dll", "/shared/pipe.dll"})
            ASSERT_EQ(0, ::mkfifo((root.path() + pipe).c_str(), 0666));
        // The relative target is resolved from the link's own folder, so it leads to the regular
        // file beside it: a refusal is owed to the link and not to a missing target.
        ASSERT_EQ(0, ::symlink("plain.dll", (root.path() + "/game/bin/link.dll").c_str()));
        ASSERT_EQ(0, ::symlink("/dev/null", (root.path() + "/game/bin/null.dll").c_str()));
        // The target carries a readable version, so only the link can make this case fail.
        ASSERT_EQ(0, ::symlink(platform::getModuleHostPath().c_str(), (root.path() + "/shared/self.dll").c_str()));
        const std::string program = platform::getModuleHostPath();
        // Links to the program's folder: for "/build/bin/tests" the last slash is at 10, and the
        // link leads to "/build/bin".
        ASSERT_EQ(0, ::symlink(program.substr(0, program.rfind('/')).c_str(), (root.path() + "/linked").c_str()));
    }

    // Frees an open that waits for a writer, so that a failing case ends.
    void TearDown() override
    {
        // May run twice, once from the test after a timeout and once from the framework, so it
        // only opens and closes and leaves the pipes in place.
        for (const char* pipe : {"/game/bin/pipe.dll", "/shared/pipe.dll"})
        {
            // On Linux, opening a pipe for both reading and writing succeeds at once with nobody
            // at the other end, and it counts as the writer a blocked reader waits for. Write-only
            // with O_NONBLOCK would fail if no reader were there.
            const int writer = ::open((root.path() + pipe).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
    }

    std::string resolve(const std::string& path) const
    {
        if (path == "$SELF")
            return self;
        if (path == "$LINKED")
        {
            const std::string program = platform::getModuleHostPath();
            // Only the folder is reached through the link; the last component is the program file
            // itself.
            return root.path() + "/linked" + program.substr(program.rfind('/'));
        }
        // A prefix test: rfind from position 0 can match only at the start. Dropping the 5
        // characters of "$ROOT" turns "$ROOT/shared/pipe.dll" into the root's path followed by
        // "/shared/pipe.dll".
        if (path.rfind("$ROOT", 0) == 0)
            return root.path() + path.substr(5);
        return path;
    }

    platform::test::TestRoot root;
    gamestest::FakeOwner owner;
    std::string self;
};

TEST_P(CheckFileKindTest, TakesOnlyARegularFileAndNeverWaits)
{
    const FileKindCase& c = GetParam();
    service::GameManager manager(gameAt(2, "kinds", platform::windowsPath(root.path() + "/game")), &owner);
    data::CheckInfo check = checkOf(c.source, resolve(c.path), std::string(), c.compareType, c.value);
    if (c.source == "regfile")
    {
        // The file's path moves into the registry before check.path is overwritten with the key;
        // in the other order the key's own name would be stored as the file.
        platform::RegistryKey(kKey).setString("File", check.path);
        check.path = kKey;
        check.key = "File";
    }
    // A generous bound: the check never waits, and a check that would is not left hanging.
    std::future<bool> answer = std::async(std::launch::async, [&] { return manager.checkPassed(check); });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        // The blocked check must be freed before going on: get below waits without a bound, and so
        // does the destructor of a future made by std::async.
        TearDown();
        ADD_FAILURE() << "the check waited on " << check.path;
    }
    EXPECT_EQ(c.passes, answer.get());
}

// The refused cases use demands that a found file would meet: ".*" accepts any version, and a
// minimum of "0" would be met by the pipe's modification time. "$LINKED" asks for the version that
// "$SELF" passes with, so the folder link alone makes the difference.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CheckFileKindTest,
    ::testing::Values(FileKindCase{"GameFolderRegularFile", "file", "bin\\plain.dll", "presence", "", true},
                      FileKindCase{"GameFolderRegularFileByCase", "file", "BIN\\Plain.DLL", "presence", "", true},
                      FileKindCase{"GameFolderFifo", "file", "bin\\pipe.dll", "presence", "", false},
                      FileKindCase{"GameFolderFifoVersion", "file", "bin\\pipe.dll", "min-version", "0", false},
                      FileKindCase{"GameFolderLinkToARegularFile", "file", "bin\\link.dll", "presence", "", false},
                      FileKindCase{"GameFolderLinkToADevice", "file", "bin\\null.dll", "presence", "", false},
                      FileKindCase{"AbsoluteRegularFile", "file", "$SELF", "min-version", "2.1.0.15", true},
                      FileKindCase{"AbsoluteFifo", "file", "$ROOT/shared/pipe.dll", "regex", ".*", false},
                      FileKindCase{"AbsoluteLinkToARegularFile", "file", "$ROOT/shared/self.dll", "regex", ".*", false},
                      FileKindCase{"AbsoluteDevice", "file", "/dev/null", "regex", ".*", false},
                      FileKindCase{"AbsoluteThroughAFolderLink", "file", "$LINKED", "min-version", "2.1.0.15", false},
                      FileKindCase{"RegistryHeldRegularFile", "regfile", "$SELF", "min-version", "2.1.0.15", true},
                      FileKindCase{"RegistryHeldFifo", "regfile", "$ROOT/shared/pipe.dll", "regex", ".*", false},
                      FileKindCase{"RegistryHeldDevice", "regfile", "/dev/null", "regex", ".*", false},
                      FileKindCase{"RegistryHeldThroughAFolderLink", "regfile", "$LINKED", "min-version", "2.1.0.15",
                                   false}),
    [](const ::testing::TestParamInfo<FileKindCase>& paramInfo) { return std::string(paramInfo.param.name); });

// The source stays empty, so the check reads the registry and the game needs no folder; the empty
// compare type leads to the pattern match.
TEST(CatastrophicPatternTest, CountsAsNoMatchInsteadOfHanging)
{
    platform::test::TestRoot root;
    gamestest::FakeOwner owner;
    auto game = std::make_shared<Game>();
    service::GameManager manager(game, &owner);
    // The text has no "b", which the pattern demands at its end, so each way of splitting the run
    // gets tried in vain. Forty letters split into ones and twos in 165,580,141 ways, before the
    // division among four groups multiplies that.
    platform::RegistryKey(kKey).setString("Long", std::string(40, 'a') + "!");
    data::CheckInfo check;
    check.path = kKey;
    check.key = "Long";
    // On this path the value is only logged; valuePattern decides the match.
    check.value = "(a+)+$";
    check.valuePattern = boost::regex("(a|aa)+(a|aa)+(a|aa)+(a|aa)+b");
    LogCapture log;
    EXPECT_FALSE(manager.checkPassed(check));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    // An ordinary mismatch is logged by checkPassed as information, so a single error tells an
    // abandoned match from a completed one. Asserting the count first also keeps the index below
    // in range.
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("not matched"));
}

} // namespace
