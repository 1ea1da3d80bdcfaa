/*
 * Runs openUrl with a small shell script in place of the desktop's opener and compares what the
 * script recorded with the link. Each case also checks that isWebLink gives the same verdict as
 * openUrl.
 */
#include "tray/LinkOpener.h"

#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

struct LinkCase
{
    const char* url;
    bool opened;
};

class LinkOpenerTest : public ::testing::TestWithParam<LinkCase>
{
protected:
    // An opener that writes its arguments, one a line, into a file.
    std::string recordingOpener()
    {
        const std::string path = root.path() + "/opener";
        // The script writes to a ".part" file and renames it when done, so a waiting test that
        // sees the record sees it whole. The stream is a temporary that closes at the end of the
        // statement, before the script is made executable and run.
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << record() << ".part\nmv "
                            << record() << ".part " << record() << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string record() const { return root.path() + "/opened.txt"; }

    std::string waitForRecord()
    {
        // The opener runs as a separate process, so its record is awaited for up to 500 steps of
        // 10 ms, about 5 seconds.
        for (int step = 0; step < 500 && !std::filesystem::exists(record()); ++step)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream file(record());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    platform::test::TestRoot root;
};

TEST_P(LinkOpenerTest, OnlyWebLinksReachTheOpenerAsOneArgument)
{
    const bool started = tray::openUrl(GetParam().url, recordingOpener(), Poco::Logger::get("test.opener"));
    EXPECT_EQ(GetParam().opened, started);
    EXPECT_EQ(GetParam().opened, tray::isWebLink(GetParam().url));
    if (GetParam().opened)
    {
        EXPECT_EQ(std::string(GetParam().url) + "\n", waitForRecord());
    }
}

// The link with a space, a semicolon and "$(id)" would arrive changed or on several lines if a
// shell or word splitting came between.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkOpenerTest,
    ::testing::Values(
        LinkCase{"https://tracking.zelvo.example/trackings?p&redirectTo=https://www.zelvo.example/?client-app%3Dv2",
                 true},
        LinkCase{"http://games.example/g7?a=b c;$(id)", true}, LinkCase{"HTTPS://games.example/", true},
        LinkCase{"file:///etc/passwd", false}, LinkCase{"/usr/bin/xterm", false},
        LinkCase{"C:\\Windows\\notepad.exe", false}, LinkCase{"javascript:alert(1)", false},
        LinkCase{"ftp://games.example/g7", false}, LinkCase{"http://", false}, LinkCase{"", false}));

} // namespace
