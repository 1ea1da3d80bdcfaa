// service::ServerLogic: the service's message logic, one per controller run. It greets every
// client of the local link ("HELLO I AM PLUGIN" / "TRAY" / "UI", answered with "HELLO I AM
// SERVICE"; any other first text closes the session), parses every later text as the message
// envelope {"name": ..., "data": ...}, dispatches it by name to a registered handler, and
// answers failures with numbered errors (707 invalid JSON, 709 invalid message, 715 name not
// served, 716 handler failed) to the asking session. It sends replies and notices to one
// session, to every plug-in session or to every tray session, keeps messages for a tray that
// is not connected yet (and starts the tray program), holds the service's identity and keys,
// the tracking-event store, the weekly system-information report (sys-info.dat), the
// updater-events listener and the process's downloader.
//
// Guarantees:
// - What is logged (received and sent texts, error echoes) has every password and token value
//   masked.
// - A message that is not valid JSON never reaches a page: error 731 goes in its place, once.
// - The tray queue holds at most kTrayQueueLimit texts; the oldest is dropped (logged).
// - The stored private key is protected by the machine's data protection; a failed
//   protection stores nothing.
// - A request that needs the games and comes while they restart (after "setEnvironment") waits
//   for the restart, with the later requests of its session, and is then served; one that
//   still waits for the restart after WaitingRequests::kLongestWait is refused with 722 and the
//   reason.
// - No handler waits on the link's thread for what another page's work holds: a request's work
//   that may wait (the settings store, a child's start, a game's folders and run, a launch) runs
//   on a sequence of its game or of the service (WorkSequences), in the order asked, and the
//   session's later requests follow it; the settings store never holds that thread (see
//   platform::RegistryStore).
// - No handler waits on the link's thread: a request that needs a configuration read waits in
//   the same queue for a read on the page reads' thread, and is served once it is over, or with
//   728 when its wait is up (which cuts the read); a restart cuts the timer's read. The handler
//   takes the read's outcome and never reads again. A request that comes while a read is under
//   way (the timer's too) shares it, also one queued behind its page's earlier requests; after a
//   failed read the next waits (1 s, doubled at each failure up to the check's period), and a
//   request that could not see it within its wait is answered with the failure at once.
// - A request whose wait is up is answered then: with its read's outcome (728 when the read is
//   not over), and with 722 only where the games' restart alone held it.
// - A launch or run (play, install, update, repair) that a restart ends while it is under way is
//   told to the page that asked for it with 722 and why, once, before any request that waited
//   for the restart is served; work that ended before the restart is told nothing.
//
// Threads: construction, destruction, onMessage, dispatch, handlers and the session callbacks
// run on the controller's run thread, serialised by the controller; so do the waiting requests,
// which the restart thread hands back to it through the controller. The games' restart runs on
// a thread of its own, the configuration checks on the timer's and the pages' reads on theirs,
// which hands the requests that waited back to the run thread; the work sequences run what the
// handlers hand them and post the session's next requests back to the run thread. The send
// operations, the tray queue and the event store may be used from any thread; they take no lock of the
// message logic (the communicator guards its sessions). The identity is written during
// construction only and read afterwards without a lock.
#pragma once

#include "common/LogSource.h"
#include "common/network/CommunicatorObserver.h"
#include "common/network/LinkUsers.h"
#include "common/network/OutgointMsgDestination.h"
#include "platform/CheckedMutex.h"
#include "platform/Process.h"
#include "service/games/ComponentInstaller.h"
#include "service/games/GameInfoReader.h"
#include "service/games/GameOwner.h"
#include "service/games/PartnersData.h"
#include "service/games/WorkEnd.h"
#include "service/host/LogicPosts.h"
#include "service/host/PeriodicTimer.h"
#include "service/host/WaitingRequests.h"
#include "service/sysinfo/EventStore.h"
#include "service/sysinfo/HardwareInfo.h"
#include "service/sysinfo/NetStat.h"
#include "service/sysinfo/SystemInfo.h"
#include "service/sysinfo/TraceCleaner.h"

#include <Poco/AutoPtr.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace common::network {
class EventsServer;
}

namespace Json {
class Value;
}

namespace Poco {
namespace Crypto {
class Cipher;
class RSAKey;
} // namespace Crypto
namespace Util {
class AbstractConfiguration;
}
} // namespace Poco

namespace setting {
class Settings;
}

namespace data {
class GameInfoReaderFactory;
}

namespace service {

class AuthorizationManager;
class AutoUpdater;
class Controller;
class GMG;
class GameManager;
class WaitingRequests;
class WorkSequences;

class ServerLogic : public LogSource, public GameOwner, public InstallerObserver
{
public:
    using SessionPtr = common::network::SessionPtr;
    using Destination = common::network::OutgointMsgDestination::Type;
    // data: the request's "data" (an object where the entry asks for one); session: the asker.
    using MessageHandler = std::function<void(const Json::Value& data, const SessionPtr& session)>;

    // When a request reads the configuration afresh before it is served.
    enum class ConfigurationRead
    {
        Never,
        WhenFailed,
        Always
    };

    struct HandlerEntry
    {
        MessageHandler handler;
        bool dataMustBeObject = true;
        bool countsAsActivity = true;
        // Served only once no restart of the games is under way.
        bool needsGames = false;
        ConfigurationRead read = ConfigurationRead::Never;
    };

    static constexpr std::size_t kTrayQueueLimit = 100;

    // Reads its configuration through the controller and starts what it owns. Throws when the
    // process already has a downloader, for a "downloader.max.connections" of 0 or less, a
    // "gueServer.ports" item that is not a number, or a failing settings factory.
    explicit ServerLogic(Controller* controller);
    ~ServerLogic();
    // The stop's first step, once the link is shut: the games begin to stop now, so that their
    // end runs alongside the bridge's, and the end of the logic keeps this deadline for them.
    void beginGamesStop();

