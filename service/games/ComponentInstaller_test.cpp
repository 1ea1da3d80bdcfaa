#include "service/games/Component.h"
#include "service/games/ComponentInstaller.h"
#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"

#include "common/OwnThreadEnd.h"
#include "common/PageThread.h"
#include "common/testing/LogCapture.h"
#include "service/games/ProcessLaunch.h"

#include "platform/Paths.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using service::Component;
using service::ComponentPtr;

// A component whose installer command can hold the worker until released, or throw.
class ScriptedComponent : public Component
{
public:
    ScriptedComponent(std::string id, std::string key) : _id(std::move(id)), _key(std::move(key)) {}

    bool isApplicable() override { return true; }
    bool isAutoInstall() override { return true; }
    bool check() override { return false; }
    bool hasInstaller() override { return true; }
    bool getInstallCommand(std::optional<Utilities::JudgedProgram>&, std::string&) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++launches;
            started = true;
        }
        changed.notify_all();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return released; });
        if (throws)
            throw std::runtime_error("installer table broken");
        return false;
    }
    std::string id() override { return _id; }
    std::string uniqueKey() override { return _key; }
    void announce() override
    {
        if (onAnnounce)
            onAnnounce();
    }
    std::function<void()> onAnnounce;

    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    void waitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return started; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int launches = 0;
    bool started = false;
    bool released = false;
    bool throws = false;

private:
    std::string _id;
    std::string _key;
};

class RecordingObserver : public service::InstallerObserver
{
public:
    void onComponentStateChanged(const ComponentPtr& component) override { record("installed " + component->id()); }
    void onComponentStateChanged(Component* component) override { record("failed " + component->id()); }

    void record(const std::string& text)
    {
        std::promise<std::string>* target = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            target = &outcomes[next++];
        }
        target->set_value(text);
    }
    std::string outcome(int index)
    {
        std::future<std::string> future = outcomes[index].get_future();
        return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? future.get() : "timed out";
    }

    std::mutex mutex;
    std::promise<std::string> outcomes[4];
    int next = 0;
};

// A component whose installer holds the worker until released, once it has started.
std::shared_ptr<ScriptedComponent> holdTheWorker(service::ComponentInstaller& installer)
{
    auto blocker = std::make_shared<ScriptedComponent>("blocker", "b");
    installer.install(blocker);
    blocker->waitStarted();
    return blocker;
}

// A game whose one component, "vcredist", has no installer in the game's folder.
std::shared_ptr<Game> gameNeedingVcredist(int id)
{
    auto game = std::make_shared<Game>();
    game->info.id = id;
    game->info.checks.resize(1);
    game->info.checks[0].name = "vcredist";
    game->info.checks[0].exe = "vcredist.exe";
    game->info.checks[0].valuePattern = boost::regex("x");
    return game;
}

TEST(ComponentTransitionTest, FollowsTheStateTable)
{
    // Rows: from; columns: to (not_installed, installed, installing, pending, failed).
    const bool allowed[5][5] = {
        {true, true, false, true, true},  // not_installed
        {true, true, false, true, false}, // installed
        {false, true, true, true, true},  // installing
        {false, true, true, true, true},  // pending
        {true, true, false, true, true},  // failed
    };
    ScriptedComponent component("c", "k");
    for (int from = 0; from < 5; ++from)
        for (int to = 0; to < 5; ++to)
            EXPECT_EQ(allowed[from][to], component.isValidTransition(static_cast<Component::State>(from),
                                                                     static_cast<Component::State>(to)))
                << Component::stateName(from) << " -> " << Component::stateName(to);
}

TEST(ComponentInstallerTest, QueuesAKeyOnceDropsInstalledOnesAndSurvivesThrowingInstallers)
{
    service::ComponentInstaller installer;
    RecordingObserver observer;
    installer.addObserver(&observer);

    const auto blocker = holdTheWorker(installer);

    auto first = std::make_shared<ScriptedComponent>("first", "same");
    auto twin = std::make_shared<ScriptedComponent>("twin", "same");
    auto foundMeanwhile = std::make_shared<ScriptedComponent>("found", "other");
    installer.install(first);
    installer.install(twin);
    installer.install(foundMeanwhile);
    EXPECT_EQ(2u, installer.queuedCount());
    EXPECT_EQ(Component::Pending, first->state());
    EXPECT_EQ(Component::NotInstalled, twin->state());
    ASSERT_TRUE(foundMeanwhile->setState(Component::Installed, false));
    first->throws = true;
    first->release();
    foundMeanwhile->release();

    blocker->release();
    EXPECT_EQ("failed blocker", observer.outcome(0));
    EXPECT_EQ("failed first", observer.outcome(1));
    EXPECT_EQ(Component::Failed, first->state());
    EXPECT_EQ(0, foundMeanwhile->launches);
    EXPECT_EQ(Component::Installed, foundMeanwhile->state());
    installer.removeObserver(&observer);
}

