#include "updatemodule/GameFolder.h"

#include "updatemodule/ChecksumCache.h"
#include "updatemodule/FileMd5.h"
#include "updatemodule/ModuleText.h"
#include "updatemodule/testing/TestPeer.h"

#include "tests/support/TempFolder.h"
#include "updatemodule/testing/RunningFlag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using updatemodule::GameFolder;

using moduletest::kRunning;

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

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
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));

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

// A pass over names through one cursor, reading each folder's listing once, answers as a
// status query does.
TEST(GameFolderTest, ExistsAlongAPassAnswersAsStatus)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("game/top.bin", "1");
    work.write("game/Data/File.bin", "22");
    work.write("game/Data/other.bin", "333");
    work.write("game/d2/only.bin", "4444");
    work.write("game/plain", "a file where a folder is looked for");
    work.write("game/\xd0\x94\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5/\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb.bin", "7");
    work.write("outside/x.bin", "outside");
    ASSERT_EQ(0, ::symlink(work.file("outside").c_str(), work.file("game/link").c_str()));
    ASSERT_EQ(0, ::symlink(work.file("outside/x.bin").c_str(), work.file("game/Data/pointer").c_str()));
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));

    struct Case
    {
        const wchar_t* path;
        bool present;
    };
    const std::vector<Case> cases = {
        {L"Data\\File.bin", true},
        {L"data\\OTHER.bin", true},
        {L"Data\\gone.bin", false},
        {L"Data\\pointer", true},
        {L"Data\\File.bi", false},
        {L"DATA\\file.BIN", true},
        {L"d2\\only.bin", true},
        {L"missing\\only.bin", false},
        {L"link\\x.bin", false},
        {L"plain\\x.bin", false},
        {L"..\\outside\\x.bin", false},
        {L"top.bin", true},
        {L"TOP.BIN", true},
        {L"\u0434\u0430\u043d\u043d\u044b\u0435\\\u0424\u0410\u0419\u041b.BIN", true},
    };
    GameFolder::StatusCursor cursor;
    for (const Case& c : cases)
    {
        struct stat info
        {};
        EXPECT_EQ(c.present, folder.exists(c.path, cursor)) << updatemodule::wideToUtf8(c.path);
        EXPECT_EQ(c.present, folder.status(c.path, info)) << updatemodule::wideToUtf8(c.path);
    }
}

// A new file in place of what stands at a name: files, read-only ones and links go (a link's
// target stays), a folder stays and fails; the new file takes the name as written.
TEST(GameFolderTest, ReplaceWithNewTakesThePlaceOfFilesButNotOfFolders)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("game/Data/Old.bin", "old");
    work.write("game/Data/ro.bin", "read-only");
    ::chmod(work.file("game/Data/ro.bin").c_str(), 0444);
    work.write("outside/target.bin", "keep me");
    ASSERT_EQ(0, ::symlink(work.file("outside/target.bin").c_str(), work.file("game/Data/link.bin").c_str()));
    work.folder("game/Data/folder.bin");
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));

    struct Case
    {
        const wchar_t* path;
        bool created;
        const char* onDisk; // the name below Data/ afterwards
    };
    for (const Case& c : std::vector<Case>{{L"data\\old.bin", true, "old.bin"},
                                           {L"Data\\ro.bin", true, "ro.bin"},
                                           {L"Data\\link.bin", true, "link.bin"},
                                           {L"Data\\new.bin", true, "new.bin"},
                                           {L"Data\\FOLDER.bin", false, "folder.bin"},
                                           {L"missing\\x.bin", false, nullptr},
                                           {L"..\\x.bin", false, nullptr}})
    {
        const std::string label = updatemodule::wideToUtf8(c.path);
        const int fd = folder.replaceWithNew(c.path);
        EXPECT_EQ(c.created, fd >= 0) << label;
        if (fd >= 0)
        {
            EXPECT_EQ(5, ::write(fd, "fresh", 5));
            ::close(fd);
            EXPECT_EQ("fresh", work.read("game/Data/" + std::string(c.onDisk))) << label;
        }
    }
    EXPECT_FALSE(work.exists("game/Data/Old.bin"));
    EXPECT_EQ("keep me", work.read("outside/target.bin"));
    EXPECT_TRUE(folder.isFolder(L"Data\\folder.bin"));
    EXPECT_FALSE(work.exists("game/missing"));
}