    ServerLogic(const ServerLogic&) = delete;
    ServerLogic& operator=(const ServerLogic&) = delete;

    // Adds a handler; a name already present keeps its first handler (two error lines).
    // Names match exactly (case-sensitive). Call before the server serves (the controller's
    // logic setup): the table is read without a lock afterwards.
    void registerHandler(const std::string& name, MessageHandler handler, bool dataMustBeObject, bool countsAsActivity,
                         bool needsGames = false);

    // The request reads the configuration afresh before it is served (the read waited for off
    // the link's thread): always, or while the last read failed.
    void readsConfiguration(const std::string& name, ConfigurationRead when);

    // Every received text of a session: the greeting, then dispatchMessage.
    void onMessage(const SessionPtr& session, const std::string& text);
    // Serves the request, or queues it while it must wait for the games' restart, for a
    // configuration read (no game known yet, or its handler reads afresh), or for the settings
    // another process changed to be read again (at most its wait; then it reads them as before).
    void dispatchMessage(const std::string& text, const SessionPtr& session);
    // Serves or refuses the requests whose wait is over (run thread; the controller calls it
    // after each restart and when a wait's time is up).
    void serveWaitingRequests();
    void onSessionOpened(const SessionPtr& session);
    void onSessionClosed(const SessionPtr& session);
    // The active session's user changed: the work a user who may no longer connect asked for
    // ends as at a cancel, and the updater links of such a user are closed. Run thread.
    void endWorkOfUsersNoLongerAllowed();

    // To the session when it is given and greeted, else to every greeted session of the
    // destination kind (nobody for None).
    void send(const std::string& text, const SessionPtr& session, Destination destination);
    // {"name": name, "data": data} to the session, or to every plug-in session without one;
    // a message that is not valid JSON is logged and error 731 goes in its place.
    void sendToWeb(const std::string& name, const std::string& data, const SessionPtr& session = nullptr);
    // A game's "status" to every plug-in session, as state: statuses of one game that wait for a
    // page that is behind merge there (the newest wins), so no page's burst fills another
    // page's queue.
    void sendGameStateToWeb(int gameId, const std::string& data);
    // The same envelope to every tray session; with launchTray, while a plug-in session is
    // connected and no tray is, the message waits for the tray, which is started (as the session
    // user served: the service's own work).
    void sendToTray(const std::string& name, const std::string& data, bool launchTray);
    // For a user's work (forUser, the user of an act, not root nor the service's own user): only
    // while that user may act, to that user's trays (and root's and the service's own), queued
    // for that user and a tray started as that user alone; otherwise dropped, logged.
    void sendToTray(const std::string& name, const std::string& data, bool launchTray,
                    const common::network::Asker& forUser) override;
    // The same for a uid at the standing of now (none: the service's own work).
    void sendToTray(const std::string& name, const std::string& data, bool launchTray, std::optional<unsigned> forUser);
    static bool isValidJson(const std::string& text);
    // What a request does that may wait (the disk, a child's start, a game's folders): asked on
    // the thread that serves pages, it runs on the key's sequence (a game's id, 0 the service's,
    // kStartsSequence the children's starts) in the order asked, a failure answered 716 to the
    // session as the dispatcher would; asked elsewhere, at once.
    // The session's later requests wait in its queue of waiting requests until the work is over
    // (whatever the work throws), so that a page hears its answers in the order it asked.
    static constexpr int kStartsSequence = -1;
    void offLinkThread(int key, const std::string& request, const SessionPtr& session, std::function<void()> work);

    // Error messages ("error"): to the session with the text (masked) as "extra"; to every
    // plug-in session without "extra".
    void sendMsgError(int code, const std::string& text, const SessionPtr& session);
    void sendGenericError(int code);
    // "sendStat" of type "problem" to every plug-in session (used by the page's error report).
    void sendProblemStat(const std::string& error, const std::string& errorCode);
    // The installation's identifier, "{" + UUID + "}" ("zelvoservice.zguid", read with or
    // without braces; made and stored braced when missing, nil or unusable), and its install
    // time in seconds since 1970 ("zinstalldate", stamped when missing, 0 or negative).
    std::string getZGuid();
    std::string getInstallDate();

    // The tray queue.
    // A message is queued for forUser (an act's user; a uid: that user at the standing of now;
    // none: the session user served), and given only to a tray of that user (or root's) while
    // the user may still act; one of another user is dropped, logged.
    void pushTrayMessage(const std::string& text, const common::network::Asker& forUser);
    void pushTrayMessage(const std::string& text, std::optional<unsigned> forUser = std::nullopt);
    bool popTrayMessage(std::string& text, int timeoutMilliseconds, std::optional<unsigned> trayUser = std::nullopt);
    std::size_t trayQueueSize() const;
    // Queues the message and starts the tray program (at most once every 10 s, as forUser, only
    // while that user may act) unless a tray session is connected.
    void extLaunchTrayApplication(const std::string& message, const common::network::Asker& forUser);

    // Identity and keys.
    void initIdentity();
    void loadApplicationGuid();
    void loadSecurityKeys();
    // The RSA (PKCS #1 v1.5) plain text of raw cipher bytes; the input unchanged, with a
    // warning, when there is no key. A failing decryption throws.
    std::string decrypt(const std::string& bytes);
    // Machine-scope data protection; "" on failure (logged).
    std::string protectData(const std::string& bytes);
    std::string unprotectData(const std::string& bytes);
    // The protected private key exactly as stored; "" when there is none.
    std::string storedProtectedKey();
    // Base64 in lines of 72 characters separated by CR LF, with "=" padding.
    static std::string toBase64(const std::vector<unsigned char>& bytes);
    // The SHA-1 digest of the text as 40 lower-case hexadecimal digits.
    static std::string sha1Hex(const std::string& text);

