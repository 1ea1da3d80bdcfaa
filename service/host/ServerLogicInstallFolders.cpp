// The install-folder requests of the message logic: the folder proposed for a game, a page's
// own choice of folder, and the folder dialog, which the ui program shows in the user's
// session and answers over its own session.
#include "service/host/ServerLogic.h"

#include "common/HeldFolder.h"
#include "common/JsonText.h"
#include "common/Log.h"
#include "common/TextConversion.h"
#include "common/network/LinkUsers.h"
#include "common/network/Session.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "service/games/ActingUser.h"
#include "service/games/DiskSpace.h"
#include "service/games/ErrorCode.h"
#include "service/games/FolderGuards.h"
#include "service/games/GMG.h"
#include "service/games/Game.h"
#include "service/games/GameManager.h"
#include "service/games/InstallPath.h"
#include "service/games/ProcessLaunch.h"
#include "service/games/ProgramPaths.h"
#include "service/host/CommunicatorZelvo.h"
#include "service/host/Controller.h"
#include "service/host/ErrorCodes.h"
#include "service/host/RequestMembers.h"
#include "service/settings/Settings.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/UTF8String.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>

namespace service {

namespace {

using common::network::OutgointMsgDestination;

// Takes the first dialog of the page session that matches; whether there was one.
template<typename Dialogs, typename Matches>
bool takeDialog(Dialogs& dialogs, int sessionId, const Matches& matches)
{
    const auto page = dialogs.find(sessionId);
    if (page == dialogs.end())
        return false;
    auto& asked = page->second;
    const auto dialog = std::find_if(asked.begin(), asked.end(), matches);
    const bool found = dialog != asked.end();
    if (found)
        asked.erase(dialog);
    if (asked.empty())
        dialogs.erase(page);
    return found;
}

// A page's dialog while its start is under way: withdrawn when let go unless kept, on whichever
// thread and however its work ended (not begun, refused, failed, thrown).
class DialogTicket
{
public:
    DialogTicket(Controller& controller, int sessionId, std::uint64_t ticket)
        : _controller(controller)
        , _sessionId(sessionId)
        , _ticket(ticket)
    {
    }
    DialogTicket(const DialogTicket&) = delete;
    DialogTicket& operator=(const DialogTicket&) = delete;
    ~DialogTicket() { withdraw(); }
    // Not started after all: withdrawn before the page may hear why, so that nothing the page
    // or a ui program sends after that finds it open.
    void withdraw()
    {
        if (_settled.exchange(true) || _ticket == 0)
            return;
        try
        {
            _controller.postToLogic([sessionId = _sessionId, ticket = _ticket](ServerLogic& logic) {
                logic.withdrawDialog(sessionId, ticket);
            });
        }
        catch (...)
        {
            // Nothing to withdraw on: the controller's run ends, and its pages with it.
        }
    }
    // Its ui program started: its answer is awaited, and the program is named with the dialog, to
    // be ended should the dialog end unanswered (its page gone, its user left out by a switch).
    void keep(platform::Process program)
    {
        if (_settled.exchange(true) || _ticket == 0)
            return;
        // Nobody's zombie once it ends unanswered (a chooser cancelled): the keeper collects it.
        const platform::KeptChild held = program.letRunOn();
        try
        {
            _controller.postToLogic([sessionId = _sessionId, ticket = _ticket, held](ServerLogic& logic) {
                logic.holdDialogProgram(sessionId, ticket, held);
            });
        }
        catch (...)
        {
            // Nothing to hold it on: the controller's run ends; the program runs on by itself.
        }
    }

private:
    Controller& _controller;
    const int _sessionId;
    const std::uint64_t _ticket;
    std::atomic<bool> _settled{false}; // kept or withdrawn
};

// The persisted status of a game whose next run must be a full update.
constexpr int kFullUpdatePending = 5;

// How long a folder change of an idle game waits for a run's end to let go of the game.
constexpr std::chrono::milliseconds kRunEndWait(2000);

std::string withForwardSlashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The normal Windows form of a folder a page sent; false when it is no install folder.
bool normalInstallFolder(const std::string& text, std::string& folder)
{
    try
    {
        std::wstring normal;
        if (!Helper::NormalizeInstallPath(common::toWide(text), normal))
            return false;
        folder = common::toUtf8(normal);
        // "D:\Games\Foo\" and "D:\Games\Foo" are one folder; a drive's root keeps its separator.
        if (folder.size() > 3 && folder.back() == '\\')
            folder.pop_back();
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Whether two folders are one, as Windows names them: normal forms, case ignored.
bool sameFolder(const std::string& normalFolder, const std::string& stored)
{
    std::string other;
    return normalInstallFolder(stored, other) && Poco::UTF8::icompare(normalFolder, other) == 0;
}

// The game's folder as its settings keep it; read without the game's lock, which the link's
// thread takes, since a read may wait for the store's writer.
std::string storedFolder(GameManager& manager)
{
    return manager.settings()->getString("path", "");
}

} // namespace

std::uint64_t ServerLogic::usableInstallFolder(const GMG& registry, int id, const std::string& folder,
                                               std::string& kept, const Utilities::FolderUser& user)
{
    if (!Utilities::windowsAllowsFolderPath(folder))
    {
        LOG_ERROR(logger(), "The folder '" << folder << "' has a name Windows refuses");
        return 0;
    }
    // Judged where its missing folders would be made; nothing is made.
    const Utilities::HeldFolder held =
        gameMayUseFolder(registry, *_settings, id, folder, Utilities::MissingFolders::Judge, logger(), user);
    if (!held)
        return 0;
    kept = held.windowsPath();
    if (folder.size() > 3 && folder.back() == '\\' && !kept.empty() && kept.back() != '\\')
        kept += '\\';
    return Helper::GetFreeDiskSpace(kept);
}

std::string ServerLogic::defaultInstallDir(int id)
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
    {
        sendGameGenericError(error::UnknownGame, id, "");
        return std::string();
    }
    const std::string path = manager->installPath();
    if (!path.empty())
        return path;

    std::string folder;
    {
        std::lock_guard<std::mutex> lock(_gamesLastDirMutex);
        if (!_gamesLastDir.empty() && _gamesLastDir.back() != '\\' && _gamesLastDir.back() != '/')
            _gamesLastDir += '\\';
        folder = _gamesLastDir;
    }
    const std::int64_t size = manager->descriptor().size;
    if (folder.empty() || static_cast<std::int64_t>(Helper::GetFreeDiskSpace(folder)) < size)
    {
        folder = Helper::SelectBestDrive();
        LOG_INFO(logger(), "SelectBestDrive returns: " << folder);
        folder += "Games\\";
    }
    try
    {
        folder = Poco::Path(folder, Poco::Path::PATH_WINDOWS).toString(Poco::Path::PATH_WINDOWS);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.displayText() << " while processing path: " << folder);
        return "C:\\";
    }
    if (folder.empty() || folder.back() != '\\')
        folder += '\\';
    return folder + manager->gameName();
}

void ServerLogic::handleGetDefaultInstallDir(const Json::Value& data, const SessionPtr& session)
{
    const int id = intMember(data, "serviceId");
    // The drives' free space is asked in the game's order.
    offLinkThread(id, "getDefaultInstallDir", session, [this, id] {
        const std::string folder = withForwardSlashes(defaultInstallDir(id));
        sendToWeb("setDefaultInstallDir", common::JsonText().addInt("serviceId", id).addString("path", folder).str());
    });
}

void ServerLogic::handleChangeDefaultInstallDir(const Json::Value& data, const SessionPtr& session)
{
    const int id = intMember(data, "serviceId");
    const std::string value = textMember(data, "value");
    // The folders are walked and the choice stored in the game's order.
    offLinkThread(id, "changeDefaultInstallDir", session,
                  [this, id, value, asker = askerOf(session)] { changeDefaultInstallDir(id, value, asker); });
}

void ServerLogic::changeDefaultInstallDir(int id, const std::string& value, const common::network::Asker& asker)
{
    if (!askerMayAct(asker, "changeDefaultInstallDir", id))
        return;
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
        return sendGameGenericError(error::UnknownGame, id, "");
    std::string folder;
    if (!normalInstallFolder(value, folder))
        return sendGameGenericError(error::InvalidPath, id, "");
    // The game's own folder changes nothing, busy or not: the checks guard a folder to be stored.
    if (!sameFolder(folder, storedFolder(*manager)))
    {
        // The checks of an install into the folder, short of making it: a folder stored here is
        // where the next update goes.
        std::string kept;
        if (usableInstallFolder(*registry, id, folder, kept, folderUserOf(common::network::actingUser(asker))) == 0)
            return sendGameGenericError(error::InvalidPath, id, "");
        // A run or launch holds the game's lock; its folder must not move under it. A run's end
        // tells the pages the game is idle before it lets go of the lock: a change that follows
        // that word waits the moment for it.
        const bool idle = manager->liveStatus() == kIdle;
        FastMutex::ScopedLock gameLock(*manager->game(), idle ? kRunEndWait : std::chrono::milliseconds(0), _stopAsked);
        if (!gameLock || manager->liveStatus() != kIdle)
        {
            LOG_WARNING(logger(), "The folder of game " << id << " is not changed while the game is busy");
            return sendGameGenericError(error::StatusForbids, id, "");
        }
        // The status goes first: a service ended between the two writes then finds the old
        // folder waiting for a full update, never the new one taken for installed. Both are
        // committed without the manager's lock, which the link's thread takes: the game's own
        // lock, held here, keeps runs and launches out meanwhile.
        // Each commit may wait for the store: the asker is judged again after each.
        if (!askerMayAct(asker, "changeDefaultInstallDir", id))
            return;
        manager->setPersistedStatus(kFullUpdatePending);
        if (!askerMayAct(asker, "changeDefaultInstallDir", id))
            return;
        manager->storeInstallPath(kept);
        if (!askerMayAct(asker, "changeDefaultInstallDir", id))
            return;
    }

    Json::Value answer(Json::objectValue);
    answer["serviceId"] = id;
    answer["path"] = withForwardSlashes(folder);
    sendToWeb("changeDefaultInstallDir", common::toJsonString(answer));
}

void ServerLogic::handleBrowseDir(const Json::Value& data, const SessionPtr& session)
{
    Json::Value copy = data;
    const int id = intMember(data, "serviceId");
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::string key = registry ? registry->installKey(id) : std::string();
    copy["sessionId"] = session ? session->id() : 0;
    copy["path"] = withForwardSlashes(textMember(data, "path"));
    if (!key.empty())
        copy["installKey"] = key;
    const std::string text = "{\"name\": \"browseDir\", \"data\": " + common::toJsonString(copy) + "}";
    const int sessionId = session ? session->id() : 0;
    const std::uint64_t ticket =
        session ? expectDialogAnswer(sessionId, common::network::actingUser(askerOf(session))) : 0;
    // A dialog that is not started is answered by nobody, whichever way its start is not reached:
    // the ticket goes with the work, and is withdrawn unless kept once the ui program started.
    auto dialog = std::make_shared<DialogTicket>(*_controller, sessionId, ticket);
    // The dialog runs on by itself; its answer comes over the ui program's own session. One that
    // does not start is answered, to the asker alone, with why. The start waits for the child's
    // exec, which its user may hold.
    offLinkThread(kStartsSequence, "browseDir", session, [this, text, id, session, dialog, asker = askerOf(session)] {
        // Started only for the user who asked, never for one who came to the seat meanwhile.
        if (!askerMayAct(asker, "browseDir", id))
            return;
        // The dialog is the asker's user's: judged for and started as that user alone.
        const common::network::Asker user = common::network::actingUser(asker);
        std::unique_ptr<Helper::ProcessInfo> started;
        if (const std::optional<Utilities::JudgedProgram> ui =
                Helper::JudgeProgram(Helper::GetProgramPath(3), folderUserOf(user)))
            started = Helper::LaunchProcessAsUser(*ui, text, true, {}, {}, user);
        if (started && started->started())
            return dialog->keep(std::move(started->processInformation));
        dialog->withdraw();
        if (!started)
        {
            started = std::make_unique<Helper::ProcessInfo>();
            started->lastError = platform::ERROR_FILE_NOT_FOUND;
        }
        sendToWeb("error", makeErrorJson(error::LaunchFailed, Helper::StartFailureExtra(*started), true, id), session);
    });
}

void ServerLogic::handleSetUIDirSelected(const Json::Value& data, const SessionPtr& session)
{
    // Only the ui program answers a dialog: a page could otherwise push a folder into
    // another page's session.
    if (common::network::getSessionType(session) != OutgointMsgDestination::UI)
    {
        LOG_WARNING(logger(), "setUIDirSelected from a session that is no ui session is refused");
        return sendMsgError(error::InvalidMessage, common::toJsonString(data), session);
    }
    const int sessionId = intMember(data, "sessionId");
    std::string path = textMember(data, "path");
    const int id = intMember(data, "serviceId");

    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = id != 0 && registry ? registry->get(id) : nullptr;
    if (manager)
    {
        const std::string name = manager->gameName();
        Poco::Path folder(path, Poco::Path::PATH_WINDOWS);
        folder.makeDirectory();
        const int depth = folder.depth();
        if (depth < 1 || folder[depth - 1].find(name) == std::string::npos)
        {
            folder.pushDirectory(name);
            path = folder.toString(Poco::Path::PATH_WINDOWS);
            if (!path.empty() && path.back() == '\\')
                path.pop_back();
        }
    }

    const SessionPtr target = _controller->communicator().findSession(sessionId);
    if (!target)
    {
        LOG_INFO(logger(), "The session " << sessionId << " that asked for a folder is gone");
        return;
    }
    if (common::network::getSessionType(target) != OutgointMsgDestination::Plugin)
    {
        LOG_WARNING(logger(), "The session " << sessionId << " is no page session; no folder is sent to it");
        return sendMsgError(error::InvalidMessage, common::toJsonString(data), session);
    }
    // Only the ui program started for the page's dialog answers it, once: another program of the
    // user, or another user's, pushes no folder into a page.
    if (!takeDialogAnswer(sessionId, common::network::ServerCommunicator::peerUid(*session)))
    {
        LOG_WARNING(logger(), "setUIDirSelected for the session "
                                  << sessionId << ", which awaits no dialog of its user, is refused");
        return sendMsgError(error::InvalidMessage, common::toJsonString(data), session);
    }
    sendToWeb("setInstallDir", common::JsonText().addString("path", withForwardSlashes(path)).str(), target);
}

std::uint64_t ServerLogic::expectDialogAnswer(int sessionId, const common::network::Asker& user)
{
    // A page that keeps asking keeps the latest few: each started program answers at most once.
    constexpr std::size_t kDialogsKept = 8;
    std::deque<DialogAsked>& asked = _dialogsAsked[sessionId];
    if (asked.size() == kDialogsKept)
    {
        endDialog(sessionId, asked.front());
        asked.pop_front();
    }
    asked.push_back(DialogAsked{++_lastDialogTicket, user, std::nullopt});
    return _lastDialogTicket;
}

void ServerLogic::holdDialogProgram(int sessionId, std::uint64_t ticket, const platform::KeptChild& program)
{
    if (_dialogsEndedStarting.erase(ticket) != 0)
    {
        platform::killKeptGroup(program, SIGKILL);
        return;
    }
    const auto page = _dialogsAsked.find(sessionId);
    if (page == _dialogsAsked.end())
        return; // answered already: the program ends by itself
    const auto dialog = std::find_if(page->second.begin(), page->second.end(),
                                     [ticket](const DialogAsked& asked) { return asked.ticket == ticket; });
    if (dialog != page->second.end())
        dialog->program = program;
}

void ServerLogic::endDialog(int sessionId, const DialogAsked& dialog)
{
    LOG_WARNING(logger(), "The folder dialog of user " << dialog.user.uid.value_or(0) << " for the session "
                                                       << sessionId << " is ended unanswered");
    // Shown through the launcher, which waits for it: the whole group goes. One still starting
    // goes as soon as it is named.
    if (dialog.program)
        platform::killKeptGroup(*dialog.program, SIGKILL);
    else
        _dialogsEndedStarting.insert(dialog.ticket);
}

void ServerLogic::endDialogsOfUsersLeftOut()
{
    for (auto page = _dialogsAsked.begin(); page != _dialogsAsked.end();)
    {
        std::deque<DialogAsked>& asked = page->second;
        for (auto dialog = asked.begin(); dialog != asked.end();)
        {
            // Asked for a standing its user lost: neither answered nor left open on its desktop.
            if (common::network::hearsActOf(dialog->user.uid, dialog->user))
            {
                ++dialog;
                continue;
            }
            LOG_WARNING(logger(), "The user " << dialog->user.uid.value_or(0) << " of a folder dialog for the session "
                                              << page->first << " may no longer connect");
            endDialog(page->first, *dialog);
            dialog = asked.erase(dialog);
        }
        page = asked.empty() ? _dialogsAsked.erase(page) : std::next(page);
    }
}

void ServerLogic::endDialogsOfPage(int sessionId)
{
    const auto page = _dialogsAsked.find(sessionId);
    if (page == _dialogsAsked.end())
        return;
    for (const DialogAsked& dialog : page->second)
        endDialog(sessionId, dialog);
    _dialogsAsked.erase(page);
}

void ServerLogic::withdrawDialog(int sessionId, std::uint64_t ticket)
{
    _dialogsEndedStarting.erase(ticket);
    takeDialog(_dialogsAsked, sessionId, [ticket](const DialogAsked& asked) { return asked.ticket == ticket; });
}

bool ServerLogic::takeDialogAnswer(int sessionId, const std::optional<unsigned>& peer)
{
    // A switch away and back leaves the dialog's user out: its answer is no longer its act's.
    return peer && takeDialog(_dialogsAsked, sessionId, [&peer](const DialogAsked& asked) {
               return (*peer == 0 || asked.user.uid == peer) && common::network::hearsActOf(peer, asked.user);
           });
}

} // namespace service
