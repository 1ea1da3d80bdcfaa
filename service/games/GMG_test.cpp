#include "service/games/GMG.h"

#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"
#include "service/games/testing/HoldingPeer.h"

#include "common/OwnThreadEnd.h"
#include "platform/testing/TestRoot.h"
#include "service/settings/Settings.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using service::GameManager;
using namespace std::chrono_literals;

// Holds the report a game's own thread makes of one game once armed, as an owner busy elsewhere
// would, until let go: the registry's end is then under way and waits for that thread.
class HoldingOwner : public gamestest::FakeOwner
{
public:
    void notifyGameStatus(int gameId) override
    {
        if (gameId == armedFor.load() && GameManager::onGameThread())
        {
            std::unique_lock<std::mutex> lock(holdMutex);
            holding = true;
            holdChanged.notify_all();
            holdChanged.wait_for(lock, 60s, [this] { return letGo; });
        }
        FakeOwner::notifyGameStatus(gameId);
    }

    bool heldWithin(std::chrono::seconds bound)
    {
        std::unique_lock<std::mutex> lock(holdMutex);
        return holdChanged.wait_for(lock, bound, [this] { return holding; });
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> lock(holdMutex);
            letGo = true;
        }
        holdChanged.notify_all();
    }

    std::atomic<int> armedFor{0};

private:
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool holding = false;
    bool letGo = false;
};

class RegistryEndTest : public ::testing::Test
{
protected:
    ~RegistryEndTest() override { owner.release(); }

    // An installed game, up to date, made as the service makes its managers.
    std::shared_ptr<GameManager> installed(int id, const std::string& name)
    {
        auto game = std::make_shared<Game>();
        game->info.id = id;
        game->info.name = name;
        game->info.key = name;
        game->info.type = "live";
        game->info.version = "2.0";
        game->info.ln_type = 3;
        game->info.ex_name = "bin\\game.exe";
        game->info.ln_name = "game_launcher.exe";
        game->installPath = "C:\\Games\\" + name;
        auto manager = GameManager::create(game, &owner);
        manager->settings()->setString("last_version", "2.0");
        manager->setPersistedStatus(0);
        return manager;
    }

    // A launch that waits at its pre-launch request, which the peer holds.
    void holdLaunchAt(GameManager& manager, Poco::Net::ServerSocket& peer)
    {
        Game& game = *manager.game();
        game.info.ln_params = "-session %SESSION_ID%";
        game.info.launcherFilter.url = "https://127.0.0.1:" + std::to_string(peer.address().port()) + "/session";
        game.info.launcherFilter.method = "POST";
        game.info.launcherFilter.params = {{"user", "%LOGIN%"}};
        game.info.launcherFilter.type = "regexp";
        game.info.launcherFilter.text = "session: (.+);";
        game.info.launcherFilter.matchIndex = 1;
        manager.setLauncherFilterTimeout(std::chrono::minutes(2));
    }

    platform::test::TestRoot root;
    HoldingOwner owner;
};

// A page's play, handed to a work sequence, asks the registry for the game's folder while a
// restart replaces it, and lets go of the registry's last reference there; meanwhile another
// game's launch runs, and another work sequence plays a third game, whose launch starts after
// the stop waited for its threads. The work sequence goes on at once, the games end elsewhere,
// and no manager ends under the registry's lock (a test build ends the process at a join there).
TEST_F(RegistryEndTest, ItsLastReferenceLetGoOnAWorkSequenceEndsElsewhereWithoutItsLock)
{
    Poco::Net::ServerSocket peer(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::shared_ptr<service::GMG> registry = service::GMG::create();
    std::shared_ptr<GameManager> played = installed(2, "birch");
    std::shared_ptr<GameManager> launching = installed(3, "cedar");
    holdLaunchAt(*launching, peer);
    registry->add(played);
    registry->add(launching);
    const std::weak_ptr<GameManager> ends[] = {played, launching};

    launching->play("7", "bob", "pw");
    Poco::Net::StreamSocket connection = gamestest::acceptedBy(peer);
    launching.reset();
    owner.armedFor = 3;

    std::mutex workMutex;
    std::condition_variable workChanged;
    bool wentOn = false;
    std::thread workSequence([&workMutex, &workChanged, &wentOn, last = std::move(registry)]() mutable {
        last.reset();
        std::lock_guard<std::mutex> lock(workMutex);
        wentOn = true;
        workChanged.notify_all();
    });
    EXPECT_TRUE(owner.heldWithin(60s)) << "the launch was not stopped";
    bool wentOnWhileTheGamesRan = false;
    {
        std::unique_lock<std::mutex> lock(workMutex);
        wentOnWhileTheGamesRan = workChanged.wait_for(lock, 60s, [&wentOn] { return wentOn; });
    }
    std::thread([game = std::move(played)]() mutable {
        game->play("7", "bob", "pw");
        game.reset();
    }).join();
    owner.release();
    workSequence.join();

    EXPECT_TRUE(wentOnWhileTheGamesRan) << "the work sequence waited for the games' threads";
    ASSERT_TRUE(common::awaitOwnThreadEnds(std::chrono::steady_clock::now() + 60s));
    for (const std::weak_ptr<GameManager>& end : ends)
        EXPECT_TRUE(end.expired());
    EXPECT_TRUE(gamestest::closedByTheRequest(connection));
}

} // namespace