    const std::string& applicationGuid() const { return _applicationGuid; }
    const std::string& publicModulusBase64() const { return _publicModulusBase64; }
    const std::string& publicExponentBase64() const { return _publicExponentBase64; }
    const std::string& serviceVersion() const { return _serviceVersion; }
    const std::string& environment() const override { return _environment; }
    std::string gamesLastDir() const;
    int checkConfigFreq() const { return _checkConfigFreq; }
    int checkConfigFreqIfNoConnection() const { return _checkConfigFreqIfNoConnection; }
    int pluginSessionCount() const { return _pluginSessionCount; }
    int traySessionCount() const { return _traySessionCount; }
    common::network::EventsServer* eventsServer() const override { return _eventsServer.get(); }
    EventStore& eventStore() { return *_eventStore; }
    setting::Settings& settings() override { return *_settings; }
    Poco::Util::AbstractConfiguration& configuration() { return *_configuration; }
    const std::wstring& ownSessionUserName() const { return _ownSessionUserName; }
    Controller* controller() const { return _controller; }

    // "gueServer.ports": items between ";" (blanks trimmed, empty ones dropped), each a
    // decimal port; an item outside 1..65535 is refused with a log line. A text that is not a
    // number throws std::invalid_argument.
    std::vector<std::uint16_t> parseEventsPorts(const std::string& text);

    // "games.updater.stop-timeout": the milliseconds an updater has to end after a stop
    // before it is killed, given to every game manager; kDefaultUpdaterStopWait when the key
    // is absent. A text that is no whole number (blanks around it aside), or one below 0, is
    // logged and the default kept.
    static constexpr std::chrono::milliseconds kDefaultUpdaterStopWait{10000};
    std::chrono::milliseconds parseUpdaterStopWait(const std::string& text);
    std::chrono::milliseconds updaterStopWait() const { return _updaterStopWait; }

    // Games: the configuration-sensitive objects (registry, component installer, timer). A timer
    // that cannot start its thread is logged: the games go on without it (the configuration is
    // then read at the pages' requests) until the next restart.
    void startConfigurationWatch();
    // Stops the games (together, by gamesDeadline, else GameManager::kStopBound from now) and
    // ends the objects.
    void destroyConfigurationSensitiveObjects();
    void destroyConfigurationSensitiveObjects(std::chrono::steady_clock::time_point gamesDeadline);
    // Ends the configuration-sensitive objects and starts them anew on the games' restart
    // thread: the old games' end waits for their threads, which no page may wait for. Requests
    // made while one runs are served by one more restart; none starts once the logic ends. The
    // old games end by GameManager::kStopBound from the request. Without a thread for it (none
    // could be made) the restart runs on the caller's thread, logged.
    void restartConfigurationWatch();
    // From a restart's request until the last restart asked for has made the new games.
    bool restartUnderWay();
    // Whether the games' registry holds what a configuration read listed (none before the first
    // read after it was made).
    bool gamesListed();
    // A page request's fresh configuration check: the check runs on the page reads' thread,
    // and the request waits for it at most kPageReadWait. The check's error code (0, 728
    // network, 729 protocol, 730 other framework failure, 799 other); 728 when the
    // configuration's server has not answered within the wait, and at once while a check
    // that outlasted it (or that a page gave up) is still under way. Never called with the
    // logic mutex held. On the link's thread a request is served only once its read is over:
    // this is that read's outcome then, and nothing waits.
    int loadXmlConfig();
    static constexpr std::chrono::milliseconds kPageReadWait{3000};
    // One configuration check on the calling thread, then the dependency checks it made due
    // (they read files others may reach).
    int readConfigurationNow();
    // The same, skipped (728) when abandoned() says so once it is its turn to read.
    int readConfigurationNow(const std::function<bool()>& abandoned);
    bool isServiceUpdateRequired();
    void onConfigurationTimer();
    // The same rule as loadXmlConfig; the read's error code.
    int checkForUpdates(bool notifyChanges, const std::function<bool()>& abandoned = {});
    // The self-updater's predicate: no request for "auto.update.idlePeriod" seconds (default
    // 300) and no game updating.
    bool isIdleForSelfUpdate();
    std::shared_ptr<GMG> gameRegistry();
    // The configuration check itself: the document is fetched outside the logic mutex and
    // applied under it; new games and games whose checks changed are left with their
    // dependency check due. One check at a time.
    // A read cut (a restart, a page that gave up) or abandoned before it began fails as one
    // whose server cannot be reached. A page read (abandoned given) that meets another read
    // under way takes that one's outcome once it is over, and reads nothing itself.
    int readGameConfiguration(const std::function<bool()>& abandoned = {});
    // The document as read (what it held up to a failure, kept to be raised by the apply), and
    // the managers of the games the registry does not have yet, made before the logic's lock is
    // taken: each reads its record in the settings store, which may wait.
    struct ReadConfiguration
    {
        data::ConfigHeader header;
        std::vector<data::GameInfo> games;
        std::map<int, std::shared_ptr<GameManager>> made;
        std::exception_ptr failure;
    };
    ReadConfiguration readConfiguration(data::GameInfoReader& reader);
    std::shared_ptr<GameManager> makeManager(const data::GameInfo& info);
    // The managers a read made for games the registry did not take leave the updaters' events at
    // once rather than at their end, which runs later on a thread of its own: the manager a later
    // read makes for such a game is the one its updaters reach. No lock held (a leave waits for a
    // delivery under way).
    void leaveEventsOfUnusedManagers(const ReadConfiguration& read);
    void applyConfiguration(const ReadConfiguration& read);
    // 0 when the step returns; otherwise the error code of what it threw, logged.
    int configurationErrorOf(const std::function<void()>& step);
    // A page read for a request of the link's thread, never waited for there: the read to
    // wait for (the one under way or the next), or 0 with the outcome to serve the request
    // with at once (728 while a read that outlasted its wait or was given up is under way).
    // check: the read is a full check (checkForUpdates).
    std::uint64_t askPageRead(bool check, int& outcome);
    // Whether the read is over (or the reads end), with the outcome of the last one.
    bool pageReadDone(std::uint64_t wanted, int& outcome);
    // The page that waited for the read gives it up: the read holding the way is cut, and the
    // read is skipped if it has not begun.
    void givePageReadUp(std::uint64_t wanted);
    // A read that failed holds the next page read back a while (kFirstReadBackOff, doubled at
    // each failure up to the check's period): a failing server is asked a few times a second
    // at most, whatever the pages ask. A read that works, and a restart, end the back-off.
    // generation: the restarts' count as the read began (a read of older games is left out).
    static constexpr std::chrono::milliseconds kFirstReadBackOff{1000};
    void noteReadOutcome(int code, std::uint64_t generation);
    std::uint64_t readGeneration();
    void forgetReadFailures();
    // The page reads' thread, made at the first page read; false when it cannot be made.
    bool startPageReads();
    void runPageReads();
    void endPageReads();
    // The due dependency checks of every game, with no lock held.
    void checkDueDependencies();
    int configurationError();
    bool needUpdate();
    bool hasUpdate();

