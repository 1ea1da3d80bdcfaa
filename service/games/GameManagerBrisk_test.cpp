/*
 * Drives GameManager::retrieveBrisk directly, and once through a whole launch, with a test peer or
 * a host folder in place of the component's server. A Descriptor picks the branch taken: nothing
 * to do, a run of the updater program, or the update module. The variable ZELVO_BRISK_URL tells
 * the code under test where version.txt lies, so it has to be set before the retrieval starts.
 * Results are read from the returned flag, the manager's run outcome and what Owner recorded. The
 * peer is shared by the tests of a suite, which is why the request checks rely on a separate
 * folder per test.
 */
#include "service/games/GameManager.h"
#include "service/games/testing/BriskPeer.h"
#include "service/games/testing/FakeOwner.h"

#include "common/testing/LogCapture.h"
#include "platform/Paths.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/testing/TestRoot.h"
#include "updatemodule/client/testing/FakeJournal.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using platform::test::ScopedVariable;
using service::GameManager;

// Records the extra of every game error as well.
class Owner : public gamestest::FakeOwner
{
public:
    // The inner scope drops the mutex before the base is called: std::mutex is not recursive, so a
    // base that locks it too would hang if it were still held.
    void sendGameGenericError(int code, int gameId, const std::string& extra) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            extras.push_back(extra);
        }
        FakeOwner::sendGameGenericError(code, gameId, extra);
    }
    // The tests read this without the mutex, so they look at it after retrieveBrisk has returned.
    std::vector<std::string> extras;
};

// The fields retrieveBrisk branches on, in this order: an lnType other than 1 or 2 ends it with
// success, then newUpdater false hands over to the update module, then an empty checkerName ends
// the updater way with success.
struct Descriptor
{
    int lnType;
    bool newUpdater;
    std::string checkerName;
};

class RetrieveBriskTest : public ::testing::Test
{
protected:
    // GoogleTest runs this once per suite, and the derived fixtures are suites of their own. They
    // share the one static pointer, which works because suites run one after another and each
    // teardown clears it.
    static void SetUpTestSuite() { peer_ = new gamestest::BriskPeer(); }
    static void TearDownTestSuite()
    {
        delete peer_;
        peer_ = nullptr;
    }

    // The manager gets a plain pointer to owner_, so it must be gone before the fixture is; a
    // local in the test body is. The key_type "abc_live" is what the version lists below are
    // searched for, and installPath shows up again in the expected updater arguments.
    std::unique_ptr<GameManager> make(const Descriptor& descriptor)
    {
        auto game = std::make_shared<Game>();
        game->info.id = 52;
        game->info.name = "abc";
        game->info.key = "abc";
        game->info.type = "live";
        game->info.key_type = "abc_live";
        game->info.ln_type = descriptor.lnType;
        game->info.new_updater = descriptor.newUpdater;
        game->info.ln_chk_name = descriptor.checkerName;
        game->installPath = "D:\\Games\\Abc";
        return std::make_unique<GameManager>(game, &owner_);
    }

    // A folder of its own for each test where nothing is served: any retrieval that reaches
    // the server fails.
    static std::string uniqueFolder()
    {
        // Static, so the number goes on counting across fixtures: "/nothing-here-1/", then
        // "/nothing-here-2/". A repeated folder would let requests of an earlier test show up in
        // the peer's access log of a later one.
        static int counter = 0;
        return "/nothing-here-" + std::to_string(++counter) + "/";
    }
    std::string listUri() const { return emptyFolder_ + "version.txt"; }

    static gamestest::BriskPeer* peer_;

    platform::test::TestRoot root_;
    ScopedVariable sessionUser_{"ZELVO_SESSION_USER", platform::test::currentUserName().c_str()};
    // Has to stay above baseUrl_: members are initialised in the order of declaration, and
    // baseUrl_ builds its URL from this folder.
    std::string emptyFolder_ = uniqueFolder();
    // The default for tests that need no list. A test with a list sets the same variable again
    // through a local, which is destroyed before this member.
    ScopedVariable baseUrl_{"ZELVO_BRISK_URL", peer_->baseUrl(emptyFolder_).c_str()};
    Owner owner_;
    LogCapture log_;
};