// A file of the module's own, written whole before it has a name, then named.
int publish(const GameFolder& folder, const wchar_t* path, const std::string& content)
{
    const platform::Descriptor file(folder.openPrivate());
    if (file.get() < 0 || ::write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        return EIO;
    return folder.publishPrivate(file.get(), path);
}

TEST(GameFolderTest, APrivateFileTakesItsNameOnlyWhereANewFileMayStand)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("game/Data/Old.bin", "old");
    work.write("game/Data/ro.bin", "read-only");
    ::chmod(work.file("game/Data/ro.bin").c_str(), 0444);
    work.write("outside/target.bin", "keep me");
    ASSERT_EQ(0, ::symlink(work.file("outside/target.bin").c_str(), work.file("game/Data/link.bin").c_str()));
    ASSERT_EQ(0, ::symlink(work.file("outside").c_str(), work.file("game/linked").c_str()));
    work.folder("game/Data/folder.bin");
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));

    struct Case
    {
        const wchar_t* path;
        int result;
        const char* onDisk; // the new file's name below game/ afterwards
    };
    for (const Case& c : std::vector<Case>{{L"data\\old.bin", 0, "Data/old.bin"},
                                           {L"Data\\ro.bin", 0, "Data/ro.bin"},
                                           {L"Data\\link.bin", 0, "Data/link.bin"},
                                           {L"New\\Sub\\new.bin", 0, "New/Sub/new.bin"},
                                           {L"Data\\FOLDER.bin", EISDIR, nullptr},
                                           {L"linked\\target.bin", ELOOP, nullptr},
                                           {L"..\\x.bin", EINVAL, nullptr}})
    {
        const std::string label = updatemodule::wideToUtf8(c.path);
        EXPECT_EQ(c.result, publish(folder, c.path, "fresh")) << label;
        if (!c.onDisk)
            continue;
        EXPECT_EQ("fresh", work.read("game/" + std::string(c.onDisk))) << label;
        struct stat info;
        ASSERT_EQ(0, ::lstat(work.file("game/" + std::string(c.onDisk)).c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode)) << label;
        EXPECT_EQ(0644u, info.st_mode & 07777) << label;
    }
    EXPECT_FALSE(work.exists("game/Data/Old.bin"));
    EXPECT_EQ("keep me", work.read("outside/target.bin"));
    EXPECT_TRUE(folder.isFolder(L"Data\\folder.bin"));
    // No temporary name is left beside the names, made or refused.
    EXPECT_EQ((std::vector<std::string>{"folder.bin", "link.bin", "old.bin", "ro.bin"}), namesIn(game + "/Data"));
}

// A name missing as written is looked for among its folder's names, read once: what the
// object itself makes there afterwards, in whatever case it is asked for later, is found, a
// name gone meanwhile is not given, and a name spelt as written is found whoever made it.
TEST(GameFolderTest, AFoldersNamesReadOnceKeepUpWithWhatTheObjectMakes)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("game/Data/Old.BIN", "old");
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));
    const auto write = [](int fd, const std::string& bytes) {
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
        ::close(fd);
    };

    struct Step
    {
        const char* what;
        std::function<void()> act;
        const wchar_t* asked;
        long size; // -1: not found, -2: a folder
    };
    const std::vector<Step> steps = {
        {"read once", nullptr, L"data\\old.bin", 3},
        {"not there", nullptr, L"Data\\none.bin", -1},
        {"made new", [&] { write(folder.createNew(L"Data\\Made.bin", false), "made"); }, L"DATA\\MADE.BIN", 4},
        {"published", [&] { EXPECT_EQ(0, publish(folder, L"data\\Pub.bin", "pub")); }, L"Data\\PUB.bin", 3},
        {"appended", [&] { write(folder.openAppend(L"Data\\App.bin", false), "ap"); }, L"data\\app.BIN", 2},
        {"renamed", [&] { EXPECT_EQ(0, folder.rename(L"Data\\pub.bin", L"Data\\Moved.bin")); }, L"data\\moved.bin", 3},
        {"folder made", [&] { EXPECT_EQ(0, folder.createParentFolders(L"Data\\Sub\\x.bin")); }, L"data\\SUB", -2},
        {"replaced", [&] { write(folder.replaceWithNew(L"Data\\Rep.bin"), "r"); }, L"data\\rep.bin", 1},
        {"made by another as asked", [&] { work.write("game/Data/late.bin", "late"); }, L"Data\\late.bin", 4},
        {"gone meanwhile, made again",
         [&] {
             ASSERT_EQ(0, ::unlink(work.file("game/Data/Old.BIN").c_str()));
             write(folder.createNew(L"data\\old.bin", false), "again");
         },
         L"DATA\\OLD.bin", 5},
    };
    for (const Step& step : steps)
    {
        if (step.act)
            step.act();
        struct stat info
        {};
        const bool found = folder.status(step.asked, info);
        EXPECT_EQ(step.size, !found ? -1L : S_ISDIR(info.st_mode) ? -2L : static_cast<long>(info.st_size)) << step.what;
    }
    EXPECT_EQ(0, folder.removeFile(L"data\\MOVED.BIN"));
    EXPECT_EQ((std::vector<std::string>{"App.bin", "Made.bin", "Rep.bin", "Sub", "late.bin", "old.bin"}),
              namesIn(game + "/Data"));
}

