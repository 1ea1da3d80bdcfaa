#include "updatemodule/GameFolder.h"

#include "updatemodule/ModuleText.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using updatemodule::GameFolder;

// Queries in a row through one cursor, the tree changing between some of them: each answer
// must equal what a fresh walk gives.
TEST(GameFolderTest, StatusThroughACursorAnswersAsAFreshWalk)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("game/top.bin", "1");
    work.write("game/Data/File.bin", "22");
    work.write("game/Data/other.bin", "333");
    work.write("game/d2/only.bin", "4444");
    work.write("game/plain", "a file where a folder is looked for");
    work.write("game/\xd0\x94\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5/\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb.bin", "7777777");
    work.write("outside/x.bin", "outside");
    ASSERT_EQ(0, ::symlink(work.file("outside").c_str(), work.file("game/link").c_str()));
    GameFolder folder(updatemodule::utf8ToWide(game));

    struct Step
    {
        std::function<void()> change;
        const wchar_t* path;
        long size; // -1: not found
    };
    const std::vector<Step> steps = {
        {nullptr, L"Data\\File.bin", 2},
        {nullptr, L"data\\OTHER.bin", 3},
        {nullptr, L"Data\\only.bin", -1},
        {nullptr, L"d2\\only.bin", 4},
        {nullptr, L"top.bin", 1},
        {nullptr, L"new\\a.bin", -1},
        {[&] { work.write("game/new/a.bin", "55555"); }, L"new\\a.bin", 5},
        {nullptr, L"new\\b.bin", -1},
        {[&] { work.write("game/new/b.bin", "666666"); }, L"new\\b.bin", 6},
        {nullptr, L"link\\x.bin", -1},
        {nullptr, L"plain\\x.bin", -1},
        {nullptr, L"..\\outside\\x.bin", -1},
        {nullptr, L"DATA\\file.BIN", 2},
        {nullptr, L"Data\\File.bi", -1},
        {nullptr, L"Data\\File.binx", -1},
        {nullptr, L"\u0434\u0430\u043d\u043d\u044b\u0435\\\u0424\u0410\u0419\u041b.BIN", 7},
    };
    GameFolder::StatusCursor cursor;
    for (const Step& step : steps)
    {
        if (step.change)
            step.change();
        struct stat viaCursor
        {};
        struct stat fresh
        {};
        const bool found = folder.status(step.path, viaCursor, cursor);
        EXPECT_EQ(found, folder.status(step.path, fresh)) << updatemodule::wideToUtf8(step.path);
        EXPECT_EQ(step.size, found ? static_cast<long>(viaCursor.st_size) : -1L) << updatemodule::wideToUtf8(step.path);
    }
}

} // namespace
