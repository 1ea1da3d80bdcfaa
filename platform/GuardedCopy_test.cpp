/*
 * Causes real SIGBUS faults by copying into a mapped view whose file has lost its contents, and
 * checks which C++ exception comes out of guardedCopy. The translator belongs to the thread and
 * the signal handler to the process, so both outlive a test; tests that change them put them back.
 */
#include "platform/GuardedCopy.h"

#include "platform/MappedFile.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// A type of its own, so the catch cannot mistake an InPageError for the translator's exception.
struct Translated
{
    std::uint32_t code;
};

void throwTranslated(std::uint32_t code, void*)
{
    throw Translated{code};
}

// A view of two pages over a file that was then cut to nothing: touching the view faults.
class CutFileFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelvo-guarded-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        folder_ = pattern;
        ASSERT_TRUE(file_.open(folder_ + "/cut.bin"));
        // The file has its full size when it is mapped and is cut afterwards; the mapping stays,
        // but its pages no longer have file data behind them.
        ASSERT_TRUE(file_.setSize(2 * platform::allocationGranularity()));
        ASSERT_TRUE(view_.map(file_, 0, 2 * platform::allocationGranularity()));
        ASSERT_TRUE(file_.setSize(0));
    }

    void TearDown() override
    {
        view_.unmap();
        file_.close();
        Poco::File(folder_).remove(true);
    }

    std::string folder_;
    platform::MappedFile file_;
    platform::MappedView view_;
};

TEST_F(CutFileFixture, AFaultGoesToTheThreadsTranslator)
{
    auto previous = platform::setStructuredExceptionTranslator(&throwTranslated);
    try
    {
        platform::guardedCopy(view_.data(), "data", 4);
        FAIL() << "the copy into a cut file did not fault";
    }
    catch (const Translated& translated)
    {
        EXPECT_EQ(platform::EXCEPTION_IN_PAGE_ERROR_CODE, translated.code);
    }
    // Restores the old translator and shows that the fault left the thread's own one set.
    EXPECT_EQ(&throwTranslated, platform::setStructuredExceptionTranslator(previous));
}

TEST_F(CutFileFixture, WithoutATranslatorAFaultIsAnInPageError)
{
    auto previous = platform::setStructuredExceptionTranslator(nullptr);
    EXPECT_THROW(platform::guardedCopy(view_.data(), "data", 4), platform::InPageError);
    platform::setStructuredExceptionTranslator(previous);
}

TEST_F(CutFileFixture, TheGuardServesAgainAfterAFault)
{
    EXPECT_THROW(platform::guardedCopy(view_.data(), "x", 1), platform::InPageError);
    // A second fault works because the jump out of the handler restores the signal mask; with
    // SIGBUS still blocked it would end the process.
    EXPECT_THROW(platform::guardedCopy(view_.data(), "y", 1), platform::InPageError);
    char target[4] = {};
    platform::guardedCopy(target, "abc", 3);
    EXPECT_STREQ("abc", target);
}

TEST_F(CutFileFixture, AHandlerInstalledLaterDoesNotTakeTheGuardAway)
{
    // Makes sure the guard's handler is installed before it is replaced. The path already starts
    // with "/", so it stays the same.
    platform::guardedCopy(&folder_[0], "/", 1);
    struct sigaction other
    {};
    other.sa_handler = SIG_DFL;
    struct sigaction saved
    {};
    ::sigaction(SIGBUS, &other, &saved);
    // With the default action in place the fault would kill the test, so the copy must first
    // notice the change and install its handler again.
    EXPECT_THROW(platform::guardedCopy(view_.data(), "x", 1), platform::InPageError);
    ::sigaction(SIGBUS, &saved, nullptr);
}

} // namespace
