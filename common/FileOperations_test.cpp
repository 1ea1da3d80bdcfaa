/*
 * Runs deletions and moves on real files below a test root and makes chosen attempts fail through
 * the fault hook. The fixture counts the attempts, answers the policy's questions from a list and
 * captures the log, so a test can compare the number of tries, questions and messages with the
 * policy. The remaining tests check the default policy with another logger and the drive letter of
 * a path.
 */
#include "common/FileOperations.h"

#include "common/FileError.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The ask function's answers, in order, and what it was asked.
std::vector<bool> askAnswers;
// Shared at file level because the ask function is a free function; the fixture's constructor
// empties both lists for each test.
std::vector<std::string> askMessages;

bool answerFromList(const std::string& message, Poco::Logger*)
{
    // Recorded first, so the list's size is the number of this question. With answers {true} the
    // first question reads index 0 and gets yes; the second finds size 2 above 1 and gets no.
    askMessages.push_back(message);
    if (askMessages.size() > askAnswers.size())
        return false;
    return askAnswers[askMessages.size() - 1];
}

class FolderAndMoveTest : public ::testing::Test
{
protected:
    FolderAndMoveTest()
    {
        askAnswers.clear();
        askMessages.clear();
        policy_ = Utilities::defaultRetryPolicyWithLogger(&logger_);
        // No pause between retries, so the failure cases run quickly.
        policy_.delay = 0;
        // Must be off for the trace line about a deleted folder to appear.
        policy_.quiet = false;
    }
    // The hook set by failNext holds this fixture's address, so it must be gone before the fixture
    // is.
    ~FolderAndMoveTest() override { Utilities::setFileFaultHook(nullptr); }

    // The next attempts of operation fail with these errno values, one each.
    void failNext(const std::string& operation, std::vector<int> errors)
    {
        // Called before every attempt, also the one that succeeds. With {EACCES, EBUSY} attempts 0
        // and 1 throw, attempt 2 passes, and attempts_ ends at 3.
        Utilities::setFileFaultHook([this, operation, errors](const std::string& name, const std::string& path) {
            if (name != operation)
                return;
            // The count lives in the fixture, since the hook is copied for each call and a counter
            // inside the lambda would start again every time.
            const std::size_t attempt = attempts_++;
            if (attempt < errors.size())
                common::throwFileError(path, errors[attempt]);
        });
    }

    std::string makeTree()
    {
        const std::string folder = root_.folder() + "/tree";
        // Files at the top and two levels down, so a deletion that does not go all the way leaves
        // something behind.
        fs::create_directories(folder + "/a/b");
        writeText(folder + "/a/b/file.dat", "data");
        writeText(folder + "/top.dat", "data");
        return folder;
    }

    TestMachineRoot root_;
    Poco::Logger& logger_ = Poco::Logger::get("test.FileOperations");
    Utilities::RetryPolicy policy_;
    std::size_t attempts_ = 0;
};

TEST_F(FolderAndMoveTest, DeleteFolderRemovesTheWholeTreeAndSaysSo)
{
    const std::string folder = makeTree();
    LogCapture capture(logger_);
    Utilities::deleteFolder(folder, &policy_);
    EXPECT_FALSE(fs::exists(folder));
    // The message carries the path exactly as it was passed in.
    EXPECT_EQ(std::vector<std::string>{"Folder '" + folder + "' is deleted"}, capture.texts(Poco::Message::PRIO_TRACE));
}

TEST_F(FolderAndMoveTest, DeleteFolderRemovesALinkNeverWhatItPointsTo)
{
    const std::string outside = root_.folder() + "/outside";
    fs::create_directories(outside);
    writeText(outside + "/keep.dat", "keep");
    const std::string folder = makeTree();
    // The link sits inside the tree, where a removal that followed it would empty the outside
    // folder as well.
    fs::create_directory_symlink(outside, folder + "/a/link");
    Utilities::deleteFolder(folder, &policy_);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ("keep", readText(outside + "/keep.dat"));
}