    // Game status reports.
    void notifyGameStatus(int gameId) override;
    void getGameStatus(int id, std::string& word, bool& paused);
    void sendGameStatus(int id, const std::string& word, bool withAction) override;
    void sendGameProgress(int id) override;
    void notifyAllGameStatuses();
    void notifyChangedGames();
    void sendAvailableServices();
    void handleGetStatus(const Json::Value& data, const SessionPtr& session);
    void handleGetAllStatuses(const Json::Value& data, const SessionPtr& session);
    void sendGameGenericError(int code, int gameId, const std::string& extra) override;

    // Game requests: "install", "update", "repair", "cancel", "pause", "resume". An accepted
    // request answers nothing (the status broadcasts tell the pages); a refused one is a game
    // error to every page (701 unknown game, 720 the service must be updated, 722 the status
    // forbids it, 723 bad install folder, 728/729/730/799 the configuration check failed). A
    // member of the wrong type throws (716 by the dispatcher).
    void handleInstall(const Json::Value& data, const SessionPtr& session);
    void handleUpdate(const Json::Value& data, const SessionPtr& session);
    void handleRepair(const Json::Value& data, const SessionPtr& session);
    void startUpdate(const Json::Value& data, const SessionPtr& session, bool repair);
    // The parts of install and update that walk the game's folders and start its run.
    void install(const std::shared_ptr<GMG>& registry, const std::shared_ptr<GameManager>& manager, int id,
                 const std::string& path, bool full, bool createShortcut, const SessionPtr& session,
                 const common::network::Asker& asker);
    void runUpdate(const std::shared_ptr<GameManager>& manager, bool full, bool repair, const SessionPtr& session,
                   const common::network::Asker& asker);
    // Whether the manager is still one of the games; else the asker hears that a restart ended
    // the request (722).
    bool gameStillServed(const std::shared_ptr<GameManager>& manager, const std::string& request,
                         const SessionPtr& session);
    void handleCancel(const Json::Value& data, const SessionPtr& session);
    void handlePause(const Json::Value& data, const SessionPtr& session);
    void handleResume(const Json::Value& data, const SessionPtr& session);
    // The folder that holds an install folder, with a trailing backslash ("D:\Games\Foo" and
    // "D:\Games\Foo\" give "D:\Games\"; a drive's root gives itself).
    static std::string installParentFolder(const std::string& installFolder);
    // The bytes free where a game's normal install folder would be, when it may be the game's:
    // Windows could name it, it neither holds, lies in nor contains another game's installation
    // (or one under way), the host can have it and the user may, no other user (root
    // aside) may write in it, nor own or write in a folder above it without the sticky bit, and
    // its volume answers. 0 (with the reason logged) when it may not
    // be; nothing is made or stored either way. For "install" and "changeDefaultInstallDir"
    // alike ("changeDefaultInstallDir" of the game's own folder does not ask). kept: the form
    // to store, as the walk found it: its existing names spelt as the host has them (a
    // trailing separator kept), so that a name of another case made beside one of them later
    // leads nowhere else.
    // The folder is judged for user, the user of the asker's request.
    std::uint64_t usableInstallFolder(const GMG& registry, int id, const std::string& folder, std::string& kept,
                                      const Utilities::FolderUser& user);