gamestest::BriskPeer* RetrieveBriskTest::peer_ = nullptr;

class NothingToRetrieveTest : public RetrieveBriskTest, public ::testing::WithParamInterface<Descriptor>
{};

// An error code still at 0 shows that recordRunError was not reached, and the empty access log
// that success came without asking for the list.
TEST_P(NothingToRetrieveTest, LetsTheLaunchGoOnUntouched)
{
    auto manager = make(GetParam());
    EXPECT_TRUE(manager->retrieveBrisk(true));
    EXPECT_TRUE(owner_.errorsSent().empty());
    EXPECT_TRUE(owner_.statusesSent().empty());
    EXPECT_EQ(0, manager->runOutcome().errorCode);
    EXPECT_TRUE(peer_->server().accessLog(listUri()).empty());
}

// Types 0 and 3 leave at the first check. The pair {0, false} also fixes the order of the checks:
// with type 1 the same false goes to the module and fails there. The last two pass the type check
// and stop at the empty name.
INSTANTIATE_TEST_SUITE_P(Descriptors, NothingToRetrieveTest,
                         ::testing::Values(Descriptor{0, true, "bin\\check.exe"},
                                           Descriptor{0, false, "bin\\check.exe"},
                                           Descriptor{3, true, "bin\\check.exe"}, Descriptor{1, true, ""},
                                           Descriptor{2, true, ""}));

class FailedRetrievalTest : public RetrieveBriskTest, public ::testing::WithParamInterface<bool>
{};

// The outcome is recorded before reportErrors is looked at, so 21 and 80 are expected for both
// parameters; the flag decides just whether error 705 and the status notice go out.
TEST_P(FailedRetrievalTest, KeepsTheRunErrorAndTellsThePagesOnlyForALaunch)
{
    const bool reportErrors = GetParam();
    auto manager = make({1, true, "bin\\check.exe"});
    EXPECT_FALSE(manager->retrieveBrisk(reportErrors));

    const GameManager::RunOutcome outcome = manager->runOutcome();
    EXPECT_EQ(21, outcome.errorCode);
    EXPECT_EQ(80, outcome.exitCode);
    EXPECT_EQ("Failed to retrieve brisk updater.", outcome.errorDescription);
    if (reportErrors)
    {
        EXPECT_EQ((std::vector<std::pair<int, int>>{{705, 52}}), owner_.errorsSent());
        // No "Code" member here: it is added when the updater's start was refused, while this
        // fetch failed for want of a list.
        EXPECT_EQ((std::vector<std::string>{"{\"Description\":\"Failed to retrieve brisk updater.\"}"}), owner_.extras);
        EXPECT_EQ((std::vector<int>{52}), owner_.statusesSent());
    }
    else
    {
        EXPECT_TRUE(owner_.errorsSent().empty());
        EXPECT_TRUE(owner_.statusesSent().empty());
    }
    // Proves that the failure came from a request that reached the peer and not from an earlier
    // check.
    EXPECT_FALSE(peer_->server().waitForEntries(listUri(), 1).empty());
}

INSTANTIATE_TEST_SUITE_P(Callers, FailedRetrievalTest, ::testing::Values(true, false));

// The list is published and names the game's key, so the checker's path is the one thing left to
// refuse. The name check fails, update is skipped, and the run ends with the same error as a
// failed fetch.
TEST_F(RetrieveBriskTest, ACheckerOutsideTheGameFolderIsRefused)
{
    ScopedVariable listed("ZELVO_BRISK_URL", peer_->publish("/brisk/briskupdater/", "abc_live 5.1\n").c_str());
    auto manager = make({2, true, "..\\..\\Windows\\check.exe"});
    EXPECT_FALSE(manager->retrieveBrisk(true));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{705, 52}}), owner_.errorsSent());
    EXPECT_EQ(21, manager->runOutcome().errorCode);
    const std::vector<std::string> errors = log_.texts(Poco::Message::PRIO_ERROR);
    EXPECT_NE(errors.end(), std::find_if(errors.begin(), errors.end(), [](const std::string& line) {
                  return line.find("launcher checker outside the game folder") != std::string::npos;
              }));
}