TEST_F(FolderAndMoveTest, AMissingFolderIsDeletedSilently)
{
    LogCapture capture;
    LogCapture own(logger_);
    EXPECT_TRUE(Utilities::tryDeleteFolder(root_.folder() + "/missing"));
    // policy_ is not quiet, so the silence here comes from nothing having been removed.
    EXPECT_TRUE(Utilities::tryDeleteFolder(root_.folder() + "/missing", &policy_));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(own.lines().empty());
}

// One failure scenario and what it must lead to; attempts counts the hook's calls, including a
// last one that succeeds.
struct FailureCase
{
    const char* name;
    std::vector<int> failures; // errno of each failing attempt
    bool withAsk;
    std::vector<bool> answers;
    bool deleted;
    std::size_t attempts;
    std::size_t asks;
};
class DeleteFolderFailureTest : public FolderAndMoveTest, public ::testing::WithParamInterface<FailureCase>
{};

TEST_P(DeleteFolderFailureTest, RetriesAsksOrThrowsByThePolicy)
{
    const std::string folder = makeTree();
    failNext("deleteFolder", GetParam().failures);
    askAnswers = GetParam().answers;
    if (GetParam().withAsk)
        policy_.ask = &answerFromList;
    LogCapture capture(logger_);
    if (GetParam().deleted)
    {
        EXPECT_NO_THROW(Utilities::deleteFolder(folder, &policy_));
    }
    else
    {
        // FileException is the base of the more exact file exceptions, so this fits both EACCES
        // and EIO.
        EXPECT_THROW(Utilities::deleteFolder(folder, &policy_), Poco::FileException);
        const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
        // However many attempts failed, only the final one is logged as an error; the retries
        // before it are warnings.
        ASSERT_EQ(1u, errors.size());
        EXPECT_EQ(0u, errors[0].find("Failed to delete folder '" + folder + "', Details: "));
    }
    EXPECT_EQ(GetParam().deleted, !fs::exists(folder));
    EXPECT_EQ(GetParam().attempts, attempts_);
    EXPECT_EQ(GetParam().asks, askMessages.size());
    for (const std::string& message : askMessages)
        EXPECT_EQ(0u, message.find("Failed to delete folder. "));
    for (const std::string& warning : capture.texts(Poco::Message::PRIO_WARNING))
        EXPECT_EQ("Failed to delete folder '" + folder + "', Retring...", warning);
}