    // Play requests: "play", "playEncrypted", "dependencyCheck", "installComponent". An
    // accepted play answers nothing (the game's status and errors tell the pages); refusals
    // are game errors to every page (701, 720, 728/729/730/799 and the manager's own), or for
    // an encrypted payload that cannot be read, 709 to the asker alone, never echoing what the
    // payload held; a payload made for another PC is 727 for every page.
    void handlePlay(const Json::Value& data, const SessionPtr& session);
    void handlePlayEncrypted(const Json::Value& data, const SessionPtr& session);
    void play(const Json::Value& data, const SessionPtr& session, bool encrypted);
    void handleDependencyCheck(const Json::Value& data, const SessionPtr& session);
    void handleInstallComponent(const Json::Value& data, const SessionPtr& session);
    // Standard Base64 over the whole text; a character outside the alphabet throws.
    static std::string decodeBase64(const std::string& text);
    // The PC's hardware identity, made at the start (initIdentity), outside its lock, and kept.
    HardwareInfo& hardwareInfo();
    // "appIdentity" to the asker: the application GUID, the SHA-1 of the hardware identifier
    // and the public key ("<modulus>;<exponent>", Base64).
    void handleGetAppIdentity(const Json::Value& data, const SessionPtr& session);
    // "games.launcher-filter.timeout": seconds of the pre-launch request's connect and
    // receive waits (30 by default), given to every game manager.
    std::chrono::milliseconds launcherFilterTimeout() const { return _launcherFilterTimeout; }

    // Tray entries and the icon.
    void sendTrayStatus(int id, const std::string& word);

    // Install-folder requests. The folder proposed for a game: its own folder when it has one,
    // else the preferred games folder, or the fixed drive with the most room plus "Games\",
    // followed by the game's name; "" (after 701) for an unknown game.
    std::string defaultInstallDir(int id);
    void handleGetDefaultInstallDir(const Json::Value& data, const SessionPtr& session);
    // Stores a valid folder of an idle game that nobody works on (723 invalid, 722 busy);
    // another folder than the stored one (normal forms, case ignored) asks for a full update.
    void handleChangeDefaultInstallDir(const Json::Value& data, const SessionPtr& session);
    void changeDefaultInstallDir(int id, const std::string& value, const common::network::Asker& asker);
    // Starts the ui program with the request; its "setUIDirSelected" (taken once per dialog, from
    // a ui session of the user the dialog was started for or root's) goes on to the asking page's
    // session only.
    void handleBrowseDir(const Json::Value& data, const SessionPtr& session);
    void handleSetUIDirSelected(const Json::Value& data, const SessionPtr& session);
    // A dialog started for the page session's request, for the given user: its ticket; link's
    // thread.
    std::uint64_t expectDialogAnswer(int sessionId, const common::network::Asker& user);
    // The page session's dialog of that ticket is not started after all; link's thread.
    void withdrawDialog(int sessionId, std::uint64_t ticket);
    // The program of the page session's dialog of that ticket, named while the dialog is awaited;
    // one whose dialog was ended while it started is ended now. Link's thread.
    void holdDialogProgram(int sessionId, std::uint64_t ticket, const platform::KeptChild& program);
    // The dialogs whose users a switch left out are answered by nobody and their programs ended;
    // link's thread.
    void endDialogsOfUsersLeftOut();
    // A page's dialogs go with it: answered by nobody, their programs ended. Link's thread.
    void endDialogsOfPage(int sessionId);
    // Whether a ui program of the peer's user (root's: any) may answer a dialog the page session
    // awaits, its user not left out since; the answer is taken. Link's thread.
    bool takeDialogAnswer(int sessionId, const std::optional<unsigned>& peer);

    // Data, settings and versions. Page data items are settings "zelvoservice.data.<name>";
    // names are [A-Za-z0-9_-]{1,64} and at most "zelvoservice.data.max-items" (configuration,
    // default 1000) items exist; anything else is refused with 709 and stores nothing.
    static bool isPageDataName(const std::string& name);
    void handleSetData(const Json::Value& data, const SessionPtr& session);
    // The page's setting, answered with an error if its commit fails; a page item whose commit
    // fails is told again as stored to the asker's pages.
    void storeForPage(const std::string& request, const std::string& key, const std::string& value,
                      const SessionPtr& session);
    void handleGetData(const Json::Value& data, const SessionPtr& session);
    // The page item as stored, told as getData tells it.
    void tellStoredPageData(const std::string& name);
    // A plain name ([A-Za-z0-9_.-], no "..") other than the current one rebuilds the games for
    // that environment; another name is refused with 709.
    void handleSetEnvironment(const Json::Value& data, const SessionPtr& session);
    // Starts an idle game's options program when its name stays inside the game folder.
    void handleConfigure(const Json::Value& data, const SessionPtr& session);
    void handleLogError(const Json::Value& data, const SessionPtr& session);
    // "reloadPlugin" when the page's plug-in is older than the installed library; nothing when
    // no library is installed.
    void handlePluginVersion(const Json::Value& data, const SessionPtr& session);
    void handleGetVersions(const Json::Value& data, const SessionPtr& session);
    void handleGetFeature(const Json::Value& data, const SessionPtr& session);

    // Network diagnostics: "getPingStat" runs TNetStat towards "ip" on a thread of its own
    // and sends its "connection" record. At most "diagnostics.max-runs" (default 4) run at
    // once, a request beyond is logged and dropped. stopPingThreads (all) and
    // stopPingThreadsOf (the runs a page asked, at its going) end the runs under way within a
    // few tenths of a second, their lookups too, and keep their records from being sent; a run
    // asked after them runs. Only stopPingsForGood, at the logic's end, keeps later ones from
    // running; no one waits for the runs but awaitPingRuns, there.
    void handleGetPingStat(const Json::Value& data, const SessionPtr& session);
    void sendPingStat(const std::string& ip, const std::shared_ptr<std::atomic<bool>>& stop,
                      const common::network::Asker& asker);
    void stopPingThreads();
    void stopPingsForGood();
    void stopPingThreadsOf(int sessionId);
    void awaitPingRuns();
    std::size_t pingThreadCount();

