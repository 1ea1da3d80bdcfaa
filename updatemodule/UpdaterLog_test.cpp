/*
 * Checks the module log's output against exact strings: the time stamp, the text written for each
 * format letter, and the lines that reach a file. Two fixed times feed the rendering tests, so
 * their results do not depend on the clock; the thread number does vary, so the expected texts ask
 * logThreadNumber() for it. The file tests write inside a scope and read the file back once the
 * log has been destroyed.
 */
#include "updatemodule/UpdaterLog.h"

#include "tests/support/TempFolder.h"
#include "updatemodule/ModuleText.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

std::tm march2nd2026()
{
    std::tm time{};
    // tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026.
    time.tm_year = 126;
    time.tm_mon = 2;
    time.tm_mday = 2;
    time.tm_hour = 9;
    time.tm_min = 5;
    time.tm_sec = 7;
    return time;
}

std::tm lastMoment()
{
    std::tm time = march2nd2026();
    time.tm_mon = 11;
    time.tm_mday = 31;
    time.tm_hour = 23;
    time.tm_min = 59;
    time.tm_sec = 59;
    return time;
}

TEST(UpdaterLogTest, TimeHasTheMonthNameAndNoLeadingZeros)
{
    EXPECT_EQ("March 2 9:5:7.3 2026: ", updatemodule::formatLogTime(march2nd2026(), 3));
}

struct RenderCase
{
    const char* name;
    const char* letters;
    std::vector<updatemodule::LogValue> values;
    std::string expected;
};

TEST(UpdaterLogTest, EachLetterWritesItsValue)
{
    using updatemodule::LogValue;
    // The Cyrillic text is expected as Windows-1251, one byte a letter: U+0424 becomes D4 and
    // U+0401 becomes A8. In the unknown letter case the x ends the text, so the second value, b,
    // does not appear.
    const std::vector<RenderCase> cases = {
        {"null wide", "S", {LogValue(static_cast<const wchar_t*>(nullptr))}, "NULL_WSTR"},
        {"null narrow", "s", {LogValue(static_cast<const char*>(nullptr))}, "NULL_STR"},
        {"cyrillic", "S", {LogValue(L"\u0424\u0430\u0439\u043B \u0401")}, "\xD4\xE0\xE9\xEB \xA8"},
        {"bytes", "m", {LogValue::bytes({0x0a, 0xff})}, "{2 | 0a ff}"},
        {"arrays", "M", {LogValue::byteArrays({{1}, {2, 3}})}, "{2 {1 | 01},{2 | 02 03}}"},
        {"unknown letter", "sxs", {LogValue("a"), LogValue("b")}, "aerror in printing"},
        {"wrong kind", "d", {LogValue("a")}, "error in printing"},
    };
    updatemodule::UpdaterLog log(7, L"");
    for (const RenderCase& c : cases)
    {
        std::string text;
        // A braced list cannot be built from a vector of run-time length, so each length in the
        // table has its own call. A case with three values needs a new branch, or its text stays
        // empty.
        switch (c.values.size())
        {
        case 1:
            text = log.render(c.letters, {c.values[0]}, march2nd2026(), 3);
            break;
        case 2:
            text = log.render(c.letters, {c.values[0], c.values[1]}, march2nd2026(), 3);
            break;
        }
        EXPECT_EQ(c.expected, text) << c.name;
    }
    EXPECT_EQ("-1 7 -99 18446744073709551615 2.5",
              log.render("dsusDsUsF",
                         {LogValue(-1), LogValue(" "), LogValue(7u), LogValue(" "), LogValue(std::int64_t(-99)),
                          LogValue(" "), LogValue(UINT64_MAX), LogValue(" "), LogValue(2.5)},
                         march2nd2026(), 3));
    // The ends of the signed 64-bit range must print whole; a detour through a double would change
    // the digits.
    EXPECT_EQ(
        "-9223372036854775808 0 9223372036854775807",
        log.render("DsUsD",
                   {LogValue(INT64_MIN), LogValue(" "), LogValue(std::uint64_t(0)), LogValue(" "), LogValue(INT64_MAX)},
                   march2nd2026(), 3));
    EXPECT_EQ("{7," + std::to_string(updatemodule::logThreadNumber()) + "} March 2 9:5:7.3 2026: ",
              log.render("it", {}, march2nd2026(), 3));
    // Without an updater id only the thread's number stands in the braces.
    updatemodule::UpdaterLog anonymous(0, L"");
    EXPECT_EQ("{" + std::to_string(updatemodule::logThreadNumber()) + "} December 31 23:59:59.999 2026: ",
              anonymous.render("it", {}, lastMoment(), 999));
}

TEST(UpdaterLogTest, LinesStartWithIdThreadAndTimeAndEndInCrLf)
{
    testsupport::TempFolder folder;
    const std::string path = folder.file("updater.log");
    {
        updatemodule::UpdaterLog log(3, updatemodule::utf8ToWide(path));
        ASSERT_TRUE(log.isOpen());
        log.line({"updater::start() begin"});
        std::thread other([&] { log.line({"value ", 5, ", path ", std::wstring(L"\u0410")}); });
        // Joined inside the scope, so the second line is written before the log is destroyed.
        other.join();
    }
    const std::string text = folder.read(path);
    const int own = updatemodule::logThreadNumber();
    const std::string first = "{3," + std::to_string(own) + "} ";
    ASSERT_EQ(0u, text.find(first)) << text;
    EXPECT_NE(std::string::npos, text.find(": updater::start() begin\r\n{3,"));
    EXPECT_NE(std::string::npos, text.find(": value 5, path \xC0\r\n"));
    // The search starts at 1 to step over the first line's prefix at 0; a second match would mean
    // both threads logged under one number.
    EXPECT_EQ(std::string::npos, text.find("{3," + std::to_string(own) + "} ", 1))
        << "the other thread has its own number";
}

TEST(UpdaterLogTest, AnIdOfZeroIsLeftOutAndAnEmptyNameWritesNothing)
{
    testsupport::TempFolder folder;
    const std::string path = folder.file("zero.log");
    {
        updatemodule::UpdaterLog log(0, updatemodule::utf8ToWide(path));
        log.log("is", {"x"});
        updatemodule::UpdaterLog closed(1, L"");
        EXPECT_FALSE(closed.isOpen());
        closed.log("is", {"y"});
    }
    EXPECT_EQ("{" + std::to_string(updatemodule::logThreadNumber()) + "} x", folder.read(path));
}

} // namespace
