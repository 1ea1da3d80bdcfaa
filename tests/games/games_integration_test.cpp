// Games with real peers: the remote configuration reader against nginx on loopback, and a
// dependency component installed by a scripted installer program started through the
// launcher (which lies beside this program) in the session of ZELVO_SESSION_USER.
#include "common/Singleton.h"
#include "downloader/GDownloader.h"
#include "platform/Paths.h"
#include "platform/Session.h"
#include "platform/testing/TestRoot.h"
#include "service/games/ComponentInstaller.h"
#include "service/games/GameInfoReaders.h"
#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempFolder.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

namespace {

// Wraps the given game elements in the fixed head of a configuration document, with an empty
// version minimum and empty addresses. The cache test compares a file with this result byte for
// byte, so equal arguments must keep giving equal text.
std::string configuration(const std::string& games)
{
    return "<?xml version=\"1.0\"?><config><versions service_version_min=\"\"/><installer url=\"\"/>"
           "<icons url=\"\"/>"
           + games + "</config>";
}

class RemoteReaderTest : public ::testing::Test
{
protected:
    // clearEntryCache is static, so what it clears is shared by the tests of this process;
    // clearing it first keeps one test's entry from answering for the next. The downloader
    // singleton lives from here to TearDown, so reads belong between the two.
    void SetUp() override
    {
        data::RemoteGameInfoReader::clearEntryCache();
        Singleton<GDownloader>::create();
        // The oldest stamp of this fixture. Tests that publish again use 1700000000 and then
        // 1800000000, so each new document is also a newer one.
        publish(configuration("<game id=\"1\" name=\"one\"/>"), 1600000000);
    }
    void TearDown() override { Singleton<GDownloader>::destroy(); }

    // The document on the server, with a Last-Modified of its own.
    void publish(const std::string& text, long modified)
    {
        // The write comes before utime, because writing sets the file's modification time to now.
        // nginx takes Last-Modified from that time.
        const std::string path = served.write("games.xml", text);
        const utimbuf times{modified, modified};
        ::utime(path.c_str(), &times);
    }

    std::vector<int> ids(data::GameInfoReader& reader)
    {
        // next() has to be called before the first current(). The loop uses the reader up, which
        // is why each check takes a fresh one from read().
        std::vector<int> found;
        while (reader.next())
            found.push_back(reader.current().id);
        return found;
    }

    std::unique_ptr<data::RemoteGameInfoReader> read()
    {
        // Constructing the reader already fetches and parses: the failure tests get their
        // exception from read() alone, without calling next(). "live" is also the name by which
        // cacheFile() finds the cache.
        return std::make_unique<data::RemoteGameInfoReader>(url, "live");
    }

    std::string cacheFile() const { return platform::hostPath(data::RemoteGameInfoReader::cacheFilePath("live")); }

