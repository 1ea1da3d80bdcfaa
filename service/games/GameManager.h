// service::GameManager: the one manager of each game of the configuration. It owns the game's
// Game, its settings view ("zelvoservice.games.<name>"), its dependency set and (later) its
// updater and launcher threads, receives the updater's events for its game, builds the game's
// status reports for the pages and the tray, and evaluates the game's dependency checks.
//
// Settings view keys: "path", "id" (the game id, stored with the path), "status" (persisted
// status, default 7), "lcstatus", "last_version".
//
// Threads: the network thread, the manager's own threads, the events listener's thread and the
// component installer's worker. The manager mutex (recursive) guards the Game's status, folder,
// operation, flags, progress fields and descriptor, and the run's outcome (error code and
// texts, exit code, needed space); the run's flags (stop, pause, size error, ...) are atomic.
// Status broadcasts to the owner and commands to the updater are made without it held. The link's
// thread takes it, so nothing waits under it: no store read or commit, join, child, network or
// disk (test builds end at such a wait, platform/CheckedMutex.h).
//
// One install, update or repair runs at a time on the updater thread; every failure of a run
// (the updater program, the uninstall entry, an unexpected exception) ends it through
// finishUpdate with an error for the pages and the game idle again.
#pragma once

#include "common/HeldFolder.h"
#include "common/LogSource.h"
#include "common/network/LinkUsers.h"
#include "common/network/MessagesObserver.h"
#include "platform/CheckedMutex.h"
#include "service/games/Game.h"
#include "service/games/GameInfo.h"
#include "service/games/LaunchArguments.h"
#include "service/games/UninstallEntry.h"
#include "service/games/WorkEnd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Json {
class Value;
}

namespace setting {
class Settings;
}

namespace platform {
class Process;
}

class updater;

namespace service {

class GameOwner;
class GameDependencies;

// The key's text as a Boost.Format pattern with one argument (common::Localization::format):
// in the current language, else in English, else the key; never throws.
std::string formatLocalized(const std::string& key, const std::string& argument);

class GameManager : public common::network::MessagesObserver, public LogSource
{
public:
    enum eInstallType
    {
        Install = 0,
        Update = 1,
        Repair = 2
    };

    static constexpr int kDefaultPersistedStatus = 7;
    // The settings key below which each game's record (its view) is kept, by the game's name.
    static constexpr const char* kRecordsKey = "zelvoservice.games";
    // The record's game id, stored with its folder: the record stays the game's under a name a
    // later configuration no longer gives it.
    static constexpr const char* kRecordGameIdKey = "id";
    // "Internal code" of a run that failed without a code of the updater's own.
    static constexpr int kUpdateFailedCode = 22;
    // "Internal code" of a run that found no update module.
    static constexpr int kModuleMissingCode = 1002;
    static constexpr const char* kModuleMissingText =
        "qivUpdater.dll was not found. Re-installing the application may fix this problem.";

    // Subscribes to the owner's events listener, makes the settings view, takes the folder from
    // "path" when the Game has none, builds the dependency set (its check due when the game is
    // up to date: checkDueDependencies runs it, with no lock held).
    GameManager(std::shared_ptr<Game> game, GameOwner* owner);
    // A manager whose end runs on a thread of its own (common::endedOnOwnThread) wherever its last
    // reference falls: a request's work or the thread that serves pages may hold it after its
    // registry let it go, while a thread of its still runs. Its owner awaits the end
    // (common::awaitOwnThreadEnds) before it goes.
    static std::shared_ptr<GameManager> create(std::shared_ptr<Game> game, GameOwner* owner);
    // Stops the game (beginStop with kStopBound unless a stop began), waits for its threads and
    // leaves the events.
    virtual ~GameManager();

