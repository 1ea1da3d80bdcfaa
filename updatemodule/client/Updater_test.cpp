/*
 * Runs the client against a fake module library that follows small script files and notes its
 * calls in a journal. The path of a script serves as the game folder's root URL, and a local
 * folder with a version.txt serves as the launcher's site. The fixture empties the journal and
 * points TMPDIR into a folder of its own; the tests then compare results, journal lines and logged
 * text. Later tests vary the library itself: missing, lacking an export, named by a relative path,
 * or with another owner or mode.
 */
#include "updatemodule/client/Updater.h"
#include "updatemodule/client/testing/FakeJournal.h"

#include "platform/testing/TestEnvironment.h"
#include "tests/support/TempFolder.h"
#include "updatemodule/ErrorCode.h"
#include "updatemodule/client/ClientText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using updateclient::ModuleBinding;
using updateclient::utf8ToWide;

const std::string kFake = ZELVO_FAKE_QIV;
// The same kind of library without updater_start, for a binding that loads but stays incomplete.
const std::string kFakeWithoutStart = ZELVO_FAKE_QIV_NOSTART;

// What the client reports to its log during a test.
class LogLines
{
public:
    LogLines()
    {
        // The sink holds this object's address, so the object must stay in place until the
        // destructor takes the sink away.
        ModuleBinding::setLogSink([this](const std::string& line) {
            // The client may log from any thread, its version list fetch included.
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Without this, a line logged later would be written into a destroyed object.
    ~LogLines() { ModuleBinding::setLogSink(nullptr); }
    std::string all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const std::string& line : lines_)
            text += line + "\n";
        return text;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// An empty text means that the argument is absent; paramsOf turns it into a null pointer.
struct Values
{
    std::wstring root;
    std::wstring dest;
    std::wstring driverDir;
    std::wstring launcherUrl;
    std::wstring logFile;
    bool useTempFolder = false;
    // Differs from the 0 that the client passes for the launcher updater, so the two can be told
    // apart in the journal.
    std::int32_t type = 1;
};

// The pointer borrows from the text; that is enough here because updater_params copies it in its
// constructor.
const wchar_t* optional(const std::wstring& text)
{
    return text.empty() ? nullptr : text.c_str();
}

updater_params paramsOf(const Values& v)
{
    return updater_params(optional(v.root), optional(v.dest), v.type, v.useTempFolder, nullptr, optional(v.logFile),
                          nullptr, optional(v.driverDir), nullptr, 0, nullptr, nullptr, optional(v.launcherUrl));
}

class UpdaterTest : public ::testing::Test
{
protected:
    // A complete binding is kept for the whole process, so the tests share one loaded fake;
    // without this, calls of an earlier test would be counted here.
    UpdaterTest() { fakeqiv::clearJournal(kFake); }

    // Writes a script for the fake and returns its path in the form a root URL takes.
    std::wstring script(const std::string& name, const std::string& text)
    {
        return utf8ToWide(folder.write(name, text));
    }

    // A folder the launcher URL points into, holding the version list.
    std::string publishList(const std::string& list)
    {
        const std::string site = folder.folder("site");
        folder.write("site/version.txt", list);
        return site;
    }

    std::vector<std::string> calls() { return fakeqiv::calls(kFake); }

    // The root URL passed to create for this destination. "create site/5.1/|D:\Games\G\brisk|0|"
    // gives "site/5.1/": the text between the 7 characters of "create " and the first bar.
    std::string createdRoot(const std::string& destination)
    {
        for (const std::string& line : calls())
        {
            const std::size_t bar = line.find('|');
            // The closing bar is compared too, so D:\Games\G does not match a line for
            // D:\Games\G\brisk.
            if (line.rfind("create ", 0) == 0 && line.compare(bar + 1, destination.size() + 1, destination + "|") == 0)
                return line.substr(7, bar - 7);
        }
        // Kept apart from an empty result, which means that an updater was created with an empty
        // URL.
        return "(none)";
    }

    // Must stand before temp, whose initial value is a folder made inside it.
    testsupport::TempFolder folder;
    platform::test::ScopedVariable temp{"TMPDIR", folder.folder("tmp").c_str()};
};

TEST_F(UpdaterTest, CreatesTheGameFolderUpdaterWithTheRunsValuesAndDeletesTheOldLog)
{
    const std::string log = folder.write("updater.log", "old");
    Values values;
    values.root = script("game.txt", "status running=0\n");
    values.dest = L"D:\\Games\\G";
    values.logFile = utf8ToWide(log);
    values.useTempFolder = true;
    {
        // The inner scope destroys the client before the journal is compared, so that the destroy
        // call is in it.
        updater client(paramsOf(values), kFake);
        EXPECT_EQ(0, client.bindResult());
        EXPECT_TRUE(client.hasUpdater());
        EXPECT_FALSE(client.hasLauncherUpdater());
        // The old log is gone as soon as the client is constructed, before anything is started.
        EXPECT_FALSE(folder.exists(log));
    }
    // The line holds root, folder, type and log. The folder is the temporary one, and a single
    // destroy follows because there was one handle.
    EXPECT_EQ(
        (std::vector<std::string>{
            "create " + updateclient::wideToUtf8(values.root) + "|D:\\Games\\G\\tmpUpdate\\|1|" + log, "destroy"}),
        calls());
}

struct LauncherCase
{
    const char* name;
    const char* list;     // null: no list is published
    std::string keyPart;  // appended to the site folder
    const char* expected; // appended to the site folder; null: an empty URL
};

TEST_F(UpdaterTest, TheLauncherUpdaterGetsTheFolderTheVersionListNamesForTheKey)
{
    // A null expected URL covers lists that were fetched but refused, lists without the key, and a
    // list that is not there at all.
    const LauncherCase cases[] = {
        {"listed", "abc_live 5.1\n", "/abc_live", "/5.1/"},
        {"trailing slash", "abc_live 5.1\n", "/abc_live/", "/5.1/"},
        {"trailing backslashes", "abc_live 5.1\n", "/abc_live\\\\", "/5.1/"},
        {"other letter case", "ABC_Live 5.1\n", "/abc_live", "/5.1/"},
        {"key not listed", "other_live 5.1\n", "/abc_live", nullptr},
        {"version climbs out", "abc_live ../../elsewhere\n", "/abc_live", nullptr},
        {"version with a query", "abc_live 5.1?x=1\n", "/abc_live", nullptr},
        {"malformed third line", "a 1\nb 2\nabc_live 5.1 x\n", "/abc_live", nullptr},
        {"no list", nullptr, "/abc_live", nullptr},
    };
    for (const LauncherCase& c : cases)
    {
        // createdRoot takes the first line that fits, and each case uses the same destination, so
        // earlier cases must be cleared away.
        fakeqiv::clearJournal(kFake);
        // A site of its own for each case, so the "no list" case finds none left by another.
        std::string site = folder.folder(std::string("case-") + c.name);
        if (c.list)
            folder.write(std::string("case-") + c.name + "/version.txt", c.list);
        Values values;
        values.driverDir = L"D:\\Games\\G\\brisk";
        values.launcherUrl = utf8ToWide(site + c.keyPart);
        updater client(paramsOf(values), kFake);
        EXPECT_FALSE(client.hasUpdater()) << c.name;
        // The launcher updater is expected in every case: a failed resolution gives it an empty
        // root, not "(none)".
        EXPECT_EQ(c.expected ? site + c.expected : std::string(), createdRoot("D:\\Games\\G\\brisk")) << c.name;
    }
}

// The version list's fetch held (its file a pipe no one writes): the stop gives it up, the
// client is made without a launcher folder, and the fetch ends once let go.
TEST_F(UpdaterTest, AHeldVersionListIsGivenUpAtTheStop)
{
    const std::string site = folder.folder("held");
    // Opening a pipe to read blocks until someone opens it to write, so the download cannot return
    // by itself.
    ASSERT_EQ(0, ::mkfifo((site + "/version.txt").c_str(), 0600));
    Values values;
    values.driverDir = L"D:\\Games\\G\\brisk";
    values.launcherUrl = utf8ToWide(site + "/abc_live");
    // Serves as the stop. It holds once the journal shows a download, so the wait is given up only
    // after the fetch has really begun.
    const auto fetching = [this] {
        const auto made = calls();
        return std::any_of(made.begin(), made.end(),
                           [](const std::string& call) { return call.rfind("download", 0) == 0; });
    };
    {
        // The constructor must return here although the fetch is still blocked on its thread.
        updater client(paramsOf(values), kFake, fetching);
        EXPECT_TRUE(fetching());
        EXPECT_EQ(std::string(), createdRoot("D:\\Games\\G\\brisk"));
    }
    // Let the given-up fetch go: it reads an empty list and ends.
    // (It may not have opened its end yet.)
    int writer = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A non-blocking open for writing fails while the pipe has no reader, so it is tried every 10
    // ms for up to 10 s.
    while ((writer = ::open((site + "/version.txt").c_str(), O_WRONLY | O_NONBLOCK)) < 0
           && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Closing the descriptor afterwards gives the reader its end of file, which lets the detached
    // thread finish.
    EXPECT_GE(writer, 0);
    ::close(writer);
}

TEST_F(UpdaterTest, ALauncherUrlWithoutASeparatorFetchesNothing)
{
    Values values;
    values.driverDir = L"D:\\Games\\G\\brisk";
    values.launcherUrl = L"abc_live";
    updater client(paramsOf(values), kFake);
    // The exact comparison also proves that there was no download: the one line is the launcher's
    // create, with an empty root, type 0 and no log.
    EXPECT_EQ((std::vector<std::string>{"create |D:\\Games\\G\\brisk|0|"}), calls());
}

TEST_F(UpdaterTest, TheVersionListGoesToAPrivateFolderOfTheCallAndIsRemovedAfterwards)
{
    const std::string site = publishList("abc_live 5.1\n");
    Values values;
    // A real folder this time, so that a list left behind in it would be found by the last check.
    values.driverDir = utf8ToWide(folder.folder("brisk"));
    values.launcherUrl = utf8ToWide(site + "/abc_live");
    // The client stays alive through the checks below: the private folder must go when the fetch
    // ends, not when the client does.
    updater client(paramsOf(values), kFake);

    const std::vector<std::string> lines = calls();
    ASSERT_FALSE(lines.empty());
    const std::string prefix = "download " + site + "/version.txt?hash=";
    // rfind with position 0 tests only whether the line starts with the prefix; what follows
    // "hash=" changes with the time.
    ASSERT_EQ(0u, lines[0].rfind(prefix, 0)) << lines[0];
    // The 4 is the length of " -> ", after which the journal names the file downloaded to.
    const std::string target = lines[0].substr(lines[0].find(" -> ") + 4);
    EXPECT_EQ(0u, target.rfind(folder.file("tmp") + "/qivlist.", 0)) << target;
    EXPECT_FALSE(folder.exists(target.substr(0, target.rfind('/')))) << "the private folder is removed";
    EXPECT_FALSE(folder.exists("brisk/brisk_launcher_version.txt"));
}

TEST_F(UpdaterTest, StatusValuesReachTheCallerAndSizesBeyondTheSignedRangeSaturate)
{
    Values values;
    // The total is 2^64 - 1 and got is 2^63, the first value beyond the signed range. Both must
    // come back as 2^63 - 1; the small sizes must pass unchanged.
    values.root = script("game.txt", "status running=1 checked=1 name=data/a.pak item=0.5 speed=2048 size=100 "
                                     "done=40 progress=42.5 total=18446744073709551615 processed=300 todo=800 "
                                     "got=9223372036854775808\n");
    values.dest = L"D:\\Games\\G";
    updater client(paramsOf(values), kFake);
    ASSERT_EQ(0, client.startUpdate());
    bool running = false;
    bool checked = false;
    std::wstring name;
    float item = 0, speed = 0, progress = 0;
    std::int64_t size = 0, done = 0, total = 0, processed = 0, toDownload = 0, downloaded = 0;
    EXPECT_EQ(0, client.queryStatus(&running, &checked, &name, &item, &speed, &size, &done, &progress, &total,
                                    &processed, &toDownload, &downloaded));
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(running);
    EXPECT_TRUE(checked);
    EXPECT_EQ(L"data/a.pak", name);
    EXPECT_FLOAT_EQ(0.5f, item);
    EXPECT_FLOAT_EQ(2048.0f, speed);
    EXPECT_FLOAT_EQ(42.5f, progress);
    // The order shows that each of the six sizes reaches its own argument, as the four small or
    // saturated kinds would not match if swapped across.
    EXPECT_EQ((std::vector<std::int64_t>{100, 40, largest, 300, 800, largest}),
              (std::vector<std::int64_t>{size, done, total, processed, toDownload, downloaded}));
    EXPECT_EQ(0, client.queryStatus(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr))
        << "every out value may be left out";
}

TEST_F(UpdaterTest, RunsUntilBothUpdatersHaveStopped)
{
    const std::string site = publishList("abc_live 5.1\n");
    folder.folder("site/5.1");
    Values values;
    // The game folder's updater reports that it has stopped from the first poll on, so a true
    // running flag can come only from the launcher's.
    values.root = script("game.txt", "status running=0 checked=1 progress=100\n");
    values.dest = L"D:\\Games\\G";
    values.driverDir = L"D:\\Games\\G\\brisk";
    values.launcherUrl = utf8ToWide(site + "/abc_live");
    updater client(paramsOf(values), kFake);
    ASSERT_TRUE(client.hasLauncherUpdater());
    ASSERT_EQ(0, client.startUpdate());
    bool running = false;
    // The launcher's stand-in runs for one poll, then ends with 0.
    EXPECT_EQ(0, client.queryStatus(&running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
    EXPECT_TRUE(running) << "the launcher updater still runs";
    // The second poll finds both stopped, and the flag turns false.
    EXPECT_EQ(0, client.queryStatus(&running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
    EXPECT_FALSE(running);
}

struct ErrorOrderCase
{
    const char* name;
    const char* gameStatus;      // null: no game updater
    const char* launcherKeyPart; // null: no launcher updater; else appended to the site
    int expected;
};

// Each row sets what the game folder's updater reports, while the launcher's fails with 2
// throughout; the expected code tells which of the two was passed on.
TEST_F(UpdaterTest, TheGameFoldersErrorComesBeforeTheLaunchersAndTheLaunchersCountsOnlyOnceTheGameStopped)
{
    const std::string site = publishList("abc_live 5.1\n");
    const ErrorOrderCase cases[] = {
        // "/nothing" resolves to an empty URL: that updater fails with 2.
        {"game error first", "status running=0 code=3\n", "/nothing", 3},
        {"launcher error once the game stopped", "status running=0 code=0\n", "/nothing", 2},
        {"launcher not asked while the game runs", "status running=1 code=0\n", "/nothing", 0},
        {"launcher alone", nullptr, "/nothing", 2},
    };
    for (const ErrorOrderCase& c : cases)
    {
        Values values;
        // Without a status, root and destination stay empty, and the client creates no game folder
        // updater.
        if (c.gameStatus)
        {
            values.root = script(std::string("game-") + c.name, c.gameStatus);
            values.dest = L"D:\\Games\\G";
        }
        values.driverDir = L"D:\\Games\\G\\brisk";
        values.launcherUrl = utf8ToWide(site + c.launcherKeyPart);
        updater client(paramsOf(values), kFake);
        // The start result is left unchecked, since only the codes from the status query matter
        // here.
        client.startUpdate();
        EXPECT_EQ(c.expected, client.queryStatus(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr))
            << c.name;
    }
}

TEST_F(UpdaterTest, StartAnswersForTheGameFolderElseForTheLauncherElse1002)
{
    const std::string site = publishList("abc_live 5.1\n");
    Values gameRefused;
    gameRefused.root = script("refused.txt", "start 10\n");
    gameRefused.dest = L"D:\\Games\\G";
    gameRefused.driverDir = L"D:\\Games\\G\\brisk";
    gameRefused.launcherUrl = utf8ToWide(site + "/abc_live");
    Values launcherOnly;
    launcherOnly.driverDir = L"D:\\Games\\G\\brisk";
    launcherOnly.launcherUrl = utf8ToWide(site + "/abc_live");
    // The refused game folder gives 10 although a launcher updater is there too. Empty values
    // create no handle, so 1002 comes back even though the library is bound.
    const std::pair<Values, int> cases[] = {{gameRefused, 10}, {launcherOnly, 0}, {Values(), 1002}};
    for (const auto& [values, expected] : cases)
    {
        updater client(paramsOf(values), kFake);
        EXPECT_EQ(expected, client.startUpdate());
    }
}

TEST_F(UpdaterTest, FinishEndsTheLauncherFirstAndAnswersForTheGameFolder)
{
    const std::string site = publishList("abc_live 5.1\n");
    Values values;
    // Makes the game folder's finish answer 1, so the test can tell that this code is the one
    // returned.
    values.root = script("game.txt", "finish 1\n");
    values.dest = L"D:\\Games\\G";
    values.driverDir = L"D:\\Games\\G\\brisk";
    values.launcherUrl = utf8ToWide(site + "/abc_live");
    {
        updater client(paramsOf(values), kFake);
        ASSERT_EQ(0, client.startUpdate());
        EXPECT_EQ(1, client.finishUpdate());
    }
    std::vector<std::string> lines = calls();
    // Creation and download lines are dropped, which leaves the order of the remaining calls: both
    // starts, both finishes, then both destroys.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& line) {
                                   return line.rfind("create ", 0) == 0 || line.rfind("download ", 0) == 0;
                               }),
                lines.end());
    EXPECT_EQ((std::vector<std::string>{"start", "start", "finish", "finish", "destroy", "destroy"}), lines);

    Values launcherOnly = values;
    // Clearing the root alone is enough, as the client needs both root and destination for a game
    // folder updater.
    launcherOnly.root.clear();
    updater client(paramsOf(launcherOnly), kFake);
    EXPECT_EQ(updatemodule::error::nullHandle, client.finishUpdate()) << "the module's answer for no updater";
}

TEST_F(UpdaterTest, TheErrorTextsOfTheRunAreCollectedAndTheMessagesMadeOneLine)
{
    Values values;
    // The line break between the two messages must end up as one ";", and so must the one at the
    // end.
    values.root =
        script("game.txt", "errors 3/0; 12/2; \nmessages Cannot read the list.\\r\\nServer said 404.\\r\\n\n");
    values.dest = L"D:\\Games\\G";
    updater client(paramsOf(values), kFake);
    // The codes come back exactly as the module wrote them, with the last separator kept.
    EXPECT_EQ("3/0; 12/2; ", client.errorCodes());
    EXPECT_EQ(L"Cannot read the list.;Server said 404.;", client.errorMessages());
}

// ---- binding ----

TEST_F(UpdaterTest, AMissingLibraryIsLoggedEveryOperationAnswers1002AndTheNextRunBindsAgain)
{
    // Declared before the client, so the sink is still in place for whatever the client logs.
    LogLines log;
    // The folder is made but the library is not, so the path is valid and only the file is
    // missing.
    const std::string module = folder.folder("bin") + "/libqivUpdater.so";
    Values values;
    values.root = script("game.txt", "status running=0\n");
    values.dest = L"D:\\Games\\G";
    {
        updater client(paramsOf(values), module);
        EXPECT_EQ(1013, client.bindResult());
        EXPECT_EQ(1002, client.startUpdate());
        EXPECT_EQ(1002, client.pauseUpdate());
        EXPECT_EQ(1002, client.resumeUpdate());
        EXPECT_EQ(1002, client.queryStatus(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr));
        // 1002 and not the module's null-handle code: there is no module to ask.
        EXPECT_EQ(1002, client.finishUpdate());
        EXPECT_EQ("", client.errorCodes());
        EXPECT_NE(std::string::npos, log.all().find("libqivUpdater.so")) << log.all();
    }
    // The library is put in place: the next run takes it.
    folder.write("bin/libqivUpdater.so", folder.read(kFake));
    // The same path as before. It binds now because the incomplete binding was not kept.
    updater client(paramsOf(values), module);
    EXPECT_EQ(0, client.bindResult());
    EXPECT_EQ(0, client.startUpdate());
}

TEST_F(UpdaterTest, ALibraryWithoutAnExportAnswers1002ForThatOperationAlone)
{
    LogLines log;
    Values values;
    values.root = script("game.txt", "status running=1 progress=5\n");
    values.dest = L"D:\\Games\\G";
    updater client(paramsOf(values), kFakeWithoutStart);
    // The binding counts as incomplete for one absent export, yet the exports that were found stay
    // usable.
    EXPECT_EQ(1013, client.bindResult());
    EXPECT_NE(std::string::npos, log.all().find("updater_start")) << log.all();
    EXPECT_EQ(1002, client.startUpdate());
    float progress = 0;
    // The game folder's updater was created and answers its status, although it could not be
    // started.
    EXPECT_EQ(0, client.queryStatus(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &progress, nullptr,
                                    nullptr, nullptr, nullptr));
    EXPECT_FLOAT_EQ(5.0f, progress);
}

TEST_F(UpdaterTest, ALibraryNamedWithoutAnAbsolutePathIsNeverLoaded)
{
    LogLines log;
    Values values;
    values.root = script("game.txt", "status running=0\n");
    values.dest = L"D:\\Games\\G";
    // dlopen would look for a name without a slash along the library search path, so it must be
    // refused before that.
    updater client(paramsOf(values), "libqivUpdater.so");
    EXPECT_EQ(1013, client.bindResult());
    EXPECT_EQ(1002, client.startUpdate());
    EXPECT_NE(std::string::npos, log.all().find("not absolute")) << log.all();
}

TEST(UpdaterModuleFileTest, TheDefaultLibraryLiesBesideTheRunningProgram)
{
    // readlink adds no terminator; the zeroed buffer with one byte held back supplies it.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string program = self;
    EXPECT_EQ(program.substr(0, program.rfind('/')) + "/libqivUpdater.so", updater::defaultModuleFile());
}

// ---- the library as root ----

struct TrustCase
{
    const char* name;
    // Takes a library that would be accepted and changes one thing about the file or its folder.
    std::function<void(const std::string& folder, const std::string& file)> spoil;
    bool trusted;
};

TEST(ModuleTrustTest, AsRootOnlyAFileAndFolderOfRootsAloneAreLoaded)
{
    // Giving files to another user needs root, and the accepted case needs files that root owns.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root checks the owner of the library";
    testsupport::TempFolder folder;
    // The cases work on copies, so the modes and owner of the shared fake are left alone.
    const std::string bytes = folder.read(kFake);
    const TrustCase cases[] = {
        {"root's alone", [](const std::string&, const std::string&) {}, true},
        {"file writable by the group", [](const std::string&, const std::string& file) { ::chmod(file.c_str(), 0775); },
         false},
        {"file writable by others", [](const std::string&, const std::string& file) { ::chmod(file.c_str(), 0757); },
         false},
        {"file of another user",
         [](const std::string&, const std::string& file) { EXPECT_EQ(0, ::chown(file.c_str(), 65534, 65534)); }, false},
        {"folder writable by others", [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0777); },
         false},
        {"folder of another user",
         [](const std::string& dir, const std::string&) { EXPECT_EQ(0, ::chown(dir.c_str(), 65534, 65534)); }, false},
        {"a link in its place",
         [](const std::string&, const std::string& file) {
             ::rename(file.c_str(), (file + ".real").c_str());
             // The file behind the link keeps its owner and mode, so the link itself is the only
             // ground for refusal.
             EXPECT_EQ(0, ::symlink((file + ".real").c_str(), file.c_str()));
         },
         false},
    };
    for (const TrustCase& c : cases)
    {
        // Some cases change the folder too, so each has one of its own.
        const std::string dir = folder.folder(std::string("bin-") + c.name);
        const std::string file = folder.write(std::string("bin-") + c.name + "/libqivUpdater.so", bytes);
        ::chmod(file.c_str(), 0755);
        // Runs after the mode is set to 0755; the other way round, the chmod would undo the cases
        // that change the file's mode.
        c.spoil(dir, file);
        std::string why;
        // The reason is printed with the case, which shows on a failure which check decided.
        EXPECT_EQ(c.trusted, ModuleBinding::isTrustedByRoot(file, why)) << c.name << ": " << why;
    }

    // A library refused is not loaded at all.
    LogLines log;
    const std::string dir = folder.folder("open-bin");
    const std::string file = folder.write("open-bin/libqivUpdater.so", bytes);
    ::chmod(dir.c_str(), 0777);
    // Everything is absent, so no updater would be created in any case and the outcome rests on
    // the binding alone.
    updater_params params(nullptr, nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                          nullptr);
    updater client(params, file);
    EXPECT_EQ(1013, client.bindResult());
    EXPECT_EQ(nullptr, fakeqiv::loaded(file));
    // Here the file's mode is left as written and the folder is opened to everyone; the refusal
    // must also reach the log.
    EXPECT_NE(std::string::npos, log.all().find("not root's alone")) << log.all();
}

} // namespace
