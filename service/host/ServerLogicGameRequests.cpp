// The game requests of the message logic: install, update, repair, cancel, pause and resume.
// They check the request against the registry, the configuration and the game's status, and
// hand the work to the game's manager; refusals are game errors to every page.
#include "service/host/ServerLogic.h"

#include "common/Log.h"
#include "common/ScopedTrace.h"
#include "common/TextConversion.h"
#include "common/network/LinkUsers.h"
#include "service/games/ActingUser.h"
#include "service/games/ErrorCode.h"
#include "service/games/FolderGuards.h"
#include "service/games/GMG.h"
#include "service/games/Game.h"
#include "service/games/GameManager.h"
#include "service/games/InstallPath.h"
#include "service/host/ErrorCodes.h"
#include "service/host/RequestMembers.h"
#include "service/settings/Settings.h"

#include <json/json.h>

#include <cerrno>
#include <cstdint>

namespace service {

void ServerLogic::registerGameRequestHandlers()
{
    using Handler = void (ServerLogic::*)(const Json::Value&, const SessionPtr&);
    const std::pair<const char*, Handler> requests[] = {
        {"install", &ServerLogic::handleInstall}, {"update", &ServerLogic::handleUpdate},
        {"repair", &ServerLogic::handleRepair},   {"cancel", &ServerLogic::handleCancel},
        {"pause", &ServerLogic::handlePause},     {"resume", &ServerLogic::handleResume},
    };
    for (const auto& request : requests)
    {
        const Handler handler = request.second;
        registerHandler(
            request.first,
            [this, handler](const Json::Value& data, const SessionPtr& session) { (this->*handler)(data, session); },
            true, true, true);
    }
}

std::string ServerLogic::installParentFolder(const std::string& installFolder)
{
    std::string folder = installFolder;
    if (folder.size() > 3 && folder.back() == '\\')
        folder.pop_back();
    const std::string::size_type separator = folder.find_last_of('\\');
    return separator == std::string::npos ? folder : folder.substr(0, separator + 1);
}

Utilities::HeldFolder ServerLogic::mayUseGameFolder(int gameId, const std::string& folder,
                                                    Utilities::MissingFolders missing)
{
    return mayUseGameFolderFor(gameId, folder, missing, folderUserOf(common::network::servedSessionUser()));
}

Utilities::HeldFolder ServerLogic::mayUseGameFolderFor(int gameId, const std::string& folder,
                                                       Utilities::MissingFolders missing,
                                                       const Utilities::FolderUser& user)
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (!registry)
        return Utilities::refusedFolder(folder, EINVAL, "no game configuration is loaded");
    return gameMayUseFolder(*registry, *_settings, gameId, folder, missing, logger(), user);
}

void ServerLogic::startRun(GameManager& manager, const std::function<void()>& run)
{
    try
    {
        run();
    }
    catch (...)
    {
        // Left in updating without a run, the game would refuse every later request.
        manager.setStatus(kIdle);
        notifyGameStatus(manager.gameId());
        throw;
    }
}

void ServerLogic::handleInstall(const Json::Value& data, const SessionPtr& session)
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    int id = intMember(data, "serviceId");
    if (id == 0 && registry)
    {
        // A request without a key names no game (a descriptor without one would match it).
        const std::string key = textMember(data, "installKey");
        id = key.empty() ? 0 : registry->findGameIdByInstallKey(key);
    }
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
        return sendGameGenericError(error::UnknownGame, id, "");

    if (const int code = loadXmlConfig())
        return sendGameGenericError(code, id, "");
    const std::string path = textMember(data, "path");
    const bool full = boolMember(data, "isFullUpdate");
    const bool createShortcut = boolMember(data, "createShortcut");
    if (isServiceUpdateRequired())
        return sendGameGenericError(error::ServiceNeedsUpdate, id, "");
    // The folder is walked, made and the run started in the game's order, off the link's thread.
    offLinkThread(id, "install", session,
                  [this, registry, manager, id, path, full, createShortcut, session, asker = askerOf(session)] {
                      install(registry, manager, id, path, full, createShortcut, session, asker);
                  });
}