// The user exchanges the game folder for a link to a folder it may not write in, once the walk
// held it: every step still lands in the held folder, and a new walk refuses the link.
TEST(GameFolderTest, AFolderSwappedForALinkAfterTheWalkLeadsNowhereElse)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("game/Data/old.bin", "old");
    const std::string target = work.folder("target");
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));
    ASSERT_TRUE(folder.isOpen());
    ASSERT_EQ(0, ::rename(game.c_str(), work.file("held").c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), game.c_str()));

    const int made = folder.createNew(L"New\\made.bin", true);
    EXPECT_GE(made, 0);
    ::close(made);
    const int appended = folder.openAppend(L"Data\\log.txt", true);
    EXPECT_GE(appended, 0);
    ::close(appended);
    updatemodule::checksum_cache cache(folder, true);
    EXPECT_TRUE(cache.save(100));
    std::uint64_t capacity = 0;
    std::uint64_t available = 0;
    EXPECT_TRUE(folder.volumeSpace(capacity, available));
    EXPECT_EQ(0, folder.removeTree(L"Data", true));

    EXPECT_EQ(std::vector<std::string>(), namesIn(target));
    EXPECT_EQ((std::vector<std::string>{"New", "updater.cache.data"}), namesIn(work.file("held")));
    EXPECT_TRUE(work.exists("held/New/made.bin"));

    const GameFolder relinked(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));
    EXPECT_FALSE(relinked.isOpen());
    EXPECT_EQ(ELOOP, relinked.error());
    EXPECT_EQ(std::vector<std::string>(), namesIn(target));
}

// The game folder itself is removed only while its name in the folder the walk found it in
// still is the held folder; what the user put there instead stays, and so does its content.
TEST(GameFolderTest, RemovalTakesTheHeldFolderOnly)
{
    struct Case
    {
        const char* label;
        // Changes the game folder's entry after the walk; "" leaves it.
        const char* putInstead; // "folder", "link" or ""
        int result;
    };
    for (const Case& c : {Case{"the entry unchanged", "", 0}, Case{"another folder at the name", "folder", EBUSY},
                          Case{"a link at the name", "link", EBUSY}})
    {
        SCOPED_TRACE(c.label);
        testsupport::TempFolder work;
        const std::string game = work.folder("game");
        work.write("game/Data/a.bin", "a");
        // An empty folder, which a removal by the name would take.
        work.folder("other");
        work.write("outside/keep.bin", "keep");
        GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));
        ASSERT_TRUE(folder.isOpen());
        const std::string put = c.putInstead;
        if (!put.empty())
        {
            ASSERT_EQ(0, ::rename(game.c_str(), work.file("held").c_str()));
        }
        if (put == "folder")
        {
            ASSERT_EQ(0, ::rename(work.file("other").c_str(), game.c_str()));
        }
        if (put == "link")
        {
            ASSERT_EQ(0, ::symlink(work.file("outside").c_str(), game.c_str()));
        }

        EXPECT_EQ(c.result, folder.removeTree(L"", true));
        if (put.empty())
        {
            EXPECT_FALSE(work.exists("game"));
        }
        else
        {
            EXPECT_TRUE(std::filesystem::exists(game));
            EXPECT_EQ(std::vector<std::string>(), namesIn(work.file("held")));
        }
        EXPECT_EQ("keep", work.read("outside/keep.bin"));
    }
}

// A FIFO planted where a file is read or appended to: the step fails at once.
TEST(GameFolderTest, AFifoInTheFolderBlocksNoOpenAndNoDigest)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    ASSERT_EQ(0, ::mkfifo(work.file("game/fifo").c_str(), 0666));
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));

    EXPECT_EQ(-1, folder.openRead(L"fifo"));
    EXPECT_EQ(-1, folder.openAppend(L"FIFO", false));
    EXPECT_EQ("", updatemodule::file_md5(folder, L"fifo", nullptr, kRunning));
}