    // Members are built in this order and destroyed in reverse. nginx takes the paths of served
    // and work, so both folders must be declared before it and outlive it.
    platform::test::TestRoot root;
    testsupport::TempFolder work;
    testsupport::TempFolder served;
    // Held by pointer so that a test can stop the server midway with reset().
    std::unique_ptr<testsupport::NginxServer> nginx =
        std::make_unique<testsupport::NginxServer>(testsupport::NginxOptions{served.path(), {}, "", ""}, work.path());
    // A string of its own, so it can still be used after the server is gone.
    const std::string url = nginx->httpUrl("/games.xml");
};

TEST_F(RemoteReaderTest, FetchesOnceThenServesTheCacheFileWhileTheServerIsUnchanged)
{
    EXPECT_EQ((std::vector<int>{1}), ids(*read()));
    std::ifstream cached(cacheFile());
    std::string cachedText((std::istreambuf_iterator<char>(cached)), std::istreambuf_iterator<char>());
    // The cache holds the document exactly as served, not a rewritten form.
    EXPECT_EQ(configuration("<game id=\"1\" name=\"one\"/>"), cachedText);
    struct stat status
    {};
    // This call only proves that the cache file exists; the next one overwrites status with that
    // of the folder.
    ASSERT_EQ(0, ::stat(platform::hostPath(data::RemoteGameInfoReader::cacheFilePath("live")).c_str(), &status));
    ASSERT_EQ(0, ::stat(cacheFile().substr(0, cacheFile().rfind('/')).c_str(), &status));
    // The mask picks the bits of group and others: 0700 & 0077 is 0, while 0755 & 0077 would be
    // 0055 and fail.
    EXPECT_EQ(0u, status.st_mode & 0077) << "the cache lies in a private folder";

    // The count after the first read is the baseline, so the loop below looks only at entries the
    // second read added. The log is waited for because it can lag behind the answer.
    const std::size_t first = nginx->waitForEntries("/games.xml", 1).size();
    EXPECT_EQ((std::vector<int>{1}), ids(*read()));
    const auto entries = nginx->waitForEntries("/games.xml", first + 1);
    for (std::size_t index = first; index < entries.size(); ++index)
        EXPECT_EQ(0, entries[index].bytesSent) << "the second fetch moved no document";

    // A newer stamp with other content: the conditional fetch must now bring the document and
    // replace what the cache served.
    publish(configuration("<game id=\"1\"/><game id=\"2\"/>"), 1700000000);
    EXPECT_EQ((std::vector<int>{1, 2}), ids(*read()));
}

TEST_F(RemoteReaderTest, ACorruptCacheFileIsDroppedAndTheNextFetchIsUnconditional)
{
    // Read only for its side effect, the cache file that the next line damages.
    ids(*read());
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // following read sees these few bytes. Neither element is closed, so they cannot parse.
    std::ofstream(cacheFile()) << "<config><versions>";
    const auto before = nginx->waitForEntries("/games.xml", 2).size();
    // The server's document has not changed. A conditional request would be answered without a
    // body, and the damaged file could not supply id 1.
    EXPECT_EQ((std::vector<int>{1}), ids(*read()));
    const auto entries = nginx->waitForEntries("/games.xml", before + 1);
    EXPECT_GT(entries.back().bytesSent, 0) << "the document came whole again";
}

TEST_F(RemoteReaderTest, WithoutTheServerTheCacheServesOnlyAfterARestart)
{
    ids(*read());
    nginx.reset();
    // The entry from the first read is still in memory, so the failed connection reaches the
    // caller instead of being covered by the cache file.
    EXPECT_THROW(read(), Poco::Net::NetException) << "a known address without a server";
    // Stands for the restart: the entry in memory goes, the cache file stays.
    data::RemoteGameInfoReader::clearEntryCache();
    EXPECT_EQ((std::vector<int>{1}), ids(*read())) << "a restarted service uses its cache file";
}

TEST_F(RemoteReaderTest, ADocumentThatDoesNotParseOnALaterFetchIsRefusedThenTheOldCacheServes)
{
    ids(*read());
    // The config element is never closed. The newer stamp makes the server send this text instead
    // of answering that nothing changed.
    publish("<config><versions/>", 1700000000);
    try
    {
        read();
        // FAIL returns from the test and throws nothing, so the handler below does not swallow it.
        FAIL() << "no exception";
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_EQ("Failed to parse configuration file!", e.message());
    }
    // The bad document is still on the server during both rounds. The second round shows that the
    // first left nothing behind that changes the outcome.
    for (int refresh = 0; refresh < 2; ++refresh)
        EXPECT_EQ((std::vector<int>{1}), ids(*read())) << "refresh " << refresh << " while the server is unchanged";
    publish(configuration("<game id=\"5\"/>"), 1800000000);
    EXPECT_EQ((std::vector<int>{5}), ids(*read())) << "the stamp did not move past the bad document";
}

TEST_F(RemoteReaderTest, AFailedCacheWriteLeavesTheStampSoTheNextFetchDownloadsAgain)
{
    ids(*read());
    publish(configuration("<game id=\"7\"/>"), 1700000000);
    // Kept in a variable because the path is used again to clear the way after the failure.
    const std::string cache = cacheFile();
    ::unlink(cache.c_str());
    // A non-empty folder where the file should go: the write fails (also for root).
    ::mkdir(cache.c_str(), 0700);
    // With a file inside, the folder can be neither replaced by a file nor removed by a plain
    // rmdir.
    std::ofstream(cache + "/blocker") << "x";
    EXPECT_THROW(read(), Poco::Exception);
    ::unlink((cache + "/blocker").c_str());
    ::rmdir(cache.c_str());
    // The document on the server is the same as during the failed read. Had that read kept the new
    // stamp, the answer would now have no body and id 7 could not appear.
    EXPECT_EQ((std::vector<int>{7}), ids(*read()));
    EXPECT_EQ((std::vector<int>{7}), ids(*read()));
}

std::string environmentText(const char* name)
{
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const char* value = std::getenv(name);
    return value ? value : "";
}

class ComponentInstallTest : public ::testing::Test
{
protected:
    // The machine root clears the session user; the run script names it.
    void SetUp() override { ::setenv("ZELVO_SESSION_USER", sessionUser.c_str(), 1); }