void ServerLogic::install(const std::shared_ptr<GMG>& registry, const std::shared_ptr<GameManager>& manager, int id,
                          const std::string& path, bool full, bool createShortcut, const SessionPtr& session,
                          const common::network::Asker& asker)
{
    if (!gameStillServed(manager, "install", session) || !askerMayAct(asker, "install", id))
        return;
    std::wstring normalised;
    if (!Helper::NormalizeInstallPath(common::toWide(path), normalised))
        return sendGameGenericError(error::InvalidPath, id, "");
    const std::string folder = common::toUtf8(normalised);
    LOG_INFO(logger(), "Treated path is: " << folder);
    // The folder is the asker's user's: walked, judged and made for that user alone.
    const Utilities::FolderUser user = folderUserOf(common::network::actingUser(asker));
    std::string judged;
    const std::uint64_t available = usableInstallFolder(*registry, id, folder, judged, user);
    if (available == 0)
        return sendGameGenericError(error::InvalidPath, id, "");
    const std::int64_t size = manager->descriptor().size;
    // Only a warning: the manager reports 703 once the updater knows the real size.
    if (size > 0 && available < static_cast<std::uint64_t>(size))
        LOG_WARNING(logger(),
                    "Not enough space for game installation. Required: " << size << ", available: " << available);
    if (!manager->setStatus(kUpdating))
        return sendGameGenericError(error::StatusForbids, id, "");

    startRun(*manager, [&] {
        if (!askerMayAct(asker, "install", id))
        {
            manager->setStatus(kIdle);
            return notifyGameStatus(id);
        }
        // Walked again where it is made: another user may have made or changed it meanwhile.
        // The run works in the folder as this walk found it, spelt as the host has it.
        const Utilities::HeldFolder held =
            gameMayUseFolder(*registry, *_settings, id, judged, Utilities::MissingFolders::Make, logger(), user);
        if (!held)
        {
            manager->setStatus(kIdle);
            return sendGameGenericError(error::InvalidPath, id, "");
        }
        std::string kept = held.windowsPath();
        if (judged.size() > 3 && judged.back() == '\\' && !kept.empty() && kept.back() != '\\')
            kept += '\\';
        // A request that starts nothing stores nothing.
        if (manager->anotherUpdaterWorksIn(kept))
            return;
        // The folder's walk may have waited: the asker is judged again before anything is stored.
        if (!askerMayAct(asker, "install", id))
        {
            manager->setStatus(kIdle);
            return notifyGameStatus(id);
        }
        manager->prepareInstall(kept, full, createShortcut);
        // Recorded once nothing refuses the request, and before the run can record its end.
        addTrackingEvent("installation-started", manager->gameName(), id);
        const std::uint64_t starts = manager->runWork().starts();
        manager->actFor(asker);
        const bool started = manager->install();
        noteWorkAsker(manager, manager->runWork(), starts, "install", session);
        // A switch seen between the judge and the note found no asker to end: ended here.
        if (started && !askerMayAct(asker, "install", id))
            manager->cancel();
        if (!started || !askerMayAct(asker, "install", id))
            return;
        const std::string lastDir = installParentFolder(kept);
        {
            std::lock_guard<std::mutex> lock(_gamesLastDirMutex);
            _gamesLastDir = lastDir;
        }
        _settings->setString("zelvoservice.Games.LastDir", lastDir);
    });
}

void ServerLogic::handleUpdate(const Json::Value& data, const SessionPtr& session)
{
    ScopedTrace trace(logger(), "service::ServerLogic::handleUpdate");
    startUpdate(data, session, false);
}

void ServerLogic::handleRepair(const Json::Value& data, const SessionPtr& session)
{
    ScopedTrace trace(logger(), "service::ServerLogic::handleRepair");
    startUpdate(data, session, true);
}