    // Statistics. "pcspec" at most once a second ("zelvoservice.pcslt").
    void handleGetPCSpecStat(const Json::Value& data, const SessionPtr& session);
    void sendPCSpecStat();
    // Two "track" messages to the asker: the pending system-information event (or []), then
    // the oldest stored tracking events that fit one message; the rest stay stored.
    void handleGetTrackingData(const Json::Value& data, const SessionPtr& session);
    // The system-information event the next tracking-data request hands over (a JSON array
    // text; empty: none). Under the logic mutex.
    void setPendingSystemInfoEvent(const std::string& event);
    std::string pendingSystemInfoEvent();
    // A tick's system-information work: collects when sys-info.dat is more than 7 days old
    // (or missing) and keeps a non-empty event as the pending one. Failures are logged.
    void checkSystemInformation();
    // Accounts: "signIn" and "signOut" go to the accounts manager, which exists only when
    // "notifications.enabled" is true; without it they change nothing.
    void handleSignIn(const Json::Value& data, const SessionPtr& session);
    void handleSignOut(const Json::Value& data, const SessionPtr& session);

    // GameOwner / InstallerObserver.
    std::string osVersion() const override { return _osVersion; }
    std::shared_ptr<ComponentInstaller> componentInstaller() override;
    PartnersData& partnersData() override { return _partnersData; }
    // service::gameMayUseFolder over the current registry for the user (mayUseGameFolder: the
    // session user served, the service's own work); nothing held without one.
    Utilities::HeldFolder mayUseGameFolder(int gameId, const std::string& folder,
                                           Utilities::MissingFolders missing) override;
    Utilities::HeldFolder mayUseGameFolderFor(int gameId, const std::string& folder, Utilities::MissingFolders missing,
                                              const Utilities::FolderUser& user) override;
    std::string installationGuid() override { return getZGuid(); }
    std::string installationDate() override { return getInstallDate(); }
    void sendToPages(const std::string& name, const std::string& data) override { sendToWeb(name, data); }
    // The icons address of the last configuration read; takes the logic mutex.
    std::string iconsUrl() override;
    // Asked on the thread that serves pages, the append is left to the service's own work: the
    // store's lock is held across its rewrite, which waits for the disk.
    void addTrackingEvent(const std::string& event, const std::string& gameName, int gameId) override;
    void onComponentStateChanged(const ComponentPtr& component) override;
    void onComponentStateChanged(Component* component) override;

private:
    void registerGameHandlers();
    void registerPageRequestHandlers();
    using RequestHandler = void (ServerLogic::*)(const Json::Value&, const SessionPtr&);
    void registerRequest(const std::string& name, RequestHandler handler, bool dataMustBeObject, bool countsAsActivity,
                         bool needsGames = false);
    void registerAccountHandlers();
    void startAccounts();
    void registerGameRequestHandlers();
    void registerPlayHandlers();
    // The password of a "playEncrypted" payload; false when the request ended (the error sent).
    bool readEncryptedPassword(const Json::Value& data, int id, const SessionPtr& session, std::string& password);
    // Starts the run of a game already moved to updating: the one road of every install,
    // update and repair to the manager. When the run throws, the game goes back to idle (and
    // the pages hear it) before the failure goes on. The folder is walked where the run starts
    // (GameManager::update, or the install request), made for the user of its asker where it is
    // missing; a folder the game may not use is refused there (723, the game idle again,
    // nothing of the run written, the stored record kept).
    void startRun(GameManager& manager, const std::function<void()>& run);
    // Whether work handed off for the session is under way: its requests wait meanwhile.
    bool atWork(const SessionPtr& session) const;
    // The session's work is over: its requests that waited go on from the head of its queue,
    // until one hands work off again. On the link's thread.
    void resumeSession(const SessionPtr& session);
    void evaluateServiceVersions();
    void logHeaderChanges();
    void trayIconStep(const std::string& icon);
    // The last icon word sent to trays, "" before the first.
    std::string lastTrayIcon();
    // Creates the process's downloader with the message logic and destroys it with it.
    struct DownloaderHolder
    {
        DownloaderHolder();
        ~DownloaderHolder();
    };

