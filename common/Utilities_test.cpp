#include "common/Utilities.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Utilities::RetryPolicy;

struct RetryCase
{
    const char* name;
    int failures; // how many attempts fail before one succeeds
    int error;    // errno carried by the failures, as the file layer does
    int attempts; // retries the policy allows
    bool throws;
    std::vector<int> attemptsSeen;
    std::size_t warnings;
    std::size_t errors;
};

class RetryPolicyTest : public ::testing::TestWithParam<RetryCase>
{};

TEST_P(RetryPolicyTest, RetriesOnlyTransientErrorsAndOnlyAsOftenAsAllowed)
{
    const RetryCase& c = GetParam();
    Poco::Logger& logger = Poco::Logger::get("test.retry");
    LogCapture capture(logger);
    const RetryPolicy policy{nullptr, &logger, true, c.attempts, 0};

    std::vector<int> attemptsSeen;
    int failuresLeft = c.failures;
    const auto run = [&] {
        Utilities::runWithRetries("Failed to delete file 'x'", &policy, [&](const RetryPolicy& current) {
            attemptsSeen.push_back(current.attempts);
            if (failuresLeft-- > 0)
                throw Poco::FileAccessDeniedException("x", c.error);
        });
    };
    if (c.throws)
        EXPECT_THROW(run(), Poco::FileAccessDeniedException);
    else
        EXPECT_NO_THROW(run());

    EXPECT_EQ(c.attemptsSeen, attemptsSeen);
    const std::vector<std::string> warnings = capture.texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(c.warnings, warnings.size());
    for (const std::string& warning : warnings)
        EXPECT_EQ("Failed to delete file 'x', Retring...", warning);
    const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(c.errors, errors.size());
    for (const std::string& error : errors)
        EXPECT_EQ("Failed to delete file 'x', Details: Access to file denied: x", error);
}