    // How long a game's stop may take from its signal: its updater's own end, its kill, the
    // kill given up, and its events link.
    static constexpr std::chrono::milliseconds kStopBound{3000};
    // Tells the game's threads to end by the deadline; never waits. An updater that has not
    // ended on its own well before the deadline is ended (platform::Process::end), and one its
    // user holds is given up. Every game of a registry is told first, then waited for.
    void beginStop(std::chrono::steady_clock::time_point deadline);
    // Waits for the game's threads, whose every wait ends at the stop (a pre-launch request is
    // cut, and its own thread never waited for); beginStop first.
    void joinThreads();
    // Its updaters' events reach it no more (once; the end does it too): at its registry's stop,
    // so that the manager the next registry makes for the game is the one they reach (the
    // listener keeps one per game). Waits for a delivery under way on another thread.
    void leaveEvents();
    // Whether the calling thread is a game's own (a launch's or a run's), which no registry may
    // end: ending it waits for that very thread.
    static bool onGameThread();

    GameManager(const GameManager&) = delete;
    GameManager& operator=(const GameManager&) = delete;

    std::shared_ptr<Game> game() const { return _game; }
    int gameId() const { return _gameId; }
    std::string gameName();
    std::string installKey();
    std::string installPath();
    // The folder in the Game and, with the game's id, in its record; under the manager mutex.
    void storeInstallPath(const std::string& folder);
    // A copy of the descriptor, under the manager mutex.
    data::GameInfo descriptor();
    // Stores a refreshed descriptor; the dependency set is rebuilt when its checks changed (its
    // check then due, as at construction).
    void replaceDescriptor(const data::GameInfo& info, bool changed);
    bool configurationChanged();

    std::shared_ptr<setting::Settings> settings() const { return _settings; }
    // The game name the settings view was made for; a later descriptor may name the game
    // otherwise, and the view stays.
    const std::string& recordName() const { return _recordName; }
    std::string osVersion() const;
    int persistedStatus();
    void setPersistedStatus(int value);
    void setLcStatus(int stage);
    // The light client's stage as stored, into the Game alone.
    void showLcStatus(int stage);
    // Read without the manager's mutex, so the registry may ask while holding its own.
    std::int32_t liveStatus();
    bool isUpToDate();
    // Persisted status 1 or 4 while the live status is not paused.
    bool isUpdating();
    bool setStatus(std::int32_t status);
    // A run's cancel as the status table allows it. While a launch is under way and no run
    // (the game playing, or idle for a light client's early launch; the table refuses both) it
    // cancels the launch: what the launch waits for (the security component's fetch, the
    // pre-launch request) is ended, nothing starts, and the pages hear the game idle again.
    // A run that is pausing or resuming (the table takes no cancel there) is cancelled too:
    // its loop sees the cancel in place of the step it had still to settle.
    void cancel();
    // Likewise a pause while resuming, and a resume while pausing: the page's last word holds.
    void pause();
    void resume();
    void notifyStatusChanged();
    // forUser: the user the component's installer is for (the asker's, common::network::
    // actingUser), as whom alone it starts; a uid: that user at the standing of now; none: the
    // session user served. mayGoOn: whether the asker may still have it installed (none: until
    // the service stops).
    bool installComponent(const std::string& componentId, const common::network::Asker& forUser,
                          std::function<bool()> mayGoOn);
    bool installComponent(const std::string& componentId, std::optional<unsigned> forUser = std::nullopt,
                          std::function<bool()> mayGoOn = {});
    void recheckDependencies(const std::string& componentId);
    // The full check of the current dependency set. The checks read files others may reach, so
    // they run without the manager mutex (the set is taken under it); never call with the
    // manager mutex or the message logic's lock held. True when every applicable component
    // was found present by this check.
    bool checkDependencies();
    // The check the construction or a new descriptor made due, if it still is; same rule.
    void checkDueDependencies();
    void sendError(int code, const std::string& extra);
    // The options program (the configure request): its game's folder walked down to it for the
    // user the request is for, as the game's own program is; nullopt, logged, when there is none
    // or the walk refuses.
    std::optional<Utilities::JudgedProgram> optionsProgram(const common::network::Asker& forUser);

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