void ServerLogic::startUpdate(const Json::Value& data, const SessionPtr& session, bool repair)
{
    const int id = intMember(data, "serviceId");
    if (id == 0)
        return sendGameGenericError(error::UnknownGame, 0, "");
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (manager)
        addTrackingEvent("update-started", manager->gameName(), id);

    if (const int code = loadXmlConfig())
        return sendGameGenericError(code, id, "");
    const bool full = boolMember(data, "isFullUpdate");
    if (isServiceUpdateRequired())
        return sendGameGenericError(error::ServiceNeedsUpdate, id, "");
    if (!manager)
        return sendGameGenericError(error::UnknownGame, id, "");
    // In the game's order, off the link's thread: the folder's walk and its volume may wait.
    offLinkThread(id, repair ? "repair" : "update", session,
                  [this, manager, full, repair, session, asker = askerOf(session)] {
                      runUpdate(manager, full, repair, session, asker);
                  });
}

bool ServerLogic::gameStillServed(const std::shared_ptr<GameManager>& manager, const std::string& request,
                                  const SessionPtr& session)
{
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (registry && registry->get(manager->gameId()) == manager)
        return true;
    // A restart came between the request and its turn: it ends the request as it would its run.
    sendToWeb("error",
              makeErrorJson(error::StatusForbids,
                            "the games are restarting: \"" + request + "\" was ended by the restart", false,
                            manager->gameId()),
              session);
    return false;
}

void ServerLogic::runUpdate(const std::shared_ptr<GameManager>& manager, bool full, bool repair,
                            const SessionPtr& session, const common::network::Asker& asker)
{
    const char* const request = repair ? "repair" : "update";
    if (!gameStillServed(manager, request, session) || !askerMayAct(asker, request, manager->gameId()))
        return;
    if (!manager->setStatus(kUpdating))
        return sendGameGenericError(error::StatusForbids, manager->gameId(), "");

    // A folder stored for a game that was never installed keeps no other game out, so another
    // game may have been installed there since; and another user may have made the stored
    // folder since it was taken, opened the way to it or put a link there. The update walks it
    // just before the updater would write into it, before the run changes anything.
    startRun(*manager, [&] {
        manager->prepareUpdate(full, repair);
        const std::uint64_t starts = manager->runWork().starts();
        manager->actFor(asker);
        manager->update(repair);
        noteWorkAsker(manager, manager->runWork(), starts, request, session);
        if (manager->runWork().starts() != starts && !askerMayAct(asker, request, manager->gameId()))
            manager->cancel();
    });
}

// Cancel, pause and resume follow the game's earlier requests, whose runs may still be starting;
// by then their asker may no longer connect, and the run may be another user's.
void ServerLogic::handleCancel(const Json::Value& data, const SessionPtr& session)
{
    const int id = intMember(data, "serviceId");
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
        return sendGameGenericError(error::UnknownGame, id, "");
    offLinkThread(id, "cancel", session, [this, manager, asker = askerOf(session)] {
        if (askerMayAct(asker, "cancel", manager->gameId()))
            manager->cancel();
    });
}

void ServerLogic::handlePause(const Json::Value& data, const SessionPtr& session)
{
    const int id = intMember(data, "serviceId");
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr)
        return offLinkThread(id, "pause", session, [this, manager, asker = askerOf(session)] {
            if (askerMayAct(asker, "pause", manager->gameId()))
                manager->pause();
        });
    LOG_ERROR(logger(), "Invalid game id");
    sendGameGenericError(error::UnknownGame, id, "");
}

void ServerLogic::handleResume(const Json::Value& data, const SessionPtr& session)
{
    const int id = intMember(data, "serviceId");
    const std::shared_ptr<GMG> registry = gameRegistry();
    if (const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr)
        return offLinkThread(id, "resume", session, [this, manager, asker = askerOf(session)] {
            if (askerMayAct(asker, "resume", manager->gameId()))
                manager->resume();
        });
    sendGameGenericError(error::UnknownGame, id, "");
}

} // namespace service