INSTANTIATE_TEST_SUITE_P(
    InjectedFailures, RetryPolicyTest,
    ::testing::Values(RetryCase{"ThreeSharingViolationsThenSuccess", 3, EBUSY, 3, false, {3, 2, 1, 0}, 3, 0},
                      RetryCase{"FourSharingViolationsThrow", 4, EBUSY, 3, true, {3, 2, 1, 0}, 3, 1},
                      RetryCase{"AccessDeniedIsRetried", 2, EACCES, 3, false, {3, 2, 1}, 2, 0},
                      RetryCase{"LockViolationIsRetried", 1, EDEADLK, 3, false, {3, 2}, 1, 0},
                      RetryCase{"OtherErrorsThrowAtOnce", 1, ENOENT, 3, true, {3}, 0, 1},
                      RetryCase{"NoAttemptsLeftThrowsAtOnce", 1, EBUSY, 0, true, {0}, 0, 1},
                      RetryCase{"SuccessLogsNothing", 0, EBUSY, 3, false, {3}, 0, 0}),
    [](const ::testing::TestParamInfo<RetryCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST(RetryPolicy, OtherExceptionsPassThroughUntouched)
{
    const RetryPolicy policy{nullptr, nullptr, true, 3, 0};
    int calls = 0;
    EXPECT_THROW(Utilities::runWithRetries("x", &policy,
                                           [&calls](const RetryPolicy&) {
                                               ++calls;
                                               throw std::runtime_error("not a file error");
                                           }),
                 std::runtime_error);
    EXPECT_EQ(1, calls);
}

TEST(RetryPolicy, DefaultIsQuietWithThreeAttemptsHalfASecondApart)
{
    const RetryPolicy& policy = Utilities::defaultRetryPolicy();
    EXPECT_EQ(nullptr, policy.ask);
    EXPECT_EQ(&Poco::Logger::root(), policy.logger);
    EXPECT_TRUE(policy.quiet);
    EXPECT_EQ(3, policy.attempts);
    EXPECT_EQ(500, policy.delay);
}

struct RetryableCase
{
    int error;
    bool retryable;
};

class RetryableErrorTest : public ::testing::TestWithParam<RetryableCase>
{};

TEST_P(RetryableErrorTest, AreAccessSharingAndLockErrors)
{
    EXPECT_EQ(GetParam().retryable, Utilities::isRetryableError(Poco::FileException("x", GetParam().error)));
}

INSTANTIATE_TEST_SUITE_P(Errors, RetryableErrorTest,
                         ::testing::Values(RetryableCase{EACCES, true}, RetryableCase{EPERM, true},
                                           RetryableCase{EBUSY, true}, RetryableCase{ETXTBSY, true},
                                           RetryableCase{EAGAIN, true}, RetryableCase{ENOENT, false},
                                           RetryableCase{EEXIST, false}, RetryableCase{ENOSPC, false},
                                           RetryableCase{ENOTEMPTY, false}, RetryableCase{0, false}));

class FileOperationsTest : public ::testing::Test
{
protected:
    std::string path(const std::string& relative) const { return root.tempWindows() + "\\" + relative; }
    std::string host(const std::string& relative) const { return root.tempHost() + "/" + relative; }

    TestMachineRoot root;
    Poco::Logger& logger = Poco::Logger::get("test.files");
    LogCapture capture{logger};
    RetryPolicy loud{nullptr, &logger, false, 3, 0};
};

TEST_F(FileOperationsTest, CreateFolderMakesEveryMissingParent)
{
    Utilities::createFolder(path("a\\b\\c"), &loud);
    EXPECT_TRUE(Poco::File(host("a/b/c")).isDirectory());
    EXPECT_EQ(std::vector<std::string>{"Folder '" + path("a\\b\\c") + "' is create."},
              capture.texts(Poco::Message::PRIO_TRACE));

    Utilities::createFolder(path("a\\b\\c"), &loud);
    EXPECT_EQ(1u, capture.lines().size()) << "an existing folder is no news";
}

TEST_F(FileOperationsTest, CreateFolderOverAFileFailsClearly)
{
    Poco::File(host("taken")).createFile();
    EXPECT_THROW(Utilities::createFolder(path("taken"), &loud), Poco::FileExistsException);
    EXPECT_TRUE(Poco::File(host("taken")).isFile());
    ASSERT_EQ(1u, capture.texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_EQ(0u, capture.texts(Poco::Message::PRIO_ERROR)[0].find("Failed to create folder '" + path("taken")
                                                                   + "', Details: "));

    EXPECT_FALSE(Utilities::tryCreateFolder(path("taken\\sub"), &loud));
    EXPECT_FALSE(Utilities::tryCreateFolder(path("taken"), &loud));
    const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
    EXPECT_EQ(0u, errors.back().find("Failed to create folder '" + path("taken") + "', Details: "));
    EXPECT_GT(errors.back().size(), std::string("Failed to create folder '" + path("taken") + "', Details: ").size());
}

int askCalls = 0;
bool askAnswers[2] = {false, false};
std::string askedMessage;

bool ask(const std::string& message, Poco::Logger*)
{
    askedMessage = message;
    return askAnswers[askCalls++];
}

struct AskCase
{
    const char* name;
    bool firstAnswer;
    int expectedCalls;
};

class AskFunctionTest : public FileOperationsTest, public ::testing::WithParamInterface<AskCase>
{};

TEST_P(AskFunctionTest, IsAskedWhenThePolicyGivesUp)
{
    Poco::File(host("taken")).createFile();
    askCalls = 0;
    askAnswers[0] = GetParam().firstAnswer;
    askAnswers[1] = false;
    const RetryPolicy policy{&ask, &logger, true, 3, 0};

    EXPECT_THROW(Utilities::createFolder(path("taken"), &policy), Poco::FileExistsException);
    EXPECT_EQ(GetParam().expectedCalls, askCalls);
    EXPECT_EQ(0u, askedMessage.find("Failed to create folder. "));
}

INSTANTIATE_TEST_SUITE_P(Answers, AskFunctionTest,
                         ::testing::Values(AskCase{"No", false, 1}, AskCase{"YesThenNo", true, 2}),
                         [](const ::testing::TestParamInfo<AskCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(FileOperationsTest, DeleteFileRemovesTheFileAndToleratesAMissingOne)
{
    Poco::File(host("doomed.txt")).createFile();
    Utilities::deleteFile(path("doomed.txt"), &loud);
    EXPECT_FALSE(Poco::File(host("doomed.txt")).exists());
    EXPECT_EQ(std::vector<std::string>{"File '" + path("doomed.txt") + "' is deleted"},
              capture.texts(Poco::Message::PRIO_INFORMATION));

    EXPECT_NO_THROW(Utilities::deleteFile(path("doomed.txt"), &loud));
    EXPECT_TRUE(Utilities::tryDeleteFile(path("never.txt"), &loud));
}

TEST_F(FileOperationsTest, DeleteFileRemovesALinkButNotItsTarget)
{
    Poco::File(host("target")).createDirectories();
    Poco::File(host("target/keep.txt")).createFile();
    ASSERT_EQ(0, ::symlink(host("target").c_str(), host("link").c_str()));
    Utilities::deleteFile(path("link"), &loud);
    EXPECT_TRUE(Poco::File(host("target/keep.txt")).exists());
    struct stat info
    {};
    EXPECT_NE(0, ::lstat(host("link").c_str(), &info));
}

TEST_F(FileOperationsTest, DeleteFileRefusesAFolderThatIsNotEmpty)
{
    Poco::File(host("full")).createDirectories();
    Poco::File(host("full/inside.txt")).createFile();
    EXPECT_THROW(Utilities::deleteFile(path("full"), &loud), Poco::DirectoryNotEmptyException);
    EXPECT_FALSE(Utilities::tryDeleteFile(path("full"), &loud));
    EXPECT_TRUE(Poco::File(host("full/inside.txt")).exists());
    EXPECT_EQ(0u, capture.texts(Poco::Message::PRIO_ERROR)
                      .back()
                      .find("Failed to delete file '" + path("full") + "', Details: "));

    Poco::File(host("empty")).createDirectories();
    Utilities::deleteFile(path("empty"), &loud);
    EXPECT_FALSE(Poco::File(host("empty")).exists());
}

struct BytesCase
{
    const char* name;
    std::string bytes;
};

class ReadWriteFileTest : public FileOperationsTest, public ::testing::WithParamInterface<BytesCase>
{};

TEST_P(ReadWriteFileTest, KeepsTheBytesUnchanged)
{
    Utilities::writeFile(path("data.bin"), "previous, longer content that must go");
    Utilities::writeFile(path("data.bin"), GetParam().bytes);
    std::string read = "stale";
    Utilities::readFile(path("data.bin"), read);
    EXPECT_EQ(GetParam().bytes, read);
    EXPECT_EQ(GetParam().bytes.size(), Poco::File(host("data.bin")).getSize());
}

INSTANTIATE_TEST_SUITE_P(Contents, ReadWriteFileTest,
                         ::testing::Values(BytesCase{"Empty", ""}, BytesCase{"Text", "line 1\r\nline 2\n"},
                                           BytesCase{"Binary", std::string("\0\xff\x1a\r\n\0", 6)}),
                         [](const ::testing::TestParamInfo<BytesCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(FileOperationsTest, ReadAndWriteReportTheFileLayersErrors)
{
    std::string bytes;
    EXPECT_THROW(Utilities::readFile(path("missing.txt"), bytes), Poco::FileNotFoundException);
    EXPECT_THROW(Utilities::writeFile(path("no\\such\\folder\\x.txt"), "x"), Poco::FileException);
}

// A write a full volume cut short says so: its errno goes with the exception.
TEST_F(FileOperationsTest, AShortWriteCarriesItsReason)
{
    try
    {
        Utilities::writeFile("/dev/full", "x");
        FAIL() << "a write to a full device passed";
    }
    catch (const Poco::WriteFileException& error)
    {
        EXPECT_EQ(ENOSPC, error.code()) << error.displayText();
    }
}

TEST_F(FileOperationsTest, ReplaceFileSwapsTheWholeContentOrReportsTheFileLayersError)
{
    Utilities::writeFile(path("list.txt"), "previous, longer content that must go");
    Utilities::replaceFile(path("list.txt"), "new\r\n", 0600);
    std::string read;
    Utilities::readFile(path("list.txt"), read);
    EXPECT_EQ("new\r\n", read);
    struct stat status
    {};
    ASSERT_EQ(0, ::stat(host("list.txt").c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);

    try
    {
        Utilities::replaceFile(path("no\\such\\x.txt"), "x");
        ADD_FAILURE() << "a missing folder was not reported";
    }
    catch (const Poco::FileNotFoundException& e)
    {
        EXPECT_NE(std::string::npos, e.message().find(path("no\\such\\x.txt")));
    }
}

TEST(ModulePath, IsTheRunningProgramInWindowsForm)
{
    const std::string path = Utilities::getModulePath();
    const std::string folder = Utilities::getModuleDirectory();
    EXPECT_EQ(folder + "zelvo_common_tests", path);
    EXPECT_EQ('\\', folder.back());
}

TEST_F(FileOperationsTest, FileVersionOfAFileWithoutOneIsAnErrorCode)
{
    Utilities::writeFile(path("plain.txt"), "no version here");
    std::string version = "stale";
    EXPECT_EQ(1813, Utilities::getFileVersion(path("plain.txt"), version));
    EXPECT_EQ("", version);
    version = "stale";
    EXPECT_EQ(2, Utilities::getFileVersion(path("missing.exe"), version));
    EXPECT_EQ("", version);
}

struct ReplaceCase
{
    std::string text;
    std::string what;
    std::string with;
    std::string result;
};

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceCase>
{};

TEST_P(ReplaceAllTest, ReplacesEveryOccurrenceButNeverItsOwnReplacement)
{
    EXPECT_EQ(GetParam().result, Utilities::replaceAll(GetParam().text, GetParam().what, GetParam().with));
}

INSTANTIATE_TEST_SUITE_P(Texts, ReplaceAllTest,
                         ::testing::Values(ReplaceCase{"{%LANG%}/{%LANG%}", "{%LANG%}", "en", "en/en"},
                                           ReplaceCase{"no marker", "{envname}", "live", "no marker"},
                                           // A replacement that holds what is not searched again (no endless loop).
                                           ReplaceCase{"%GAME_DIR%", "%GAME_DIR%", "%GAME_DIR%\\x", "%GAME_DIR%\\x"},
                                           ReplaceCase{"aaa", "a", "", ""}, ReplaceCase{"aaa", "aa", "b", "ba"},
                                           ReplaceCase{"text", "", "x", "text"}, ReplaceCase{"", "a", "b", ""}));

} // namespace