    // The game's uninstall entry, icon and shortcuts, before every run. The icon is fetched
    // with no lock held; copy and registry failures (and an install key that is not a plain
    // name) throw, for the run to end with its update error. A cancel or the game's stop during
    // the icon's fetch leaves the entry unwritten; one that comes later, or the run's asker no
    // longer able to act, ends the entry's writing before its next commit or link. The desktop
    // link is the run's user's (runUser), written as that user while that user may act.
    void registerUninstallEntry();
    void setIconFetch(IconFetch fetch) { _iconFetch = std::move(fetch); }
    // The folder holding the service's programs (the uninstaller, the updater program), Windows
    // form; the running program's by default. Set before any run.
    void setServiceFolder(const std::string& folder) { _serviceFolder = folder; }
    // How long the updater has to end after a stop before it is killed (10 s by default).
    void setUpdaterStopWait(std::chrono::milliseconds wait) { updaterStopWaitMs = wait.count(); }
    std::chrono::milliseconds updaterStopWait() const { return std::chrono::milliseconds(updaterStopWaitMs.load()); }

    // Install statistics (see InstallStats.h), each under the manager mutex.
    void startStats();
    // Also every 3 seconds by the update module's run.
    void saveStats();
    // A "fact" record as "sendStat" to every page, then stored; nothing when it is empty.
    void sendStats();
    std::string buildFactStat(const std::string& zGuid, const std::string& installDate);
    std::string buildProblemStat(const std::string& zGuid, const std::string& installDate, const std::string& first,
                                 const std::string& second);
    // A "problem" record with the code as "error" and the message as "errorCode".
    void reportProblem(const std::string& code, const std::string& message);

    // Under the manager mutex.
    GameDependencies& dependencies() { return *_dependencies; }
    platform::CheckedMutex& mutex() { return _mutex; }
    GameOwner* owner() const { return _owner; }

    // Updater events, on the events listener's connection thread. A text that is no JSON is
    // dropped; an event with a member that cannot be converted is dropped with an error line.
    // Game values are written under the manager mutex, the run's flags are atomic, and commands
    // to the updater are sent with the manager mutex released.
    void onConnected() override;
    void onDisconnected() override;
    void onMessage(const std::string& text) override;
    void onUpdaterProgress(const Json::Value& event);
    void onUpdaterError(const Json::Value& event);
    void onUpdaterExit(const Json::Value& event);
    // The command to this game's updater (kept by the listener until the updater registers);
    // nothing without a listener. Never call with the manager mutex held.
    void sendToUpdater(const std::string& text);

    // Whether the install folder's volume holds what is still missing (total - downloaded, 0
    // when the run shrinks the game). The folder's nearest existing parent stands in for a
    // folder not made yet. needed: whole megabytes still needed, 0 when the space suffices.
    void checkDiskSpace(std::uint64_t downloaded, std::uint64_t total, bool& sizeErrorOut, std::uint64_t& neededOut);