// The session user renames root's own folder (0700) and file into its game folder, and so
// where the distribution has them (a rename within one folder needs no right on what is
// moved): nothing of root's is opened, written into, given away or removed, while what the
// module makes there is the user's from its birth.
TEST(GameFolderTest, WhatIsNotTheUsersIsNeitherOpenedNorChangedNorRemoved)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: root's files in another user's folder";
    constexpr uid_t kNobody = 65534;
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("game/data/file01.dat", "root's");
    ::chmod(work.file("game/data").c_str(), 0700);
    work.write("game/root.dat", "root's too");
    work.write("game/mine.dat", "the user's");
    work.folder("game/bin");
    for (const char* name : {"game", "game/mine.dat", "game/bin"})
    {
        ASSERT_EQ(0, ::chown(work.file(name).c_str(), kNobody, kNobody));
    }
    const updatemoduletest::SessionUserSetting user("nobody");
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));
    ASSERT_TRUE(folder.isOpen());

    // Each step: 0 or a descriptor when it went ahead.
    const auto opened = [](int fd) {
        if (fd >= 0)
            ::close(fd);
        return fd >= 0 ? 0 : -1;
    };
    const std::vector<std::pair<const char*, std::function<int()>>> steps = {
        {"read root's file", [&] { return opened(folder.openRead(L"root.dat")); }},
        {"read in root's folder", [&] { return opened(folder.openRead(L"data\\file01.dat")); }},
        {"hash root's file", [&] { return updatemodule::file_md5(folder, L"ROOT.dat", nullptr, kRunning).empty(); }},
        {"append to root's file", [&] { return opened(folder.openAppend(L"root.dat", false)); }},
        {"make in root's folder", [&] { return opened(folder.createNew(L"data\\new.dat", true)); }},
        {"make below root's folder", [&] { return opened(folder.createNew(L"data\\sub\\new.dat", true)); }},
        {"replace root's file", [&] { return opened(folder.replaceWithNew(L"root.dat")); }},
        {"replace in root's folder", [&] { return opened(folder.replaceWithNew(L"Data\\file01.dat")); }},
        {"remove root's file", [&] { return folder.removeFile(L"root.dat"); }},
        {"remove in root's folder", [&] { return folder.removeFile(L"data\\file01.dat"); }},
        {"rename over root's file", [&] { return folder.rename(L"mine.dat", L"root.dat"); }},
        {"rename root's file", [&] { return folder.rename(L"root.dat", L"bin\\root.dat"); }},
        {"write root's file", [&] { return folder.mayWrite(L"root.dat"); }},
        {"replace root's file whole", [&] { return folder.replaceFile("root.dat", "new", {}); }},
        {"write in root's folder", [&] { return folder.mayWrite(L"data\\x.dat"); }},
        {"remove root's folder", [&] { return folder.removeTree(L"data", true); }},
        {"name a file over root's", [&] { return publish(folder, L"root.dat", "new"); }},
        {"name a file in root's folder", [&] { return publish(folder, L"data\\new.dat", "new"); }},
    };
    for (const auto& [label, step] : steps)
        EXPECT_NE(0, step()) << label;
    EXPECT_EQ(0, folder.mayWrite(L"bin\\x.dat"));

    const int made = folder.createNew(L"made\\new.dat", true);
    ASSERT_GE(made, 0);
    ::close(made);
    // A file of root's own takes the user's name only as the user's.
    ASSERT_EQ(0, publish(folder, L"mine.dat", "checked"));
    struct stat info;
    for (const char* name : {"game/made", "game/made/new.dat", "game/mine.dat"})
    {
        ASSERT_EQ(0, ::stat(work.file(name).c_str(), &info));
        EXPECT_EQ(kNobody, info.st_uid) << name;
    }
    EXPECT_EQ("checked", work.read("game/mine.dat"));
    ASSERT_EQ(0, folder.removeFile(L"mine.dat"));

    // A removal of the whole game takes the user's and leaves root's, and says so.
    EXPECT_EQ(EACCES, folder.removeTree(L"", true));
    EXPECT_EQ((std::vector<std::string>{"data", "root.dat"}), namesIn(game));
    EXPECT_EQ(std::vector<std::string>{"file01.dat"}, namesIn(work.file("game/data")));
    EXPECT_EQ("root's", work.read("game/data/file01.dat"));
    EXPECT_EQ("root's too", work.read("game/root.dat"));
    ASSERT_EQ(0, ::stat(work.file("game/data").c_str(), &info));
    EXPECT_EQ(0u, info.st_uid);
    EXPECT_EQ(0700u, info.st_mode & 07777);
}

