/*
 * Runs the log set-up against real files below a temporary machine root, and checks the
 * fixed-point formatter. The folder tests first shape the temporary folder, then call the path
 * functions or initLogging and look at modes, file contents and the channel left on the root
 * logger. That logger is global to the process, so the fixture saves its channel and level before
 * each test and restores them afterwards. Lines must be drained or closed before a file is read,
 * since the file channel does not flush each one.
 */
#include "common/Log.h"
#include "common/Logging.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/RegularExpression.h>

#include <gtest/gtest.h>

#include <functional>
#include <locale>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Must equal the base name of the running test executable, from which getLogFilePath builds the
// file name.
const char kProgramName[] = "zelvo_common_tests";

std::string readAll(const std::string& hostFile)
{
    Poco::FileInputStream in(hostFile);
    std::ostringstream text;
    // Streaming an empty file sets the fail bit on text, but str() still gives the empty string
    // that the link test expects.
    text << in.rdbuf();
    return text.str();
}

mode_t modeOf(const std::string& hostPath)
{
    struct stat info
    {};
    // lstat reports on a link itself, not on its target. When it fails, the zeroed info makes the
    // result 0.
    EXPECT_EQ(0, ::lstat(hostPath.c_str(), &info)) << hostPath;
    return info.st_mode & 07777;
}

// A private machine root and temporary folder; the root logger is put back afterwards.
class LogFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _rootChannel = Poco::Logger::root().getChannel();
        _rootLevel = Poco::Logger::root().getLevel();
    }

    void TearDown() override
    {
        // Closes the file while its folder still exists: the root member is destroyed only after
        // TearDown.
        if (Poco::Channel::Ptr channel = Poco::Logger::root().getChannel())
            channel->close();
        Poco::Logger::root().setChannel(_rootChannel);
        Poco::Logger::root().setLevel(_rootLevel);
    }

    std::string temp() const { return root.tempWindows() + "\\"; }

    TestMachineRoot root;

private:
    Poco::Channel::Ptr _rootChannel;
    int _rootLevel = 0;
};

struct KindCase
{
    common::ProgramKind kind;
    const char* folder;
    const char* suffix;
};

// Only the parameter interface is added, because TestWithParam would bring in a second
// ::testing::Test base.
class LogLocationTest : public LogFolderTest, public ::testing::WithParamInterface<KindCase>
{};

TEST_P(LogLocationTest, SubdirectoryIsNamedAfterTheKind)
{
    EXPECT_EQ(std::string("brvk\\logs\\") + GetParam().folder, common::getLogSubdirectory(GetParam().kind));
}

TEST_P(LogLocationTest, FileLiesInThePrivateKindFolderUnderTemp)
{
    const std::string folder = temp() + "brvk\\logs\\" + GetParam().folder;
    EXPECT_EQ(folder, common::getLogDirectory(GetParam().kind));
    // For Plugin with "_4711" the path ends in brvk\logs\plugin\zelvo_common_tests_4711.log. The
    // directory comes without a trailing backslash, and getLogFilePath adds it.
    EXPECT_EQ(folder + "\\" + kProgramName + GetParam().suffix + ".log",
              common::getLogFilePath(GetParam().kind, GetParam().suffix));
    for (const std::string& created : {temp() + "brvk", temp() + "brvk\\logs", folder})
        EXPECT_EQ(0700u, modeOf(platform::hostPath(created))) << created;
}

INSTANTIATE_TEST_SUITE_P(Kinds, LogLocationTest,
                         ::testing::Values(KindCase{common::Service, "service", ""},
                                           KindCase{common::Plugin, "plugin", "_4711"},
                                           KindCase{common::Tray, "tray", ""}, KindCase{common::Ui, "ui", "_12"},
                                           KindCase{common::CertTool, "certtool", ""},
                                           KindCase{common::Updater, "updater", "_99"}));

TEST(LogLocation, AnUnknownKindHasTheBareSubdirectory)
{
    EXPECT_EQ("brvk\\logs\\", common::getLogSubdirectory(static_cast<common::ProgramKind>(42)));
}

TEST_F(LogFolderTest, LoosePermissionsOfOurOwnFolderAreTightened)
{
    // The umask may strip bits from mkdir's mode, so the chmod that follows makes sure the folder
    // starts at 0755.
    ASSERT_EQ(0, ::mkdir((root.tempHost() + "/brvk").c_str(), 0755));
    ::chmod((root.tempHost() + "/brvk").c_str(), 0755);
    common::getLogDirectory(common::Service);
    EXPECT_EQ(0700u, modeOf(root.tempHost() + "/brvk"));
}