    void greet(const SessionPtr& session, const std::string& text);
    // The request, as parsed (a text that is no JSON object is answered with 707).
    void serveMessage(const std::string& text, const Json::Value& message, bool isObject, const SessionPtr& session);
    // The request named, when it is one that waits for the games during a restart.
    bool needsGames(const Json::Value& message) const;
    // 722 to the asker: the request waited for the games' restart as long as it may.
    void refuseWhileRestarting(const std::string& text, const SessionPtr& session, const char* why);
    // The page whose request started the game's work (a launch, or a run), when it started one:
    // the work's starts before the request tell.
    void noteWorkAsker(const std::shared_ptr<GameManager>& manager, WorkEnd& work, std::uint64_t startsBefore,
                       const std::string& request, const SessionPtr& session);
    // Who asks with the session's request: the asker taken as the request came (its user, the
    // standing's generation then, and the session user served then, whom root's requests act for),
    // while it or the work it handed off is served on this thread; otherwise taken now.
    static common::network::Asker askerOf(const SessionPtr& session);
    // What a request or its work does on a thread runs under a common::network::ActScope keyed by
    // its session: what it tells every page goes only to the pages that hear that act.
    using ActScope = common::network::ActScope;
    // Whether work the asker asked may take its next step for that user (a folder made, a run or
    // a launch started, a setting written); logged when not, and the work stops there as at a
    // cancel. A switch seen since the ask left the asker out for good.
    bool askerMayAct(const common::network::Asker& asker, const std::string& request, int gameId);
    // 722 to each page whose work a restart ends, once; the work ended so starts nothing more.
    // Called as the restart begins to end the games, before its waiting requests are served.
    void tellWorkEndedByRestart();
    // Whether the games' configuration comes from a server (not a file of this machine).
    bool configurationIsRemote();
    // Whether the request needs a configuration read before it is served; check: a full check
    // (no game known yet).
    bool needsConfigurationRead(const Json::Value& message, bool isObject, bool& check);
    // What a request waits for of the configuration: a read (its number), or none with the
    // outcome known at once, or nothing at all.
    struct ParkedRead
    {
        std::uint64_t wanted = 0;
        std::optional<int> outcome;
    };
    // Asks the read the request needs as it comes: the one under way, or the next.
    ParkedRead askReadFor(const Json::Value& message, bool isObject);
    // Serves the request, or asks its read: the read it must wait for, 0 once served.
    std::uint64_t serveOrAskRead(const std::string& text, const Json::Value& message, bool isObject,
                                 const SessionPtr& session);
    // Serves the request whose read is over: loadXmlConfig gives the outcome meanwhile. One that
    // needs the games while none are listed is answered the read's failure instead.
    void serveAfterRead(const std::string& text, const Json::Value& message, bool isObject, const SessionPtr& session,
                        int outcome);
    // The outcome of the read the request being served waited for; 0 when it needed none. The
    // handlers take it and never read again.
    int servedReadOutcome() const;
    // Queues the request (for the restart, or for the read it needs).
    void park(const std::string& text, const SessionPtr& session, bool games, const ParkedRead& read);
    // Whether the waiting request's asker may no longer act (a switch since it came left it out):
    // its page is closed then, logged, and the request is not carried out.
    bool askerLeft(const WaitingRequests::Request& request);
    // The waiting request whose time is up: given its read's outcome (728 when the read is not
    // over; the read is given up), refused with 722 only where the restart alone held it. false
    // when it waits on (a read of a file of this machine).
    bool answerAtDeadline(WaitingRequests::Request& request);
    // The request needs the games and its read went well, yet no read has listed the games of the
    // registry it would be served by (the read was of an environment left meanwhile, or of games
    // a restart ended): it must not be told that a listed game is unknown.
    bool readLeftGamesUnlisted(const WaitingRequests::Request& request, int outcome);
    // The code to the asker alone: its read failed while the games restart, so no handler can
    // take it.
    void refuseUnread(const std::string& text, const SessionPtr& session, int code);
    void serveRequest(const HandlerEntry& entry, const std::string& name, Json::Value data, const SessionPtr& session);
    void logModuleVersions();
    void logOperatingSystemVersion();
    void startEventsServer();
    void storeProtectedKey(const std::string& keyText);
    std::string passPhrase() const;

    std::map<std::string, HandlerEntry> _handlers;

    struct TrayMessage
    {
        std::string text;
        common::network::Asker forUser;
    };
    std::deque<TrayMessage> _trayQueue;
    mutable std::mutex _trayQueueMutex;
    std::condition_variable _trayQueueChanged;
    std::mutex _trayStartMutex;
    std::int64_t _lastTrayStartTime = 0;

    // Taken by the link's thread: never held across a wait.
    platform::CheckedMutex _logicMutex{"the message logic's lock", platform::CheckedMutex::PageTakes};
    std::unique_ptr<common::network::EventsServer> _eventsServer;
    std::vector<std::uint16_t> _eventsPorts;
    Controller* _controller;
    std::atomic<int> _pluginSessionCount{0};
    std::atomic<int> _traySessionCount{0};
    std::string _gamesLastDir;
    mutable std::mutex _gamesLastDirMutex;
    std::string _environment;
    bool _shuttingDown = false;
    // Set first at the stop, without a lock: ends a configuration download under way.
    std::atomic<bool> _stopAsked{false};
    // When beginGamesStop told the games to end by; the epoch when it has not.
    std::atomic<std::chrono::steady_clock::time_point> _gamesStopDeadline{};
    std::shared_ptr<setting::Settings> _settings;
    // The answers of the pages' settings writes, once committed.
    LogicPosts _writeAnswers{_controller};
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> _configuration;

    std::unique_ptr<Poco::Crypto::RSAKey> _privateKey;
    Poco::AutoPtr<Poco::Crypto::Cipher> _cipher;
    std::string _applicationGuid;
    std::string _privateKeyText;
    std::string _publicModulusBase64;
    std::string _publicExponentBase64;
    std::string _serviceVersion;
    std::atomic<std::int64_t> _lastActivityTime;
    // The user of the service's own session (its account outside one): fixed for the process,
    // so read once here, never on the link's thread (logind's state, the user database).
    const std::wstring _ownSessionUserName;
    std::unique_ptr<EventStore> _eventStore;
    int _checkConfigFreq = 600;
    int _checkConfigFreqIfNoConnection = 10;
    std::chrono::milliseconds _updaterStopWait{kDefaultUpdaterStopWait};
    std::chrono::milliseconds _launcherFilterTimeout{30000};
    std::unique_ptr<HardwareInfo> _hardwareInfo;
    platform::CheckedMutex _hardwareInfoMutex{"the hardware facts' lock", platform::CheckedMutex::PageTakes};
    // The folder the PC's hardware and system are read below ("sysinfo.probe.root").
    std::string _probeRoot = "/";
    std::unique_ptr<SystemInfo> _systemInfo;
    // Set once the constructor has set up the identity (the timer already runs then).
    std::atomic<bool> _identityReady{false};
    DownloaderHolder _downloader;

