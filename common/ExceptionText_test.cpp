/*
 * Throws one exception of each kind and compares the text that comes back, once with the default
 * unknown text and once with tagged forms. A last test calls the function with no exception in
 * flight.
 */
#include "common/ExceptionText.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

struct ThrownCase
{
    // Throws when called, so that the exception starts inside the test's own try block.
    std::function<void()> raise;
    std::string plain;  // with the default unknown text
    std::string tagged; // with forms that tell the kinds apart
};

class CurrentExceptionTextTest : public ::testing::TestWithParam<ThrownCase>
{};

TEST_P(CurrentExceptionTextTest, NamesWhatWentWrongByTheExceptionsKind)
{
    const common::ExceptionTextForms forms{"Poco::Exception: ", "std::exception: ", "unknown exception at run"};
    try
    {
        GetParam().raise();
        // Reached only when raise() returns; FAIL records the failure and leaves the test, so the
        // handler's checks are not run.
        FAIL() << "nothing was thrown";
    }
    catch (...)
    {
        // Both calls run in one handler: the first rethrows and catches the exception internally,
        // and it must still be the current one for the second.
        EXPECT_EQ(GetParam().plain, common::currentExceptionText());
        EXPECT_EQ(GetParam().tagged, common::currentExceptionText(forms));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CurrentExceptionTextTest,
                         ::testing::Values(
                             // The display text, not what(), which holds only the name.
                             ThrownCase{[] { throw Poco::FileNotFoundException("C:\\x.dat"); },
                                        "File not found: C:\\x.dat", "Poco::Exception: File not found: C:\\x.dat"},
                             ThrownCase{[] { throw Poco::TimeoutException(); }, "Timeout", "Poco::Exception: Timeout"},
                             ThrownCase{[] { throw std::runtime_error("disk full"); }, "disk full",
                                        "std::exception: disk full"},
                             ThrownCase{[] { throw 42; }, "unknown exception", "unknown exception at run"}));

TEST(CurrentExceptionTextOutsideACatchTest, IsTheUnknownText)
{
    // With nothing being handled the exception pointer is null; the text differs from the default,
    // so the argument is seen to be used.
    EXPECT_EQ("nothing", common::currentExceptionText("nothing"));
}

} // namespace