// The default of 3 attempts means three retries after the first try, so four EACCES in a row end
// in a throw after 4 calls. EIO is not retryable and ends at once unless a question is answered
// yes. In the last case the fourth failure brings the question, the yes renews the count, the
// fifth failure is retried and the sixth call deletes the folder.
INSTANTIATE_TEST_SUITE_P(
    Failures, DeleteFolderFailureTest,
    ::testing::Values(
        FailureCase{"SharingErrorsThenDeleted", {EACCES, EBUSY}, false, {}, true, 3, 0},
        FailureCase{"SharingErrorsTooOften", {EACCES, EACCES, EACCES, EACCES}, false, {}, false, 4, 0},
        FailureCase{"OtherErrorAtOnce", {EIO}, false, {}, false, 1, 0},
        FailureCase{"AskedAndTriedAgain", {EIO}, true, {true}, true, 2, 1},
        FailureCase{"AskedAndRefused", {EIO}, true, {false}, false, 1, 1},
        FailureCase{"AskedOnceTheAttemptsRanOut", {EACCES, EACCES, EACCES, EACCES, EACCES}, true, {true}, true, 6, 1}),
    [](const ::testing::TestParamInfo<FailureCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(FolderAndMoveTest, TryDeleteFolderReportsAPersistentFailure)
{
    const std::string folder = makeTree();
    // One EIO is enough, as it is not retried; the hook throws before anything is removed, so the
    // tree stays.
    failNext("deleteFolder", {EIO});
    LogCapture capture(logger_);
    EXPECT_FALSE(Utilities::tryDeleteFolder(folder, &policy_));
    EXPECT_TRUE(fs::exists(folder));
    const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
    // The first line comes from the retry step as it gives up, the second from tryDeleteFolder
    // itself.
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(0u, errors[1].find("Failed to delete folder '" + folder + "', Details: "));
}

TEST_F(FolderAndMoveTest, MoveFileReplacesTheDestination)
{
    const std::string from = root_.folder() + "/new.dat";
    const std::string to = root_.folder() + "/old.dat";
    writeText(from, "new");
    writeText(to, "old");
    // With no hook set this is a real rename, and the old destination is removed just before it.
    Utilities::moveFile(from, to, &policy_);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ("new", readText(to));
}

TEST_F(FolderAndMoveTest, MoveFileRetriesSharingErrors)
{
    const std::string from = root_.folder() + "/new.dat";
    const std::string to = root_.folder() + "/old.dat";
    writeText(from, "new");
    failNext("moveFile", {EACCES, EAGAIN});
    LogCapture capture(logger_);
    Utilities::moveFile(from, to, &policy_);
    EXPECT_EQ("new", readText(to));
    // Two injected failures and the move that succeeds; each failure leaves one warning.
    EXPECT_EQ(3u, attempts_);
    EXPECT_EQ(2u, capture.texts(Poco::Message::PRIO_WARNING).size());
}

TEST_F(FolderAndMoveTest, MoveFileThatFailsKeepsTheSource)
{
    const std::string from = root_.folder() + "/new.dat";
    const std::string to = root_.folder() + "/old.dat";
    writeText(from, "new");
    // The hook throws before the rename, so the source must still be there with its text.
    failNext("moveFile", {EIO});
    LogCapture capture(logger_);
    EXPECT_THROW(Utilities::moveFile(from, to, &policy_), Poco::FileException);
    EXPECT_EQ("new", readText(from));
    const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].find("Failed to move file from '" + from + "' into '" + to + "', Details: "));
}

TEST_F(FolderAndMoveTest, MovingAMissingFileIsNotRetried)
{
    // The error is a real one: the source does not exist, and its ENOENT arrives as
    // FileNotFoundException.
    EXPECT_THROW(Utilities::moveFile(root_.folder() + "/none.dat", root_.folder() + "/to.dat", &policy_),
                 Poco::FileNotFoundException);
}

TEST(RetryPolicyWithLoggerTest, IsTheDefaultWithAnotherLogger)
{
    // A null logger differs from the default one, so the test shows that only this field was
    // replaced.
    const Utilities::RetryPolicy policy = Utilities::defaultRetryPolicyWithLogger(nullptr);
    EXPECT_EQ(nullptr, policy.logger);
    EXPECT_EQ(nullptr, policy.ask);
    EXPECT_TRUE(policy.quiet);
    EXPECT_EQ(3, policy.attempts);
    EXPECT_EQ(500, policy.delay);
}

// A path and the letter expected for it; 0 stands for no drive.
struct DriveCase
{
    const char* path;
    char drive;
};
class GetDriveLetterTest : public ::testing::TestWithParam<DriveCase>
{};

TEST_P(GetDriveLetterTest, IsTheUpperCaseFirstLetter)
{
    EXPECT_EQ(GetParam().drive, Utilities::getDriveLetter(GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(Paths, GetDriveLetterTest,
                         ::testing::Values(DriveCase{"c:\\games", 'C'}, DriveCase{"D:\\", 'D'}, DriveCase{"e", 'E'},
                                           DriveCase{"", 0},
                                           // A host path outside every other drive is on Z:.
                                           DriveCase{"/etc/hosts", 'Z'}));

TEST(DriveLetterMisuseTest, OtherPathsAreRefused)
{
    // A network path, a leading digit and a path without a drive: none starts with a letter or
    // with '/'.
    for (const char* path : {"\\\\server\\share", "1abc", "\\games"})
    {
        try
        {
            Utilities::getDriveLetter(path);
            // Unlike FAIL, this does not leave the test, so the remaining paths are still tried.
            ADD_FAILURE() << path;
        }
        catch (const std::logic_error& e)
        {
            EXPECT_STREQ("Wrong usage of getDriveLetter", e.what());
        }
    }
}

} // namespace