    std::string _osVersion;
    PartnersData _partnersData{false};
    std::unique_ptr<data::GameInfoReaderFactory> _readerFactory;
    // Held by a configuration check for its whole run.
    std::mutex _readMutex;
    // The page reads: asked by the link's thread, run by their own thread.
    std::mutex _pageReadMutex;
    std::condition_variable _pageReadChanged;
    bool _pageReadAsked = false;
    bool _pageReadRunning = false;
    bool _pageReadsEnding = false;
    bool _pageCheckAsked = false;
    std::uint64_t _pageReadsDone = 0;
    // The last page read a page gave up on.
    std::uint64_t _pageReadGivenUp = 0;
    int _pageReadCode = 0;
    // The back-off after failed reads: no page read begins before notBefore; one asked that
    // could not end within its wait is answered at once with the failure's code.
    std::chrono::steady_clock::time_point _pageReadNotBefore;
    std::chrono::milliseconds _pageReadBackOff{0};
    int _backOffCode = 0;
    std::uint64_t _readGeneration = 0;
    // The outcome of the read of the request being served on the link's thread.
    std::optional<int> _readOutcome;
    // The configuration reads, counted as each begins, and the one to cut; while a restart
    // stops the timer every read is cut.
    std::atomic<std::uint64_t> _readNumber{0};
    std::atomic<std::uint64_t> _readCut{0};
    std::atomic<int> _readsCutForRestart{0};
    std::chrono::steady_clock::time_point _pageReadStarted;
    std::thread _pageReadThread;
    std::shared_ptr<GMG> _gameRegistry;
    // A configuration read has put its games into _gameRegistry (set under the logic mutex, read
    // without it on the link's thread): until then a request that needs the games waits for one.
    std::atomic<bool> _gamesListed{false};
    std::shared_ptr<ComponentInstaller> _componentInstaller;
    // The games' restart thread (restartConfigurationWatch) and what it is asked.
    void runRestarts();
    // One restart: the old games ended by the deadline, the new ones made (unless the logic
    // ends); false when making them failed (logged). Throws nothing.
    bool restartOnce(std::chrono::steady_clock::time_point deadline);
    // The restart on the calling thread, when the restart thread could not be made.
    void restartHere();
    void restartDone();
    void endRestarts();
    // Waits for the ends that run on threads of their own (common::awaitOwnThreadEnds) until the
    // games' deadline, and at least kEndsAfterTheGames; logged when they outlast it.
    void awaitGamesEnds(std::chrono::steady_clock::time_point gamesDeadline);
    static constexpr std::chrono::milliseconds kEndsAfterTheGames{1000};
    std::mutex _restartMutex;
    std::condition_variable _restartWake;
    bool _restartWanted = false;
    bool _restartUnderWay = false;
    bool _restartsEnding = false;
    std::chrono::steady_clock::time_point _restartDeadline;
    std::thread _restartThread;
    // Who asked for each game's work under way; the restart thread takes them.
    struct WorkAsker
    {
        std::weak_ptr<SessionPtr::element_type> session;
        std::weak_ptr<GameManager> manager; // owns the work the entry is keyed by
        std::string request;
        std::optional<unsigned> uid;  // the user of the asking page's process
        std::uint64_t generation = 0; // the standing's generation when the work was noted
    };
    std::mutex _workAskersMutex;
    std::map<WorkEnd*, WorkAsker> _workAskers;
    // The requests that wait for the restart; run thread only.
    std::unique_ptr<WaitingRequests> _waitingRequests;
    PeriodicTimer _configurationTimer;
    std::atomic<long> _configurationPeriod{0};
    std::int64_t _lastConfigurationCheck = 0;
    int _configurationError = 0;
    data::ConfigHeader _currentHeader;
    data::ConfigHeader _previousHeader;
    bool _needUpdate = false;
    bool _hasUpdate = false;
    // Made by the first check that finds a newer service; kept until the logic ends.
    std::unique_ptr<AutoUpdater> _autoUpdater;
    bool _environmentChanged = false;
    std::string _pendingSystemInfoEvent;
    // A run under way: its own stop, and the page that asked it (-1 none).
    struct PingRun
    {
        std::shared_ptr<std::atomic<bool>> stop;
        int session = -1;
    };
    // Never held across a wait.
    std::mutex _pingMutex;
    std::condition_variable _pingEnded;
    std::vector<PingRun> _pingRuns;
    // Set at the logic's end only: a run asked after it starts stopped.
    std::atomic<bool> _stopPing{false};
    TNetStat::Options _pingOptions;
    int _maxPingRuns = 4;
    std::unique_ptr<TraceCleaner> _traceCleaner;
    // Made before anything posts work, ended before what the work uses.
    std::unique_ptr<WorkSequences> _workSequences;
    // By session id: how many of its requests' work is under way (its later requests wait in
    // _waitingRequests meanwhile). On the link's thread only.
    std::map<int, int> _sessionsAtWork;
    // A dialog a page asked for: its ticket and the user whose ui program may answer it, once,
    // while that user was not left out by a switch since.
    struct DialogAsked
    {
        std::uint64_t ticket;
        common::network::Asker user;
        std::optional<platform::KeptChild> program; // once started: its launcher, which leads its group
    };
    // Ended, answered by nobody: its program, if any, goes with it.
    void endDialog(int sessionId, const DialogAsked& dialog);
    // By page session id, its dialogs (a few at most). On the link's thread only.
    std::map<int, std::deque<DialogAsked>> _dialogsAsked;
    // Dialogs ended while their programs started: each is ended as soon as it is named.
    std::set<std::uint64_t> _dialogsEndedStarting;
    std::uint64_t _lastDialogTicket = 0;
    // The tray icon word is shared by the network thread and the managers' threads.
    std::mutex _trayIconMutex;
    std::string _lastTrayIcon;
    // Last, so that a failed construction ends it first; the destructor releases it first.
    std::shared_ptr<AuthorizationManager> _authorizationManager;
};

} // namespace service
