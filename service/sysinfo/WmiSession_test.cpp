/*
 * Checks formatValue with a table of typed values, then whole queries against a ProbeTree. The
 * session tests also cover the calls around a connection: a query before connect, a second
 * connect, a query after close and a close after a failed connect.
 */
#include "service/sysinfo/WmiSession.h"

#include "platform/testing/TestRoot.h"
#include "service/sysinfo/testing/ProbeTree.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using service::WmiSession;
using service::WmiValue;

// One row of the table: the input, the expected return value and the expected text.
struct FormatCase
{
    WmiValue value;
    const char* unit;
    std::int64_t multiplier;
    bool result;
    const char* text;
};

TEST(WmiSessionFormatTest, ValuesAreWrittenByTheirType)
{
    WmiValue other;
    other.type = WmiValue::Type::Other;
    // The rows cover signs, wrap-around and strings. For example, 2^63 times 2 wraps to 0, and an
    // empty string stays empty without its unit.
    const FormatCase cases[] = {
        {WmiValue::i4(-5), "", 3, true, "-15"},
        {WmiValue::i4(-1), "", 1, true, "-1"},
        {WmiValue::ui4(0xffffffffu), "", 1, true, "4294967295"},
        {WmiValue::ui4(3600), "MHz", 1, true, "3600MHz"},
        {WmiValue::i8(-7), "", 1024, true, "-7168"},
        {WmiValue::ui8(std::numeric_limits<std::uint64_t>::max()), "", 1, true, "18446744073709551615"},
        {WmiValue::ui8(std::uint64_t(1) << 63), "", 2, true, "0"},
        {WmiValue::bstr("1048576"), "", 1024, true, "1073741824"},
        {WmiValue::bstr("1048576"), "", 1, true, "1048576"},
        {WmiValue::bstr("not a number"), "", 1024, true, "not a number"},
        {WmiValue::bstr(""), "MHz", 1, true, ""},
        {other, "", 1, false, ""},
    };
    for (const FormatCase& expected : cases)
    {
        SCOPED_TRACE(expected.text);
        // Not empty, so that the last row shows the text being cleared on failure.
        std::string text = "before";
        EXPECT_EQ(expected.result, WmiSession::formatValue(expected.value, expected.unit, expected.multiplier, text));
        EXPECT_EQ(expected.text, text);
    }
}

TEST(WmiSessionTest, QueriesReadTheProbeAndMissingValuesLeaveTheTextAlone)
{
    platform::test::TestRoot root;
    sysinfotest::ProbeTree tree(root.path() + "/pc");
    WmiSession session(tree.root());
    std::string value = "unchanged";
    EXPECT_FALSE(session.query("Win32_Processor", "MaxClockSpeed", "MHz", 1, value));
    ASSERT_TRUE(session.connect());
    // A second connect on an open session succeeds as well.
    ASSERT_TRUE(session.connect());
    EXPECT_TRUE(session.query("Win32_Processor", "MaxClockSpeed", "MHz", 1, value));
    EXPECT_EQ("3600MHz", value);
    EXPECT_TRUE(session.query("Win32_OperatingSystem", "TotalVisibleMemorySize", "", 1024, value));
    // MemTotal is 16318412 kB in the tree; times 1024 that is 16710053888.
    EXPECT_EQ("16710053888", value);

    value = "unchanged";
    // The card stays, but without its memory size: the object is found and the property has no
    // value.
    tree.remove("sys/devices/pci0000:00/0000:00:02.0/mem_info_vram_total");
    EXPECT_FALSE(session.query("Win32_VideoController", "AdapterRAM", "", 1, value));
    EXPECT_FALSE(session.query("Win32_NoSuchClass", "Name", "", 1, value));
    tree.remove("sys/class/drm");
    EXPECT_FALSE(session.query("Win32_VideoController", "Name", "", 1, value));
    // The three failed queries above have left the text as it was.
    EXPECT_EQ("unchanged", value);

    session.close();
    EXPECT_FALSE(session.connected());
    EXPECT_FALSE(session.query("Win32_Processor", "MaxClockSpeed", "MHz", 1, value));
}

TEST(WmiSessionTest, ConnectFailsWhenTheRootCannotBeRead)
{
    platform::test::TestRoot root;
    WmiSession session(root.path() + "/missing");
    EXPECT_FALSE(session.connect());
    // Closing is allowed although nothing was connected.
    session.close();
}

} // namespace