    // The install / update / repair road. prepare* run on the network thread after the caller
    // moved the live status to 1; install and update start the updater thread (joining the
    // thread of an earlier run first; a thread that cannot be made leaves the game idle) and
    // answer whether it started. update() starts nothing when checkInstallPath fails, or when
    // the one walk of the folder, which makes it for the run's user where it is missing,
    // refuses it (mayUseFolder; 723), and sets the live status back to 0; a run it starts works
    // in the folder as walked, whose host spelling becomes the stored one. An update or repair
    // stores its pending status (2, or 5 for a full one) and the light client's stage 0 only
    // once its run is about to start. A request that starts nothing leaves the game's record as
    // it was: a refused one, a thread that cannot be made, and a run that ends before its
    // updater or update module ran (the uninstall entry, the security component, no user to
    // run as) put back the path, status and stage stored before it (the errors are sent as for
    // any failed run).
    void prepareInstall(const std::string& folder, bool full, bool createShortcut);
    bool install();
    void prepareUpdate(bool full, bool repair);
    bool update(bool repair);
    // True (logged, 722 sent, the game idle again) while an updater this service did not start
    // works in the folder: no run may start there.
    bool anotherUpdaterWorksIn(const std::string& folder);
    // Normalises installPath; false (error 723 sent) when it is no valid install folder.
    bool checkInstallPath();
    // The game's folder walked now for the user an act is for (GameOwner::mayUseGameFolderFor,
    // which logs a refusal; missing folders made only while that user may act); nothing held
    // without an owner. Asked right before anything is written or started there: a run, a
    // launch and its steps, a dependency's installer, which use what it holds. The host's
    // spelling it found becomes the stored folder (when the folder was not changed meanwhile).
    Utilities::HeldFolder mayUseFolder(Utilities::MissingFolders missing, const common::network::Asker& forUser);
    // The thread's body; never throws.
    void updaterThreadEntry(eInstallType type);
    // Turns the run's outcome into the persisted status, error, tracking event and notices, and
    // sets the game idle (also when a step of it fails).
    void finishUpdate(eInstallType type);
    // Runs the updater program for the current operation, hidden as the run's user (runUser),
    // with the run's registration token in its environment; the outcome is left in the run's
    // fields for finishUpdate. An updater that cannot be started leaves error 22, exit code 80.
    void runUpdaterProcess();
    // The update-module road (games without new_updater): the run inside the service through
    // libqivUpdater.so beside the service, polled every 50 ms, in the game folder as the run's
    // user has it (the module is told that user). A missing library or export ends the run with
    // the update error 1002; a run ended by the service's own end counts as stopped; a run whose
    // user may no longer act starts no module.
    void runUpdaterModule();
    // libqivUpdater.so in the service's folder (host path).
    std::string updateModuleFile() const;
    // Makes sure the game's security component is present at its required version; true when
    // the launch or update may go on. The fetch ends with the game's stop or once cancelled()
    // says so (the component's updater ended through the keeper): false, and no error kept or
    // sent. forUser: the user whose run or launch needs it (common::network::actingUser), the
    // only one its updater starts as and only while that user may act; by default the session
    // user served.
    bool retrieveBrisk(bool reportErrors, const std::function<bool()>& cancelled = {},
                       const common::network::Asker& forUser = common::network::servedSessionUser());
    // The launch road. play runs on the network thread and never waits: a game whose launch
    // still runs is refused with 722 (a cancel ends it, see cancel), a game that is not installed (or a light-client game
    // whose stage is below 1) with 708, a folder that fails checkInstallPath or mayUseFolder
    // with 723; otherwise the sign-in texts are kept in the Game and the launcher thread
    // starts. The launcher thread walks the folder again before the security component is
    // written (launcher types 1 and 2, the folder made for the launch's user), and last down to
    // the program, which is what starts (its host path): a folder the game may not use is 723,
    // a folder or program that is not there 706 {"Code": 2}; nothing started either way.
    void play(const std::string& accountId, const std::string& login, const std::string& password);
    // A page's work of this game: its launch (play) and its run (install, update, repair). A
    // launch the stop ended first starts nothing.
    WorkEnd& launchWork() { return _launchWork; }
    WorkEnd& runWork() { return _runWork; }
    // Who asks for the run or launch that starts next (ServerLogic::askerOf): it is for that
    // asker's user (common::network::actingUser), fixed then, and everything it does for a user
    // (the game's folder, the desktop, the uninstall entry's links, the updater, the update
    // module, the security component, dependency installers, the game, a tray) names that user,
    // never who is at the seat, and happens only while that user may act. Taken by the run or
    // launch as it starts, so that a later request's asker never becomes it. None given: the
    // service's own work, for the session user served.
    void actFor(const common::network::Asker& asker);
    // The user the current run or launch is for.
    common::network::Asker runUser();
    common::network::Asker launchUser();
    // The launcher thread's body; never throws. A launch that ends in an exception is a
    // failed start (706 {"Code": 1}).
    void gameLauncherThreadEntry();
    bool isLaunching() const { return launching; }

    // What a launch starts: the program's path and the argument text, and the secrets the
    // text holds (never to be logged). startResult: 0, or the code of a launch that cannot
    // start (1 the pre-launch request failed, 2 no such program in the install folder, 87 a
    // value no command line can carry).
    struct LaunchCommand
    {
        // The Windows path built from the descriptor.
        std::string program;
        // The file the walk went down to: what starts.
        std::optional<Utilities::JudgedProgram> judged;
        // The program's path below the game's folder; empty for a program named by an absolute
        // path.
        std::string inGameFolder;
        std::string arguments;
        std::vector<std::string> secrets;
        std::uint32_t startResult = 0;
    };
    LaunchCommand buildLaunchCommand();

