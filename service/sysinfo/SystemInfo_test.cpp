/*
 * Runs collections against a made-up PC, a tree of probe files below the test root, and checks the
 * event text, the stored file and the returned flag together. The fixture's collect() parses the
 * event, so a malformed report fails in the tests that go through it. Tests change one probe file
 * or the stored file between two collections and look at what the second one reports. The stored
 * file carries the state from one collection to the next.
 */
#include "service/sysinfo/SystemInfo.h"

#include "common/testing/LogCapture.h"
#include "platform/testing/TestRoot.h"
#include "service/sysinfo/testing/ProbeTree.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// Member order matters: members are built in declaration order, and the tree, the file path and
// the collector all take their paths from what stands above them.
class SystemInfoTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    sysinfotest::ProbeTree tree{root.path() + "/pc"};
    std::string file = root.path() + "/sys-info.dat";
    service::SystemInfo info{tree.root(), file};

    void SetUp() override
    {
        // A zone without daylight saving keeps the expected offset at +05:30 in every season;
        // tzset() makes the C library take up the new TZ.
        root.set("TZ", "Asia/Kolkata");
        ::tzset();
    }
    void TearDown() override { ::tzset(); }

    // The collected event's single object, parsed; null when none was built.
    Json::Value collect(const std::string& hwid = "ab12", const std::string& appId = "{app}")
    {
        std::string text;
        const bool built = info.collect(text, hwid, appId);
        // The flag and the text must agree both ways: true with an empty text fails, and so does
        // false with a text left behind.
        EXPECT_EQ(built, !text.empty());
        if (!built)
            return Json::Value();
        Json::Value parsed;
        std::istringstream in(text);
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, &errors)) << text;
        EXPECT_TRUE(parsed.isArray() && parsed.size() == 1u) << text;
        return parsed[0];
    }

    std::string fileText() const
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The tree's root is the "pc" folder, so "../" leads to sys-info.dat one level above it.
    void backdate(long seconds) const { tree.stamp("../sys-info.dat", std::time(nullptr) - seconds); }
};

TEST_F(SystemInfoTest, TheFirstCollectionReportsEveryKeyAndWritesTheFile)
{
    const std::time_t before = std::time(nullptr);
    const Json::Value event = collect("ab12", "{app}");
    EXPECT_EQ("system-info-updated", event["event"].asString());
    EXPECT_EQ("+05:30", event["timezoneOffset"].asString());
    // The event counts milliseconds and time() seconds, hence the division before comparing.
    EXPECT_GE(event["timestamp"].asInt64() / 1000, before);
    const Json::Value& extra = event["extra"];
    const std::pair<const char*, const char*> expected[] = {
        {"architecture", "64-bit"},
        {"client_app_id", "{app}"},
        {"cpu_count", "4"},
        {"cpu_name", "Fixture CPU @ 3.60GHz"},
        {"cpu_speed", "3600MHz"},
        {"desktop", "1920 x 1080 x 4294967296 colors"},
        {"graphic_device_manufacturer", "NVIDIA Corporation"},
        {"graphic_device_name", "GP106 [GeForce GTX 1060 6GB]"},
        {"hwid", "ab12"},
        {"language", "1031"},
        {"locale", "0407"},
        {"os_name", "Fixture \"Edge\" C:\\Linux 12"},
        {"os_version", "6.1.0-99-amd64"},
        {"physical_memory", "16710053888"},
        {"total_hard_drive_space", "461848576"},
        {"video_driver_date", "20240301000000.000000-000"},
        {"video_driver_version", "1.3.1"},
        {"video_memory", "4294967295"},
        {"virtual_memory", "17783795712"},
    };
    // The size check catches keys that should not be there; the loop below would pass over them.
    EXPECT_EQ(std::size(expected), extra.size());
    for (const auto& entry : expected)
        EXPECT_EQ(entry.second, extra[entry.first].asString()) << entry.first;

    // The file keeps the values as they are, one line each, in key order.
    const std::string text = fileText();
    // Finding the text at position 0 proves the key order and the CR LF line ends at once.
    EXPECT_EQ(0u, text.find("architecture 64-bit\r\nclient_app_id {app}\r\n"));
    EXPECT_NE(std::string::npos, text.find("\r\nos_name Fixture \"Edge\" C:\\Linux 12\r\n"));
}

TEST_F(SystemInfoTest, TheEventTextKeepsItsFormWithBackslashesDoubled)
{
    // With no card, no cpuinfo and no LANG, the video, processor name, core count and language
    // keys drop out, so the expected text runs from hwid straight to os_name. The speed stays, as
    // it has a source of its own under sys.
    tree.remove("sys/class/drm");
    tree.remove("proc/cpuinfo");
    tree.write("etc/default/locale", "");
    std::string text;
    ASSERT_TRUE(info.collect(text, "h", "a"));
    EXPECT_EQ(0u, text.find("[ {  \"event\": \"system-info-updated\", \"timestamp\": "));
    EXPECT_NE(std::string::npos,
              text.find(" , \"timezoneOffset\": \"+05:30\" , \"extra\": { \"architecture\": \"64-bit\","
                        "\"client_app_id\": \"a\",\"cpu_speed\": \"3600MHz\",\"hwid\": \"h\","
                        "\"os_name\": \"Fixture \\\"Edge\\\" C:\\\\Linux 12\","));
    // The closing part is six characters long, so its first match must lie exactly six before the
    // end: nothing follows it and it occurs nowhere earlier.
    EXPECT_EQ(text.size() - 6, text.find("\"} } ]"));
}