    // Declared before root, so the variable is read before the machine root clears it. SetUp runs
    // once the members are built and puts the value back.
    const std::string sessionUser = environmentText("ZELVO_SESSION_USER");
    platform::test::TestRoot root;
    testsupport::TempFolder game;
};

// Turns the observer's callbacks into a text the test can wait for. The overload taking a
// ComponentPtr reports success, the one taking a plain pointer reports failure.
class Outcome : public service::InstallerObserver
{
public:
    void onComponentStateChanged(const service::ComponentPtr& component) override
    {
        done.set_value("installed " + component->id());
    }
    void onComponentStateChanged(service::Component* component) override
    {
        done.set_value("failed " + component->id());
    }
    // A promise takes one value and a second set_value throws, so an Outcome serves a single
    // installation.
    std::promise<std::string> done;
};

TEST_F(ComponentInstallTest, AScriptedInstallerMakesTheComponentInstalled)
{
    if (std::getenv("GAMES_TEST_VERBOSE"))
        Poco::Logger::root().setChannel(new Poco::ConsoleChannel);
    // The installer runs as the session user, in the user's own folder (one others may write
    // in is no game folder).
    const std::optional<platform::SessionUser> user = platform::lookupUser(sessionUser);
    // ASSERT, not EXPECT, because the next line dereferences the user.
    ASSERT_TRUE(user) << sessionUser;
    ASSERT_EQ(0, ::chown(game.path().c_str(), user->uid, user->gid));
    // The script changes to its own folder first, so marker.txt lands beside it whatever working
    // folder it was started in.
    game.write("setup.sh", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo installed > marker.txt\n");
    ::chmod(game.file("setup.sh").c_str(), 0755);

    gamestest::FakeOwner owner;
    owner.installer = std::make_shared<service::ComponentInstaller>();
    Outcome outcome;
    // The installer is given a plain pointer and outcome is destroyed before owner, so the
    // observer is removed before the test ends.
    owner.installer->addObserver(&outcome);
    auto model = std::make_shared<Game>();
    model->info.id = 40;
    model->info.key = "scripted";
    model->installPath = platform::windowsPath(game.path());
    // The component counts as present when marker.txt exists in the game's folder, which is the
    // file setup.sh creates. So it is missing before the installation and found after it.
    data::CheckInfo check;
    check.name = "runtime";
    check.source = "file";
    check.path = "marker.txt";
    check.compare_type = "presence";
    check.exe = "setup.sh";
    // The quotes keep a folder with spaces in one argument. The script itself ignores its
    // arguments.
    check.args = "--target \"%GAME_DIR%\"";
    model->info.checks.push_back(check);
    service::GameManager manager(model, &owner);
    manager.dependencies().fullCheck();
    EXPECT_FALSE(manager.dependencies().allSatisfied());

    ASSERT_TRUE(manager.installComponent("runtime"));
    // Taking the future after the start loses nothing: if the callback came first, the promise
    // already holds its text.
    std::future<std::string> result = outcome.done.get_future();
    // The bound turns an installer that never reports into a failure; get() alone would block.
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ("installed runtime", result.get());
    EXPECT_EQ(service::Component::Installed, manager.dependencies().find("runtime")->state());
    EXPECT_TRUE(game.exists("marker.txt"));
    owner.installer->removeObserver(&outcome);
    // Drops the owner's reference while the manager and the model still exist.
    owner.installer.reset();
    EXPECT_TRUE(owner.errorsSent().empty());
}

// An installer whose asker lost the seat is ended within a step of the wait, with the launcher's
// whole group, and the component fails: the single worker is free for the next user's at once.
TEST_F(ComponentInstallTest, AnInstallerWhoseAskerMayNoLongerActIsEndedAndTheNextOneRuns)
{
    const std::optional<platform::SessionUser> user = platform::lookupUser(sessionUser);
    ASSERT_TRUE(user) << sessionUser;
    ASSERT_EQ(0, ::chown(game.path().c_str(), user->uid, user->gid));
    // It tells its pid once running (whole: the name comes after the write), then waits far
    // beyond the test's bounds.
    game.write("hold.sh", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo $$ > held.tmp && mv held.tmp held.pid"
                          " && exec sleep 300\n");
    game.write("setup.sh", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo installed > marker.txt\n");
    ::chmod(game.file("hold.sh").c_str(), 0755);
    ::chmod(game.file("setup.sh").c_str(), 0755);

    gamestest::FakeOwner owner;
    owner.installer = std::make_shared<service::ComponentInstaller>();
    auto model = std::make_shared<Game>();
    model->info.id = 41;
    model->info.key = "held";
    model->installPath = platform::windowsPath(game.path());
    // Two components of one game: "held" runs hold.sh and looks for never.txt, which neither
    // script creates, and "runtime" runs setup.sh and looks for marker.txt.
    for (const char* name : {"held", "runtime"})
    {
        data::CheckInfo check;
        check.name = name;
        check.source = "file";
        check.compare_type = "presence";
        check.exe = std::string(name) == "held" ? "hold.sh" : "setup.sh";
        check.path = std::string(name) == "held" ? "never.txt" : "marker.txt";
        model->info.checks.push_back(check);
    }
    service::GameManager manager(model, &owner);
    manager.dependencies().fullCheck();

    Outcome held;
    owner.installer->addObserver(&held);
    // Atomic because the callback may be asked from another thread. It is captured by reference
    // and so must outlive the installation.
    std::atomic<bool> seated{true};
    ASSERT_TRUE(manager.installComponent("held", user->uid, [&seated] { return seated.load(); }));
    std::future<std::string> result = held.done.get_future();
    const auto started = std::chrono::steady_clock::now();
    // Ends at the pid file, at an early result or after 60 seconds. The 50 ms wait on the future
    // is also the pause between rounds, so the body is empty.
    while (!game.exists("held.pid") && result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready
           && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
    {
    }
    // The message is built only when the check fails, so on success the future is not used up and
    // the later get() still works. The inner test avoids blocking on a result that has not come.
    ASSERT_TRUE(game.exists("held.pid")) << (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                                                 ? "the installer ended first: " + result.get()
                                                 : "nothing ended");
    pid_t installerPid = 0;
    // exec keeps the shell's pid, so the number written by the script is that of the sleeping
    // process.
    std::ifstream(game.file("held.pid")) >> installerPid;
    ASSERT_GT(installerPid, 0);

    seated = false;
    // The script sleeps 300 seconds, so a result within 60 cannot come from its own end.
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ("failed held", result.get());
    owner.installer->removeObserver(&held);
    // Ended, not left running once the launcher went: gone (or a zombie of init) within a bound.
    const auto killed = std::chrono::steady_clock::now();
    // The stat line begins with pid, name and state, and this script's name has no spaces, so
    // three reads reach the state. A process that is gone has no file, the reads fail and the
    // result is false.
    auto running = [installerPid] {
        std::ifstream status("/proc/" + std::to_string(installerPid) + "/stat");
        std::string pid, name, state;
        return status >> pid >> name >> state && state != "Z";
    };
    while (running() && std::chrono::steady_clock::now() - killed < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(running());

    // A new Outcome, since the promise of the first one is already spent.
    Outcome next;
    owner.installer->addObserver(&next);
    ASSERT_TRUE(manager.installComponent("runtime"));
    std::future<std::string> nextResult = next.done.get_future();
    // If the first installer still held the worker for its 300 seconds, this wait would run out.
    ASSERT_EQ(std::future_status::ready, nextResult.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ("installed runtime", nextResult.get());
    owner.installer->removeObserver(&next);
    owner.installer.reset();
}

} // namespace