TEST(ComponentInstallerTest, AnnouncesAQueuedComponentOutsideTheInstallerLock)
{
    service::ComponentInstaller installer;
    const auto blocker = holdTheWorker(installer);
    auto component = std::make_shared<ScriptedComponent>("c", "k");
    std::size_t seenQueued = 0;
    // A broadcast that reaches back into the installer (as a status report does through the
    // game manager) would wait forever on the installer's own lock.
    component->onAnnounce = [&] { seenQueued = installer.queuedCount(); };
    installer.install(component);
    EXPECT_EQ(1u, seenQueued);
    component->release();
    blocker->release();
}

TEST(ComponentInstallerTest, AGameWithoutFolderFailsItsComponentWithError725)
{
    platform::test::TestRoot root;
    gamestest::FakeOwner owner;
    owner.installer = std::make_shared<service::ComponentInstaller>();
    RecordingObserver observer;
    owner.installer->addObserver(&observer);
    service::GameManager manager(gameNeedingVcredist(31), &owner);
    EXPECT_NE(std::string::npos, manager.dependencies().describe().find("\"hasInstaller\": \"0\""));
    EXPECT_TRUE(manager.installComponent("vcredist"));
    EXPECT_FALSE(manager.installComponent("none"));
    EXPECT_EQ("failed vcredist", observer.outcome(0));
    owner.installer->removeObserver(&observer);
    owner.installer.reset();
    EXPECT_EQ((std::vector<std::pair<int, int>>{{725, 31}}), owner.errorsSent());
    EXPECT_FALSE(owner.statusesSent().empty());
}

// The owner's last reference handed out as it lets go of the installer (a restart meanwhile).
class LettingGoOwner : public gamestest::FakeOwner
{
public:
    std::shared_ptr<service::ComponentInstaller> componentInstaller() override { return std::move(installer); }
};