// The URL is the base plus the listed version, "5.1/". As "check.exe" has no folder part, the
// destination is the install folder itself. The service folder points at the fake updater because
// the component is fetched with the game's own updater program.
TEST_F(RetrieveBriskTest, TheComponentIsBroughtToTheListedVersionByTheGamesUpdaterProgram)
{
    ScopedVariable listed("ZELVO_BRISK_URL", peer_->publish("/brisk/briskupdater/", "abc_live 5.1\n").c_str());
    gamestest::FakeUpdater updater;
    auto manager = make({2, true, "check.exe"});
    manager->setServiceFolder(platform::windowsPath(updater.folder()));
    EXPECT_TRUE(manager->retrieveBrisk(true));
    EXPECT_EQ(
        (std::vector<std::string>{"--progress=none", "--full", "--dest=D:\\Games\\Abc\\",
                                  "--url=" + peer_->baseUrl("/brisk/briskupdater/") + "5.1/", "--log-file=abc-brisk"}),
        updater.arguments());
    EXPECT_TRUE(owner_.errorsSent().empty());
    EXPECT_EQ(0, manager->runOutcome().errorCode);
}

// The component's updater busy (here: sleeping) at a launch: a page's cancel ends it through the
// keeper; the launch ends, starts nothing and reports no failure.
TEST_F(RetrieveBriskTest, ACancelEndsALaunchAtTheComponentsFetch)
{
    ScopedVariable listed("ZELVO_BRISK_URL", peer_->publish("/brisk/briskupdater/", "abc_live 5.1\n").c_str());
    gamestest::FakeUpdater updater;
    updater.sleepFor(600);
    auto manager = make({1, true, "check.exe"});
    manager->setServiceFolder(platform::windowsPath(updater.folder()));
    manager->storeInstallPath("C:\\Games\\Abc");
    manager->play("7", "bob", "pw");
    // The cancel must find the updater running. Sent earlier, it could end the launch at a check
    // before the fetch, and the test would pass without touching the path it is about.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (updater.pid() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(0, updater.pid()) << "the component's updater never started";

    manager->cancel();
    // At least 1000 waits of 5 ms, so about five seconds for the launcher thread to end; that is
    // far less than letting the wait above run out.
    for (int i = 0; i < 1000 && manager->isLaunching(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(manager->isLaunching());
    EXPECT_EQ(service::kIdle, manager->liveStatus());
    EXPECT_TRUE(owner_.errorsSent().empty());
    // Still 0 because retrieveBrisk asks whether it was stopped before it records a failure.
    EXPECT_EQ(0, manager->runOutcome().errorCode);
    // Signal 0 delivers nothing and just tests for the process. A child that has ended but was not
    // yet waited for would still give 0, so -1 also means it was reaped.
    EXPECT_EQ(-1, ::kill(updater.pid(), 0)) << "the updater still runs";
}

class ModuleRoadTest : public RetrieveBriskTest, public ::testing::WithParamInterface<bool>
{};

// No service folder is set, so the module is not found. Unlike the updater way, this one sends its
// error even when reportErrors is false. The status starts as kUpdating so that the return to
// kIdle can be seen.
TEST_P(ModuleRoadTest, FailsAsAModuleThatCannotStartWhateverTheCaller)
{
    auto manager = make({1, false, "bin\\check.exe"});
    ASSERT_TRUE(manager->setStatus(service::kUpdating));
    EXPECT_FALSE(manager->retrieveBrisk(GetParam()));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{705, 52}}), owner_.errorsSent());
    EXPECT_EQ((std::vector<std::string>{
                  "{\"Internal code\": 1002, \"Stack\": \"\", \"Description\": \"qivUpdater.dll was not found. "
                  "Re-installing the application may fix this problem.\"}"}),
              owner_.extras);
    EXPECT_EQ(service::kIdle, manager->liveStatus());
    EXPECT_EQ((std::vector<int>{52}), owner_.statusesSent());
    EXPECT_TRUE(peer_->server().accessLog(listUri()).empty());
}