    // The password placeholders of a launch-parameter text with their values, filled in one pass
    // by substituteArguments: "%PASS%" by the whole password, or, for a password with '|',
    // "%PASS<n>%" by its n-th part. checked: the text whose lack of a placeholder is logged on
    // "injPass" and reported as 799.
    Placeholders passwordPlaceholders(const std::string& checked, const std::string& password);
    // The pre-launch step on the quoted launch parameters (startsQuoted: a quote is open before
    // them). Without a filter URL it fills the sign-in placeholders. With one it sends the
    // request (https only; time-outs of setLauncherFilterTimeout, an answer of at most
    // kLauncherFilterBodyLimit bytes) and fills "%SESSION_ID%" from the answer; the request is
    // cut when the launch is stopped or cancelled. False: the launch must not go on.
    bool sendLauncherFilterRequest(std::string& parameters, bool startsQuoted = false);
    // Searches the answer with the filter's pattern (bounded: a search over its limits finds
    // nothing) and puts the chosen group into "%SESSION_ID%". True when a value was found.
    bool applyLauncherFilterResponse(std::string& parameters, const std::string& answer, bool startsQuoted = false);
    static constexpr std::size_t kLauncherFilterBodyLimit = 1024 * 1024;
    void setLauncherFilterTimeout(std::chrono::milliseconds timeout) { launcherFilterTimeoutMs = timeout.count(); }
    std::chrono::milliseconds launcherFilterTimeout() const
    {
        return std::chrono::milliseconds(launcherFilterTimeoutMs.load());
    }

    // Sets the run's errorCode, exitCode and errorDescription (under the manager mutex).
    void recordRunError(std::int32_t code, std::int32_t exitCode, const std::string& description);

    // The outcome of the current run, as the run's end reads it.
    struct RunOutcome
    {
        std::int32_t errorCode = 0;
        std::string errorDescription;
        std::string errorStack;
        std::int32_t exitCode = 0;
        std::uint64_t neededSpace = 0;
        bool stopRequested = false;
        bool paused = false;
        bool sizeError = false;
    };
    RunOutcome runOutcome();
    // Clears the outcome and the run's flags before a run.
    void clearRunState();

private:
    // Marks the calling thread as a game's own while it lives.
    struct GameThreadMark
    {
        GameThreadMark();
        ~GameThreadMark();
        GameThreadMark(const GameThreadMark&) = delete;
        GameThreadMark& operator=(const GameThreadMark&) = delete;
    };
    // folder: the folder as walked (stored when the thread is about to start).
    bool startUpdaterThread(eInstallType type, const std::string& folder);
    // What a run's start stores, kept to be put back when the run starts nothing.
    struct StoredRecord
    {
        std::string installPath;
        std::string path;
        std::string status;
        std::string lcStatus;
    };
    StoredRecord storedRecord();
    void putBack(const StoredRecord& record);
    // The launch's last walk before the start, down to the program: command.program becomes the
    // host path of the file judged (a program outside the game's folder, named by an absolute
    // path: its host path, found once, the game's folder judged as before any start). 0, ERROR_FILE_NOT_FOUND for a program or game folder that
    // is not there, or kFolderRefused (723 sent) for a game folder the game may not use.
    std::uint32_t judgeProgram(LaunchCommand& command);
    // Stores the host's spelling of the folder while the game still keeps the folder walked.
    void keepHostSpelling(const std::string& walked, const std::string& spelling);
    // The persisted status of an update or repair about to run (2, or 5 for a full one) and the
    // light client's stage 0.
    void storeUpdatePending();
    // Steps of the run before the real work, under the game lock; throws what they throw.
    // False when a cancel or the game's stop came meanwhile: nothing more may start.
    bool beginRun();
    // A cancel or the game's stop that came before the updater started ends the run there: a
    // cancelled run is told as a cancelled updater's (canceled, then idle). True when it did.
    bool endedBeforeUpdater();
    // Keeps a failure of the run as its update error (22 with the text) unless one is kept.
    void recordRunFailure(const std::string& description);
    // Records the run's end and tells it; true when it already made the game idle.
    bool judgeRun(eInstallType type);
    // Error 704 with the run's code and description.
    void sendRunFailure(const RunOutcome& outcome);
    // The live status back to idle and the pages told; never throws.
    void settleIdle(bool notify);
    void queueAutomaticComponents();
    std::string updaterProgramPath() const;
    // The updater's argument text; empty when the descriptor's texts cannot be handed over
    // safely (logged).
    std::string buildUpdaterArguments();
    // The module run's poll loop; the client has started.
    void pollUpdateModule(updater& client);
    // The security component through the update module's launcher updater (games without
    // new_updater), in the game folder as forUser has it and only while that user may act; true
    // when the launch may go on.
    bool retrieveBriskThroughModule(const data::GameInfo& info, const std::string& directory,
                                    const std::function<bool()>& stopped, const common::network::Asker& forUser);
    // Polls the running updater until it ends; its exit code.
    std::uint32_t watchUpdater(platform::Process& process);
    // Waits the stop time for the process (no longer than a stop of the game allows), then ends
    // it with the warning; the process has ended (or was given up) when it returns.
    void awaitOrKill(platform::Process& process, std::uint32_t& code, const char* warning);
    // Waits (bounded, and no longer than a stop of the game allows) for the ended updater's
    // events link to close, so that its last events count for the run.
    void awaitUpdaterLinkClosed();
    // Wakes that wait: the link closed, the exit event came or the game stops.
    // Closes whatever still holds the run's events link once the run is over (logged).
    void closeUpdaterLink();
    // The updater sent its exit event, or its link closed after it registered.
    bool updaterReportedEnd() const;
    // True once the run's thread has seen the updater's reported end for kReportedEndGrace:
    // one not collected by then is held at its exit.
    bool reportedEndPassed();
    // The code the updater reported when it was killed after reporting its end; code otherwise.
    std::uint32_t reportedExitCode(std::uint32_t code);
    // Until when the updater may take to end on its own after a stop was asked at asked.
    std::chrono::steady_clock::time_point updaterEndDeadline(std::chrono::steady_clock::time_point asked) const;
    std::chrono::steady_clock::time_point stopDeadline() const;
    // A command to the updater from the run; a send failure is logged, not raised.
    void commandUpdater(const std::string& text);