// What a killed run left under the module's own names goes, wherever it lies below the game
// folder; names of the same look that are not leftovers (a live process's file, a record whose
// download is there, a folder, a name of another shape) stay, and so does all behind a link.
TEST(GameFolderTest, LeftoversOfTheModulesOwnNamesGoAndNothingElse)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    const std::string outside = work.folder("outside");
    // No process has a pid this large (the kernel's most is 4194304).
    const std::string gone = "999999999";
    const std::string live = std::to_string(::getpid());
    struct Case
    {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {".qiv.private." + gone + ".12345", true},
        {"Data/.qiv.publish." + gone + ".7", true},
        {"Data/Deep/.qiv.publish." + gone + ".1804289383", true},
        {"Data/level1.dat.zqiv.downloading", true},
        {"game.bin.pqiv.downloading", true},
        {"Data/Deep/x.tqiv.downloading", true},
        {"files.cqiv.zqiv.downloading", true},
        {".qiv.private." + live + ".3", false},
        {"kept.zqiv.downloading", false},
        {".qiv.private.x.1", false},
        {".qiv.publish." + gone, false},
        {".qiv.private." + gone + ".1.bak", false},
        {"save.downloading", false},
        {".zqiv.downloading", false},
        {"Data/level1.dat", false},
    };
    for (const Case& c : cases)
        work.write("game/" + c.name, "bytes");
    work.write("game/kept.zqiv", "a download under way");
    work.folder("game/.qiv.publish." + gone + ".9");
    work.write("outside/.qiv.private." + gone + ".4", "not the game's");
    ASSERT_EQ(0, ::symlink(outside.c_str(), work.file("game/Data/link").c_str()));
    ASSERT_EQ(0, ::symlink("nowhere", work.file("game/a.zqiv.downloading").c_str()));
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));
    ASSERT_TRUE(folder.isOpen());

    EXPECT_EQ(8u, folder.removeLeftovers());
    for (const Case& c : cases)
        EXPECT_NE(c.removed, work.exists("game/" + c.name)) << c.name;
    EXPECT_TRUE(work.exists("game/kept.zqiv"));
    EXPECT_TRUE(std::filesystem::is_directory(work.file("game/.qiv.publish." + gone + ".9")));
    EXPECT_TRUE(work.exists("outside/.qiv.private." + gone + ".4")) << "a link was followed";
    EXPECT_EQ(0u, folder.removeLeftovers()) << "what stays is no leftover";
}

// A run killed at any moment of giving its files their names leaves at most temporary names,
// which the next run removes: then only whole files stand, under their own names.
TEST(GameFolderTest, TheNextRunRemovesWhatARunKilledWhilePublishingLeft)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    const std::string whole = "a whole file";
    // Tells started once its first file has its name, then publishes until it is killed.
    const auto publishForEver = [&](int started) {
        GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));
        for (unsigned i = 0;; ++i)
        {
            const int fd = folder.openPrivate();
            if (fd < 0 || ::write(fd, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())
                || folder.publishPrivate(fd, L"Data\\f" + std::to_wstring(i % 8)) != 0)
                ::_exit(1);
            ::close(fd);
            if (i == 0 && (::write(started, "s", 1) != 1 || ::close(started) != 0))
                ::_exit(1);
        }
    };
    const auto temporaryNames = [&] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(game))
            count += entry.path().filename().string().rfind(".qiv.", 0) == 0 ? 1 : 0;
        return count;
    };
    int leftSome = 0;
    for (int round = 0; round < 2000 && leftSome < 2; ++round)
    {
        int started[2];
        ASSERT_EQ(0, ::pipe2(started, O_CLOEXEC));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            publishForEver(started[1]);
        ::close(started[1]);
        char said = 0;
        const bool publishing = ::read(started[0], &said, 1) == 1;
        ::close(started[0]);
        // At a point of its loop that moves with the round.
        std::this_thread::sleep_for(std::chrono::microseconds(37 * (round % 53)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(publishing && WIFSIGNALED(status)) << "the run failed by itself in round " << round;
        if (temporaryNames() == 0)
            continue;
        ++leftSome;
        GameFolder next(updatemodule::holdGameFolder(updatemodule::utf8ToWide(game)));
        EXPECT_GT(next.removeLeftovers(), 0u);
        EXPECT_EQ(0u, temporaryNames()) << "round " << round;
    }
    EXPECT_GT(leftSome, 0) << "no kill landed between a link and its rename";
    for (const std::string& name : namesIn(game + "/Data"))
        EXPECT_EQ(whole, work.read("game/Data/" + name)) << name;
}

} // namespace