INSTANTIATE_TEST_SUITE_P(Callers, ModuleRoadTest, ::testing::Values(true, false));

// The component through the update module's launcher updater: the stand-in module in the
// service's folder reads the list from a host folder standing in for the component's server.
struct ModuleListCase
{
    const char* name;
    const char* list;
    // The launcher updater's root URL after the base, or null when the retrieval fails.
    const char* versionFolder;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be dumped as raw bytes, pointers included.
void PrintTo(const ModuleListCase& c, std::ostream* os)
{
    *os << c.name;
}

class ModuleLauncherTest : public RetrieveBriskTest, public ::testing::WithParamInterface<ModuleListCase>
{};

TEST_P(ModuleLauncherTest, TakesTheComponentFromTheListedVersionFolder)
{
    const ModuleListCase& c = GetParam();
    // The closing slash matters: "version.txt" and the version folder are appended to this text as
    // it stands.
    const std::string base = root_.path() + "/brisk/";
    Poco::File(base).createDirectories();
    std::ofstream(base + "version.txt") << c.list;
    ScopedVariable listed("ZELVO_BRISK_URL", base.c_str());
    const std::string serviceFolder = root_.path() + "/svc";
    Poco::File(serviceFolder).createDirectories();
    const std::string module = serviceFolder + "/libqivUpdater.so";
    Poco::File(ZELVO_FAKE_QIV).copyTo(module);

    auto manager = make({1, false, "bin\\check.exe"});
    manager->setServiceFolder(platform::windowsPath(serviceFolder));
    ASSERT_TRUE(manager->setStatus(service::kUpdating));
    const bool retrieved = manager->retrieveBrisk(true);

    const std::vector<std::string> calls = fakeqiv::calls(module);
    // Fatal, because calls.front() is used in a message below and must not be called on an empty
    // vector.
    ASSERT_FALSE(calls.empty());
    if (c.versionFolder)
    {
        EXPECT_TRUE(retrieved);
        EXPECT_TRUE(owner_.errorsSent().empty());
        EXPECT_NE(calls.end(),
                  std::find_if(calls.begin(), calls.end(),
                               [&](const std::string& line) {
                                   // A find from position 0 that must yield 0 is a prefix test, so
                                   // what follows the third bar is left open. For "Listed" the
                                   // line starts with "create ", the base and "5.1/", then the
                                   // checker's folder D:\Games\Abc\bin.
                                   return line.rfind("create " + base + c.versionFolder + "|D:\\Games\\Abc\\bin|0|", 0)
                                          == 0;
                               }))
            << calls.front();
    }
    else
    {
        EXPECT_FALSE(retrieved);
        EXPECT_EQ((std::vector<std::pair<int, int>>{{705, 52}}), owner_.errorsSent());
        ASSERT_EQ(1u, owner_.extras.size());
        EXPECT_EQ(0u, owner_.extras[0].find("{\"Internal code\": 2, ")) << owner_.extras[0];
        EXPECT_EQ(service::kIdle, manager->liveStatus());
    }
    // Holds for both outcomes: a retrieval that fails must release its updater as well, and
    // exactly once.
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "destroy"));
}

// "Listed" puts another key first, so the right line has to be found by key and not by position.
INSTANTIATE_TEST_SUITE_P(Lists, ModuleLauncherTest,
                         ::testing::Values(ModuleListCase{"Listed", "other_live 1.0\nabc_live 5.1\n", "5.1/"},
                                           ModuleListCase{"KeyCaseIgnored", "ABC_LIVE 5.2\n", "5.2/"},
                                           ModuleListCase{"NotListed", "other_live 1.0\n", nullptr},
                                           // A version is placed in a URL: only a plain name is taken.
                                           ModuleListCase{"VersionNoPlainName", "abc_live ../../elsewhere\n",
                                                          nullptr}));

} // namespace