    // A notice of the run to the trays of the run's user alone (runUser), never of whoever is at
    // the seat when it is sent.
    void sendTrayNotice(const char* const keys[3]);

    void sendTrayNotice(const char* key);

    // Steps of a launch, on the launcher thread with the Game's lock held.
    void runLaunch(bool& early);
    // mayUseFolder for a launch, for its user, which sends 723 when it refuses (Make: the folder
    // is made for that user when it is missing, the security component is written into it).
    bool launchFolderUsable(Utilities::MissingFolders missing);
    // A launch refused before anything started: the game as it was, and the pages told.
    void endRefusedLaunch(bool early);
    void endFailedLaunch(bool early);
    void setLaunchWord(bool launching, bool launched);
    std::uint32_t startLaunchCommand(const LaunchCommand& command);
    // The answer; nullopt when the launch was stopped or cancelled first (the request cut).
    std::optional<std::string> postLauncherFilterRequest(const data::LauncherFilter& filter, const std::string& body,
                                                         const std::vector<std::string>& secrets);
    // The launch under way must end: the game stops, or a page cancelled it.
    bool launchEnded() const { return terminating || launchCancelled; }
    // Whether the run goes on: the game does not stop, no page cancelled it, and its asker may
    // still act. An asker that is the run's user and may no longer act (a switch since it asked)
    // cancels the run as a page's cancel does; root's run is not cancelled, and each step it
    // takes as its user asks that user's standing itself.
    bool runGoesOn();
    // The same for the launch: its asker that may no longer act cancels it (launchEnded).
    bool launchGoesOn();
    // The run's fetch of the security component ends at a page's cancel.
    bool runCancelled() const;