// A page's "installComponent" may hold the installer when the games' restart lets go of it: the
// page goes on while the worker is busy, and the installer ends on a thread of its own.
TEST(ComponentInstallerTest, AnInstallerLetGoLastOnThePageThreadEndsOnAThreadOfItsOwn)
{
    platform::test::TestRoot root;
    LettingGoOwner owner;
    owner.installer = service::ComponentInstaller::create();
    const auto blocker = holdTheWorker(*owner.installer);
    service::GameManager manager(gameNeedingVcredist(32), &owner);

    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    std::thread page([&] {
        const common::PageThreadMark servingPages;
        manager.installComponent("vcredist");
        std::lock_guard<std::mutex> lock(mutex);
        answered = true;
        changed.notify_all();
    });
    bool wentOn = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        wentOn = changed.wait_for(lock, std::chrono::seconds(60), [&answered] { return answered; });
    }
    blocker->release();
    page.join();
    EXPECT_TRUE(wentOn) << "the page waited for the installer's worker";
    EXPECT_TRUE(common::awaitOwnThreadEnds(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
}

// Work asked before a switch is never started after it: an entry whose check says no by its
// turn starts nothing and fails. The same user asking again meanwhile brings the newer check.
TEST(ComponentInstallerTest, AnEntryWhoseAskerMayNoLongerActStartsNothing)
{
    struct Case
    {
        const char* name;
        std::vector<bool> asks; // what the check of each request answers, in the order asked
        int launches;
    };
    const Case cases[] = {
        {"left out", {false}, 0},
        {"asked again since", {false, true}, 1},
        {"left out since asking again", {true, false}, 0},
        {"never left out", {true}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        service::ComponentInstaller installer;
        RecordingObserver observer;
        installer.addObserver(&observer);
        const auto blocker = holdTheWorker(installer);
        auto component = std::make_shared<ScriptedComponent>("c", "k");
        component->release();
        for (const bool answer : c.asks)
            installer.install(component, 1000u, [answer] { return answer; });
        EXPECT_EQ(1u, installer.queuedCount());
        blocker->release();
        EXPECT_EQ("failed blocker", observer.outcome(0));
        EXPECT_EQ("failed c", observer.outcome(1));
        std::lock_guard<std::mutex> lock(component->mutex);
        EXPECT_EQ(c.launches, component->launches);
        installer.removeObserver(&observer);
    }
}

// A component's installer starts only as the user it was queued for (who asked, or whose run
// needs it): after a switch to another account it starts nothing. Under the test there is no
// launcher, so a start as the right user fails too, but later, for the launcher.
TEST(ComponentInstallerTest, StartsOnlyAsTheUserItWasQueuedFor)
{
    class ProgramComponent : public Component
    {
    public:
        bool isApplicable() override { return true; }
        bool isAutoInstall() override { return true; }
        bool check() override { return false; }
        bool hasInstaller() override { return true; }
        bool getInstallCommand(std::optional<Utilities::JudgedProgram>& program, std::string&) override
        {
            program = Helper::JudgeProgram("/usr/bin/true");
            return program.has_value();
        }
        std::string id() override { return "vcredist"; }
        std::string uniqueKey() override { return "/usr/bin/true"; }
        void announce() override {}
    };
    platform::test::TestRoot root;
    platform::test::ScopedVariable sessionUser("ZELVO_SESSION_USER", platform::test::currentUserName().c_str());
    const unsigned self = ::getuid();
    struct Case
    {
        std::optional<unsigned> forUser;
        bool refusedForTheUser;
    };
    for (const Case& c : {Case{self + 1, true}, Case{self, false}, Case{std::nullopt, false}})
    {
        SCOPED_TRACE(c.forUser ? std::to_string(*c.forUser) : std::string("anyone"));
        LogCapture log;
        RecordingObserver observer;
        auto component = std::make_shared<ProgramComponent>();
        {
            service::ComponentInstaller installer;
            installer.addObserver(&observer);
            installer.install(component, c.forUser);
            EXPECT_EQ("failed vcredist", observer.outcome(0));
            installer.removeObserver(&observer);
        }
        const std::vector<LogCapture::Line> lines = log.lines();
        EXPECT_EQ(c.refusedForTheUser, std::any_of(lines.begin(), lines.end(), [](const LogCapture::Line& line) {
                      return line.text.find("who asked: nothing is started") != std::string::npos;
                  }));
    }
}

// The installer is a program in the game's folder: the folder is walked just before it would
// start, down to the installer, and what starts is the file the walk judged (its host path). A
// folder that is not there, or an installer that is not, starts nothing: another account could
// put its own there between the check and the start.
TEST(ComponentInstallerTest, TheInstallerIsTheFileTheWalkOfTheGameFolderJudged)
{
    platform::test::TestRoot root;
    const std::string installer = platform::hostPath("C:\\Games\\Comp") + "/deps/vcredist.exe";
    Poco::File(platform::hostPath("C:\\Games\\Comp") + "/deps").createDirectories();
    std::ofstream(installer) << "#!/bin/sh\n";
    Poco::File(platform::hostPath("C:\\Games\\Bare")).createDirectories();
    struct Case
    {
        const char* folder;
        bool usable;
        const char* program; // "" when nothing may start
    };
    const Case cases[] = {
        {"C:\\Games\\Comp", true, "deps/vcredist.exe"},
        {"C:\\games\\COMP", true, "deps/vcredist.exe"},
        {"C:\\Games\\Comp", false, ""},
        {"C:\\Games\\Gone", true, ""}, // the folder is not there
        {"C:\\Games\\Bare", true, ""}, // the installer is not there
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.folder) + (c.usable ? "" : ", refused"));
        gamestest::FakeOwner owner;
        owner.folderUsable = c.usable;
        auto game = std::make_shared<Game>();
        game->info.id = 32;
        game->info.checks.resize(1);
        game->info.checks[0].name = "vcredist";
        game->info.checks[0].exe = "deps\\vcredist.exe";
        game->info.checks[0].args = "/dir=%GAME_DIR%";
        game->installPath = c.folder;
        service::GameManager manager(game, &owner);
        service::LibraryCheckWrapper component(manager, 0);
        std::optional<Utilities::JudgedProgram> program;
        std::string arguments;
        EXPECT_EQ(*c.program != 0, component.getInstallCommand(program, arguments));
        EXPECT_EQ(*c.program != 0, program.has_value());
        if (*c.program != 0 && program)
        {
            EXPECT_EQ(platform::hostPath("C:\\Games\\Comp") + "/" + c.program, program->hostPath());
            EXPECT_EQ("/dir=C:\\Games\\Comp", arguments) << "the folder as the host spells it";
        }
        EXPECT_EQ(std::vector<std::string>{c.folder}, owner.foldersAskedFor());
    }
}

} // namespace
