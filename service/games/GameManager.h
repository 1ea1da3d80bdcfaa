// service::GameManager: the one manager of each game of the configuration. It owns the game's
// Game, its settings view ("zelvoservice.games.<name>"), its dependency set and (later) its
// updater and launcher threads, receives the updater's events for its game, builds the game's
// status reports for the pages and the tray, and evaluates the game's dependency checks.
//
// Settings view keys: "path", "status" (persisted status, default 7), "lcstatus",
// "last_version".
//
// Threads: the network thread, the manager's own threads, the events listener's thread and the
// component installer's worker. The manager mutex (recursive) guards the Game's status, folder,
// operation, flags, progress fields and descriptor. Status broadcasts to the owner are made
// without it held.
#pragma once

#include "common/LogSource.h"
#include "common/network/MessagesObserver.h"
#include "service/games/Game.h"
#include "service/games/GameInfo.h"

#include <Poco/Mutex.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace setting {
class Settings;
}

namespace service {

class GameOwner;
class GameDependencies;

// The key's text in the current language as a Boost.Format pattern with one argument; the
// empty text after a logged failure (missing key, no placeholder, more than one).
std::string formatLocalized(const std::string& key, const std::string& argument);

class GameManager : public MessagesObserver, public LogSource
{
public:
    enum eInstallType { Install = 0, Update = 1, Repair = 2 };

    static constexpr int kDefaultPersistedStatus = 7;

    // Subscribes to the owner's events listener, makes the settings view, takes the folder from
    // "path" when the Game has none, builds the dependency set (checked at once when the game is
    // up to date).
    GameManager(std::shared_ptr<Game> game, GameOwner* owner);
    ~GameManager();

    GameManager(const GameManager&) = delete;
    GameManager& operator=(const GameManager&) = delete;

    std::shared_ptr<Game> game() const { return _game; }
    int gameId() const { return _gameId; }
    std::string gameName();
    std::string installKey();
    std::string installPath();
    // A copy of the descriptor, under the manager mutex.
    data::GameInfo descriptor();
    // Stores a refreshed descriptor; the dependency set is rebuilt when its checks changed.
    void replaceDescriptor(const data::GameInfo& info, bool changed);
    bool configurationChanged();

    std::shared_ptr<setting::Settings> settings() const { return _settings; }
    std::string osVersion() const;
    int persistedStatus();
    void setPersistedStatus(int value);
    void setLcStatus(int stage);
    std::int32_t liveStatus();
    bool isUpToDate();
    // Persisted status 1 or 4 while the live status is not paused.
    bool isUpdating();
    bool setStatus(std::int32_t status);
    void cancel();
    void pause();
    void resume();
    void notifyStatusChanged();
    bool installComponent(const std::string& componentId);
    void recheckDependencies(const std::string& componentId);
    void sendError(int code, const std::string& extra);
    std::string optionsProgramPath();

    void setLastError(int code) { _lastError = code; }
    int lastError() const { return _lastError; }

    // Whether the component of a check is present (file, registry value, or registry-held file;
    // presence, minimum version or pattern).
    bool checkPassed(const data::CheckInfo& check);

    // Reports (JSON object texts); each is a consistent snapshot under the manager mutex.
    std::string fillStatus(const std::string& word, bool withAction);
    std::string fillProgress();
    std::string buildProgressInfo();
    std::string fillTrayStatus();
    std::string fillTrayIconStatus(const std::string& word);
    std::string getUpdaterLogFile();

    static std::string launcherCheckerDirectory(const Game& game);

    GameDependencies& dependencies() { return *_dependencies; }
    Poco::Mutex& mutex() { return _mutex; }
    GameOwner* owner() const { return _owner; }

    // Updater events (the run roads come with the install road).
    void onConnected() override;
    void onDisconnected() override;
    void onMessage(const std::string& text) override;

private:
    void sendTrayNotice(const char* const keys[3]);
    std::string dependenciesText(bool onlyWhenUnsatisfied);

    std::string errorStack;
    std::string errorDescription;
    std::int32_t errorCode = 0;
    std::int32_t exitCode = 0;
    std::uint64_t neededSpace = 0;
    std::int32_t previousStatus = kDefaultPersistedStatus;
    bool stopRequested = false;
    bool paused = false;
    bool sizeError = false;
    bool newUpdater = false;
    std::shared_ptr<Game> _game;
    const int _gameId;
    GameOwner* _owner;
    std::atomic<int> _lastError{0};
    std::unique_ptr<GameDependencies> _dependencies;
    bool dependenciesQueued = false;
    std::shared_ptr<setting::Settings> _settings;
    std::thread updaterThread;
    std::thread launcherThread;
    std::atomic<bool> terminating{false};
    Poco::Mutex _mutex;
    eInstallType installType = Install;
};

} // namespace service