struct UnsafeFolderCase
{
    const char* name;
    // Prepares the temporary folder (host path) so that it must not hold logs.
    std::function<void(const std::string& temp, const std::string& elsewhere)> prepare;
    bool needsRoot;
};

class UnsafeLogFolderTest : public LogFolderTest, public ::testing::WithParamInterface<UnsafeFolderCase>
{};

TEST_P(UnsafeLogFolderTest, IsRefusedAndNothingIsWrittenElsewhere)
{
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    // Only the link case points here; a log folder appearing in it would mean that the link was
    // followed.
    const std::string elsewhere = root.folder() + "/elsewhere";
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0777));
    GetParam().prepare(root.tempHost(), elsewhere);

    // FileException is the common base: the link and the file in the way raise
    // FileExistsException, the shared folder and the foreign owner FileAccessDeniedException.
    EXPECT_THROW(common::getLogDirectory(common::Service), Poco::FileException);
    EXPECT_FALSE(Poco::File(elsewhere + "/logs").exists());

    ::testing::internal::CaptureStderr();
    common::initLogging(common::Service, "", common::kLogPattern);
    LOG_ERROR(Poco::Logger::root(), "nowhere");
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    // The null channel shows that initLogging failed inside and took its fallback, which also
    // explains the silent standard error.
    EXPECT_NE(nullptr, dynamic_cast<Poco::NullChannel*>(Poco::Logger::root().getChannel().get()));
    EXPECT_FALSE(Poco::File(elsewhere + "/logs").exists());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnsafeLogFolderTest,
    ::testing::Values(UnsafeFolderCase{"LinkToAnotherFolder",
                                       [](const std::string& temp, const std::string& elsewhere) {
                                           ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (temp + "/brvk").c_str()));
                                       },
                                       false},
                      UnsafeFolderCase{"FileInTheWay",
                                       [](const std::string& temp, const std::string&) {
                                           // The first folder is valid, so the refusal comes one
                                           // level down, at logs.
                                           ASSERT_EQ(0, ::mkdir((temp + "/brvk").c_str(), 0700));
                                           Poco::File(temp + "/brvk/logs").createFile();
                                       },
                                       false},
                      UnsafeFolderCase{"SharedTemporaryFolder",
                                       [](const std::string& temp, const std::string&) {
                                           // The mode of a usual /tmp. The sticky bit does not
                                           // help: 01777 & 0022 is 0022, not zero, so the folder
                                           // counts as shared.
                                           ASSERT_EQ(0, ::chmod(temp.c_str(), 01777));
                                       },
                                       false},
                      UnsafeFolderCase{"FolderOfAnotherUser",
                                       [](const std::string& temp, const std::string&) {
                                           ASSERT_EQ(0, ::mkdir((temp + "/brvk").c_str(), 0777));
                                           // The owner is compared before the mode is tightened,
                                           // so the folder is refused rather than changed to 0700.
                                           ASSERT_EQ(0, ::chown((temp + "/brvk").c_str(), 65534, 65534));
                                       },
                                       true}),
    [](const ::testing::TestParamInfo<UnsafeFolderCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(LogFolderTest, InitLoggingWritesFormattedLinesAndKeepsTheEarlierChannel)
{
    // Must exist before initLogging, which adds the root logger's present channel to the splitter.
    LogCapture console;
    common::initLogging(common::Tray, "_7", common::kLogPattern);
    // A Poco logger takes over its parent's channel and level when it is created, so this name
    // must be first looked up after initLogging. A name used earlier would keep the old channel.
    LOG_INFO(Poco::Logger::get("test.initLogging.file"), "hello file");
    // A tray program has no queue, so closing the chain is enough to get the line into the file.
    Poco::Logger::root().getChannel()->close();

    const std::string file = platform::hostPath(common::getLogFilePath(common::Tray, "_7"));
    // The match must cover the whole text, so it also shows that the file holds this one line and
    // nothing else.
    const Poco::RegularExpression line(
        "^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[I\\]: hello file\\n$");
    EXPECT_TRUE(line.match(readAll(file))) << readAll(file);
    EXPECT_EQ(0600u, modeOf(file));
    ASSERT_EQ(1u, console.lines().size());
    // The splitter comes after the formatter, so the earlier channel receives the formatted line,
    // not the bare text.
    EXPECT_NE(std::string::npos, console.lines()[0].text.find("[I]: hello file"));
    EXPECT_EQ(Poco::Message::PRIO_TRACE, Poco::Logger::root().getLevel());
}

TEST_F(LogFolderTest, EveryLineIsMaskedOnItsWayToTheFile)
{
    common::initLogging(common::Service, "_mask", common::kLogPattern);
    Poco::Logger& logger = Poco::Logger::get("test.initLogging.mask");
    LOG_INFO(logger, R"(S[1]. msg RCVD: {"pass\u0077ord":"s3cret1"})");
    LOG_ERROR(logger, R"(Path C:\Games\x?token=s3cret2 treated as C:\Games\x?token=s3cret2)");
    LOG_INFO(logger, "a line without secrets");
    // The service kind queues its lines for another thread; endLogging drains that queue, so the
    // file can be read afterwards.
    common::endLogging();

    const std::string text = readAll(platform::hostPath(common::getLogFilePath(common::Service, "_mask")));
    EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
    EXPECT_NE(std::string::npos, text.find(R"([I]: S[1]. msg RCVD: {"password":"*******"})")) << text;
    EXPECT_NE(std::string::npos, text.find(R"([E]: Path C:\Games\x?*** treated as C:\Games\x?***)")) << text;
    EXPECT_NE(std::string::npos, text.find("[I]: a line without secrets")) << text;
}

TEST_F(LogFolderTest, ALogFileLinkIsNotFollowed)
{
    const std::string target = root.folder() + "/target.txt";
    Poco::File(target).createFile();
    const std::string file = platform::hostPath(common::getLogFilePath(common::Service, ""));
    // getLogFilePath creates the folders but not the file, which leaves the name free for the
    // link. prepareLogFile then fails on it because of O_NOFOLLOW.
    ASSERT_EQ(0, ::symlink(target.c_str(), file.c_str()));

    common::initLogging(common::Service, "", common::kLogPattern);
    LOG_ERROR(Poco::Logger::get("test.initLogging.link"), "secret");
    Poco::Logger::root().getChannel()->close();

    EXPECT_EQ("", readAll(target));
    EXPECT_NE(nullptr, dynamic_cast<Poco::NullChannel*>(Poco::Logger::root().getChannel().get()));
}

struct DoubleCase
{
    double value;
    int digits;
    const char* text;
};

class FormatDoubleTest : public ::testing::TestWithParam<DoubleCase>
{};

TEST_P(FormatDoubleTest, HasExactlyTheDigitsAndAlwaysThePoint)
{
    EXPECT_EQ(GetParam().text, common::formatDouble(GetParam().value, GetParam().digits));
}

// 99.999 with 2 digits carries over to "100.00". For 12.3 the digits of -1 become 0, and showpoint
// keeps the point: "12.".
INSTANTIATE_TEST_SUITE_P(Values, FormatDoubleTest,
                         ::testing::Values(DoubleCase{1, 4, "1.0000"}, DoubleCase{2.5, 2, "2.50"},
                                           DoubleCase{3.0, 0, "3."}, DoubleCase{1.23456, 4, "1.2346"},
                                           DoubleCase{99.999, 2, "100.00"}, DoubleCase{-0.26, 1, "-0.3"},
                                           DoubleCase{0.0, 2, "0.00"}, DoubleCase{12.3, -1, "12."},
                                           DoubleCase{1234567.5, 1, "1234567.5"}));

// A locale that would turn 12345.5 with 2 digits into "12 345,50", with groups of three and a
// decimal comma.
class CommaPoint : public std::numpunct<char>
{
protected:
    char do_decimal_point() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
    char do_thousands_sep() const override { return ' '; }
};

TEST(FormatDouble, IgnoresTheGlobalLocale)
{
    // The locale owns the facet and deletes it. A new stream starts with the global locale, so
    // only the imbue in formatDouble keeps the comma out.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    const std::string text = common::formatDouble(12345.5, 2);
    // Restored before the check, so that a failure report and later tests do not run under the odd
    // locale.
    std::locale::global(previous);
    EXPECT_EQ("12345.50", text);
}

} // namespace
