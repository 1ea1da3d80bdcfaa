/*
 * Checks the dialog's start folder, its icon and the JSON on both sides against real folders and
 * files that each test creates below a temporary root. The path and icon tests are tables in which
 * most rows are near misses that must fall back to a default.
 */
#include "ui/BrowseRequest.h"

#include "platform/testing/TestRoot.h"

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct StartFolderCase
{
    const char* name;
    const char* path;
    const char* expected; // below drive C:'s folder; nullptr: no start folder
};

class StartFolderTest : public ::testing::TestWithParam<StartFolderCase>
{
protected:
    // The body runs after the members are built, so root is ready here although it is declared
    // below.
    StartFolderTest() { std::filesystem::create_directories(root.driveC() + "/Games/Program Files (x86)"); }
    platform::test::TestRoot root;
};

TEST_P(StartFolderTest, IsTheFolderElseItsParentElseNone)
{
    const std::string folder = ui::startFolder(GetParam().path);
    if (GetParam().expected == nullptr)
        EXPECT_EQ("", folder);
    else
        EXPECT_EQ(root.driveC() + GetParam().expected, folder);
}

// "c:/games/" finds "/Games", so case does not matter and the result carries the name as it is on
// disk. For "C:/Games/NotThere/Deeper" the parent is missing too, and the search does not climb on
// to "/Games".
INSTANTIATE_TEST_SUITE_P(
    Paths, StartFolderTest,
    ::testing::Values(StartFolderCase{"existing", "C:\\Games\\Program Files (x86)", "/Games/Program Files (x86)"},
                      StartFolderCase{"forward slashes and other case", "c:/games/", "/Games"},
                      StartFolderCase{"missing folder opens on its parent", "C:/Games/NotThere", "/Games"},
                      StartFolderCase{"one level only", "C:/Games/NotThere/Deeper", nullptr},
                      StartFolderCase{"empty path", "", nullptr},
                      StartFolderCase{"network path", "//server/share/Games", nullptr},
                      StartFolderCase{"no drive", "Games", nullptr}),
    [](const auto& testInfo) {
        std::string name = testInfo.param.name;
        // Test names may hold only letters, digits and underscores, so "no drive" becomes
        // "no_drive". The cast is needed because isalnum is undefined for negative char values.
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

struct IconCase
{
    const char* key;
    const char* file;
};

class IconFileTest : public ::testing::TestWithParam<IconCase>
{
protected:
    IconFileTest()
    {
        std::filesystem::create_directories(root.path() + "/bin/icons");
        // A folder with an icon's name: the key "folder" passes the character check, and only the
        // test for a regular file sends it to the default icon.
        std::filesystem::create_directories(root.path() + "/bin/icons/folder.ico");
        for (const char* name : {"zelvo.ico", "g7.ico", "a_b-1.2.ico"})
            std::ofstream(root.path() + "/bin/icons/" + name) << "icon";
        // "../g7" would reach this file from the icons folder, so its row passes only if the key
        // itself is refused.
        std::ofstream(root.path() + "/bin/g7.ico") << "outside the icons folder";
    }
    platform::test::TestRoot root;
};

TEST_P(IconFileTest, NamesTheKeysIconOnlyForASafeKeyWithAFile)
{
    EXPECT_EQ(root.path() + "/bin/icons/" + GetParam().file, ui::iconFile(GetParam().key, root.path() + "/bin"));
}

INSTANTIATE_TEST_SUITE_P(Keys, IconFileTest,
                         ::testing::Values(IconCase{"g7", "g7.ico"}, IconCase{"a_b-1.2", "a_b-1.2.ico"},
                                           IconCase{"g8", "zelvo.ico"}, IconCase{"", "zelvo.ico"},
                                           IconCase{"../g7", "zelvo.ico"}, IconCase{"g 7", "zelvo.ico"},
                                           IconCase{"/g7", "zelvo.ico"}, IconCase{"folder", "zelvo.ico"}));

TEST(BrowseRequestTest, MembersOfAnotherTypeTakeTheirDefaults)
{
    Json::Value data;
    // The sessionId "7" is a text and is not converted, so it reads as 0, while the true number 12
    // is kept.
    std::istringstream(R"({"path": 5, "caption": "Where?", "sessionId": "7", "serviceId": 12,
                           "installKey": ["g7"]})")
        >> data;
    const ui::BrowseRequest request = ui::readBrowseRequest(data);
    EXPECT_EQ("", request.path);
    EXPECT_EQ("Where?", request.caption);
    EXPECT_EQ(0, request.sessionId);
    EXPECT_EQ(12, request.serviceId);
    EXPECT_EQ("", request.installKey);
}

TEST(BrowseRequestTest, TheAnswerHasForwardSlashesAndLeavesOutAServiceIdOfZero)
{
    platform::test::TestRoot root;
    std::filesystem::create_directories(root.driveC() + "/Program Files (x86)/Games");
    const std::string path = ui::answerPath(root.driveC() + "/Program Files (x86)/Games");
    EXPECT_EQ("C:/Program Files (x86)/Games", path);
    EXPECT_EQ(R"({"name": "setUIDirSelected", "data": {"path": "C:/Program Files (x86)/Games", "sessionId": 4}})",
              ui::replyText(path, 4, 0));
    // Quotes inside the path must arrive escaped, or the reply would not be valid JSON; a
    // serviceId other than 0 is added at the end.
    EXPECT_EQ(R"({"name": "setUIDirSelected", "data": {"path": "Z:/srv/a \"b\"", "sessionId": 4, "serviceId": 9}})",
              ui::replyText("Z:/srv/a \"b\"", 4, 9));
}

} // namespace