    // Guarded by the manager mutex.
    std::string errorStack;
    std::string errorDescription;
    std::int32_t errorCode = 0;
    std::int32_t exitCode = 0;
    std::uint64_t neededSpace = 0;
    std::int32_t previousStatus = kDefaultPersistedStatus;
    // What the current run's start found stored; whether its updater or update module ran.
    StoredRecord recordBeforeRun;
    std::atomic<bool> runStarted{false};
    // Shared by the updater thread and the listener's thread.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> sizeError{false};
    // The updater or the update module itself ran out of room while it wrote in the folder
    // (not the service's own check before it wrote): the folder is no longer what it was.
    std::atomic<bool> spaceRanOut{false};
    std::atomic<bool> lightClientNotified{false};
    bool newUpdater = false;
    std::shared_ptr<Game> _game;
    const int _gameId;
    GameOwner* _owner;
    std::atomic<int> _lastError{0};
    // Status notices asked for while one is being sent: the sender sends again, so that the last
    // notice a page gets reads the last status, whichever thread changed it.
    std::atomic<int> _statusNoticesAsked{0};
    // Shared with a check under way, which runs without the manager mutex.
    std::shared_ptr<GameDependencies> _dependencies;
    std::atomic<bool> dependenciesDue{false};
    // A new descriptor's checks: due when the game is up to date, which checkDueDependencies reads.
    std::atomic<bool> dependenciesDueIfUpToDate{false};
    std::atomic<bool> dependenciesQueued{false};
    // The current run's updater registered on the events link / sent its last ("exit") event.
    std::atomic<bool> updaterLinkSeen{false};
    std::atomic<bool> exitEventSeen{false};
    // When the run's thread first saw the updater's reported end; the run's thread only.
    std::optional<std::chrono::steady_clock::time_point> updaterEndReportedAt;
    std::shared_ptr<setting::Settings> _settings;
    std::string _recordName;
    // Taken, moved or joined under _threadsMutex (never held while a thread is waited for): the
    // games' stop joins them from its own thread while a page's work may start the next one.
    std::thread updaterThread;
    std::thread launcherThread;
    std::mutex _threadsMutex;
    // The thread, moved out under _threadsMutex, joined outside it.
    void joinTaken(std::thread& thread);
    // Set by play before the launcher thread starts, cleared as its body ends.
    std::atomic<bool> launching{false};
    std::atomic<bool> refusedLaunchNoticeDue{false};
    // Set by a page's cancel of the launch under way; cleared by play before the next one.
    std::atomic<bool> launchCancelled{false};
    // The live status moved to a page's word (cancelling, pausing or resuming) as the table
    // allows, or in place of a pause or resume still to settle; false, changing nothing, else.
    bool takeWord(std::int32_t word);
    WorkEnd _launchWork;
    WorkEnd _runWork;
    // Who asked for the next run or launch, and for the current ones who asked and whom they are
    // for; under _askersMutex, never held across a wait.
    struct ActAskers
    {
        common::network::Asker asker;
        common::network::Asker user;
    };
    std::mutex _askersMutex;
    common::network::Asker _nextAsker;
    ActAskers _run;
    ActAskers _launch;
    // The next act's asker and user, taken for a run or a launch.
    ActAskers nextAskers();
    // A copy of the current run's or launch's, under _askersMutex.
    ActAskers askersOf(const ActAskers& act);
    // Whether an act's asker may still act for it; an asker that is the act's user and may not
    // is logged, what: the act's name.
    bool askerMayStillAct(const ActAskers& act, const char* what);
    std::atomic<std::int64_t> launcherFilterTimeoutMs{30000};
    // The session identifier the last pre-launch answer gave; launcher thread only.
    std::string launchSessionId;
    std::atomic<bool> terminating{false};
    // Subscribed to the owner's events listener, until leaveEvents.
    std::atomic<bool> _hearsEvents{false};
    // Woken by the stop, a cancel and the updater link's news: the waits that must end with them.
    std::mutex _runWaitsMutex;
    platform::CheckedCondition _runWaits{"a run's wait"};
    void wakeRunWaits();
    // Waits up to the duration, less once ended() holds after a stop or a cancel.
    void waitUnlessEnded(std::chrono::milliseconds duration, const std::function<bool()>& ended);
    // The stop's deadline (steady clock ticks), set before terminating.
    std::atomic<std::chrono::steady_clock::rep> stopDeadlineTicks{0};
    // Taken by the link's thread: never held across a wait.
    platform::CheckedMutex _mutex{"a game's manager lock", platform::CheckedMutex::PageTakes};
    eInstallType installType = Install;
    IconFetch _iconFetch;
    std::string _serviceFolder;
    std::atomic<std::int64_t> updaterStopWaitMs{10000};
};

} // namespace service