TEST_F(SystemInfoTest, ValuesBeyondAsciiKeepTheReportValid)
{
    tree.write("etc/os-release", "PRETTY_NAME=\"Syst\xc3\xa8me \x01\xff\"\n");
    const Json::Value event = collect();
    // The stray byte ff is not valid UTF-8 and becomes U+FFFD (ef bf bd) in the event, while the
    // file keeps the raw byte.
    EXPECT_EQ("Syst\xc3\xa8me \x01\xef\xbf\xbd", event["extra"]["os_name"].asString());
    EXPECT_NE(std::string::npos, fileText().find("\r\nos_name Syst\xc3\xa8me \x01\xff\r\n"));
}

// The file holds UTF-8, so a name beyond one byte per character is kept whole: the next
// collection finds it unchanged.
TEST_F(SystemInfoTest, ValuesBeyondLatin1AreStoredWholeAndNotReportedAgain)
{
    // The name mixes characters of two, three and four UTF-8 bytes.
    const std::string name = "\xd0\x9e\xd0\xa1 \xe6\xa1\x8c\xe9\x9d\xa2 \xf0\x9f\x8e\xae";
    tree.write("etc/os-release", "PRETTY_NAME=\"" + name + "\"\n");
    EXPECT_EQ(name, collect()["extra"]["os_name"].asString());
    EXPECT_NE(std::string::npos, fileText().find("\r\nos_name " + name + "\r\n"));

    info.load();
    EXPECT_EQ(name, info.previousValues().at("os_name"));
    EXPECT_TRUE(collect().isNull());
}

TEST_F(SystemInfoTest, ALaterCollectionReportsOnlyWhatChanged)
{
    collect();
    // Ageing the file by eight days lets the check below tell a rewrite from a file left
    // untouched.
    backdate(8 * 86400);
    std::string text;
    EXPECT_FALSE(info.collect(text, "ab12", "{app}"));
    EXPECT_EQ("", text);
    // Rewritten all the same: its time marks the collection.
    EXPECT_GT(info.lastUpdateTime().epochTime(), std::time(nullptr) - 60);

    tree.setDriverVersion("1.3.2");
    Json::Value event = collect();
    EXPECT_EQ(Json::Value::Members{"video_driver_version"}, event["extra"].getMemberNames());
    EXPECT_EQ("1.3.2", event["extra"]["video_driver_version"].asString());

    // A value that can no longer be read is neither reported nor kept.
    tree.remove("sys/devices/pci0000:00/0000:00:02.0/mem_info_vram_total");
    // Dropping a value is no change to report, so no event is built, yet the file is rewritten
    // without the key.
    EXPECT_TRUE(collect().isNull());
    EXPECT_EQ(std::string::npos, fileText().find("video_memory"));
}

TEST_F(SystemInfoTest, ALineWithoutABlankIsSkippedWithItsNumberAndCountsAsChanged)
{
    collect();
    std::string text = fileText();
    text.replace(text.find("cpu_count 4"), 11, "cpu_count");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    LogCapture log;
    const Json::Value event = collect();
    EXPECT_EQ(Json::Value::Members{"cpu_count"}, event["extra"].getMemberNames());
    EXPECT_EQ(std::vector<std::string>{"The" + file + " file is corrupted. For details see line number 3"},
              log.texts(Poco::Message::PRIO_WARNING));
}

TEST_F(SystemInfoTest, LastUpdateTimeIsZeroForAMissingOrEmptyFile)
{
    // Two cases give zero here, first no file at all and then a file of no bytes; only a file with
    // content yields its own time.
    EXPECT_EQ(0, info.lastUpdateTime().epochMicroseconds());
    std::ofstream(file).close();
    EXPECT_EQ(0, info.lastUpdateTime().epochMicroseconds());
    std::ofstream(file) << "os_name x\r\n";
    backdate(6 * 86400);
    EXPECT_NEAR(static_cast<double>(std::time(nullptr) - 6 * 86400),
                static_cast<double>(info.lastUpdateTime().epochTime()), 5);
}

TEST_F(SystemInfoTest, AnUnreadableProbeLeavesTheFileAlone)
{
    // This collector shares the stored file but has a root folder that does not exist, so the
    // probe fails before anything may be written.
    service::SystemInfo elsewhere(root.path() + "/missing", file);
    std::ofstream(file) << "os_name x\r\n";
    std::string text;
    EXPECT_FALSE(elsewhere.collect(text, "h", "a"));
    EXPECT_EQ("os_name x\r\n", fileText());
}

} // namespace
