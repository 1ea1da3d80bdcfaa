/*
 * Checks that the download exceptions are caught through their base class, report their own names
 * and keep their exact class through clone and rethrow. One parameterised test runs over a table
 * with a throwing function per class; a separate test covers DlError, which is built directly
 * instead of thrown.
 */
#include "downloader/DlError.h"
#include "downloader/VAVException.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

struct FamilyCase
{
    // A function that throws, not a stored exception: held by value as a base type, the object
    // would be sliced to that base.
    std::function<void()> raise;
    std::string name;
    bool interrupted; // caught as DownloadInterruptedException
};

class ExceptionFamilyTest : public ::testing::TestWithParam<FamilyCase>
{};

TEST_P(ExceptionFamilyTest, IsCaughtByItsBasesAndRethrownAsItself)
{
    try
    {
        GetParam().raise();
    }
    catch (const vav::VAVException& e)
    {
        EXPECT_EQ(GetParam().name, e.name());
        EXPECT_EQ(GetParam().name + ": text", e.displayText());
        // The pointer form of the cast gives null for a class outside the interrupted branch
        // instead of throwing, so both outcomes can be compared with the table.
        EXPECT_EQ(GetParam().interrupted, dynamic_cast<const vav::DownloadInterruptedException*>(&e) != nullptr);
        std::unique_ptr<Poco::Exception> copy(e.clone());
        try
        {
            copy->rethrow();
        }
        catch (const Poco::Exception& again)
        {
            // className tells the dynamic type, so the two would differ if clone or rethrow fell
            // back to a base class.
            EXPECT_STREQ(e.className(), again.className());
        }
        // Only the handler gets here. A raise that returns normally falls through to FAIL.
        return;
    }
    FAIL() << "not a VAVException";
}

INSTANTIATE_TEST_SUITE_P(
    Family, ExceptionFamilyTest,
    ::testing::Values(
        FamilyCase{[]() { throw vav::VAVException("text"); }, "VAV library error", false},
        FamilyCase{[]() { throw vav::ProtocolException("text", 404); }, "Protocol error", false},
        FamilyCase{[]() { throw vav::DownloadInterruptedException("text"); }, "Download interrupted", true},
        FamilyCase{[]() { throw vav::DownloadInterruptedLocallyException("text"); }, "Download interrupted loccally",
                   true},
        FamilyCase{[]() { throw vav::DownloadInterruptedRemotelyException("text"); }, "Download interrupted remotely",
                   true},
        FamilyCase{[]() { throw vav::RangeNotHonouredException("text", 200); }, "Range not honoured", false},
        FamilyCase{[]() { throw vav::ResourceChangedException("text", 200); }, "Resource changed", false}));

TEST(DlError, CarriesTextAndCode)
{
    const DlError error("Downloader shut down has been requested", 70001);
    EXPECT_STREQ("Download error", error.name());
    EXPECT_EQ("Download error: Downloader shut down has been requested", error.displayText());
    EXPECT_EQ(70001, error.code());
    EXPECT_STREQ("DlError", error.className());
}

} // namespace
