// service::GameOwner: what the game managers and the component installer need of the message
// logic that owns them. The message logic implements it; the games library never sees the
// message logic itself. Every operation may be called from any thread.
#pragma once

#include "common/HeldFolder.h"
#include "common/network/LinkUsers.h"

#include <memory>
#include <optional>
#include <string>

namespace common::network {
class EventsServer;
}

namespace setting {
class Settings;
}

namespace service {

class ComponentInstaller;
class PartnersData;

class GameOwner
{
public:
    // Sends the game's status to the pages (nothing for an unknown id).
    virtual void notifyGameStatus(int gameId) = 0;
    // {"name": name, "data": data} to the trays; launchTray may start the tray program. forUser:
    // the user of the act it tells of (common::network::actingUser; no uid: the service's own
    // work, for the session user served), whose trays alone hear it and as whom alone a tray
    // starts; while that user may not act it is dropped, logged.
    virtual void sendToTray(const std::string& name, const std::string& data, bool launchTray,
                            const common::network::Asker& forUser) = 0;
    // The error with the game's id to every page.
    virtual void sendGameGenericError(int code, int gameId, const std::string& extra) = 0;
    // The operating-system version text that "enableForOS" patterns are matched against.
    virtual std::string osVersion() const = 0;
    virtual const std::string& environment() const = 0;
    virtual setting::Settings& settings() = 0;
    // The updater events listener; may be null.
    virtual common::network::EventsServer* eventsServer() const = 0;
    // The component installer of the current configuration; may be null.
    virtual std::shared_ptr<ComponentInstaller> componentInstaller() = 0;
    virtual PartnersData& partnersData() = 0;
    // The folder walked now for the game (service::gameMayUseFolder over the owner's games and
    // store): the check every run starts with, made again where a launch and its steps write or
    // start anything there, which then use what it holds. A refusal is logged and holds nothing.
    virtual Utilities::HeldFolder mayUseGameFolder(int gameId, const std::string& folder,
                                                   Utilities::MissingFolders missing) = 0;
    // The same walk for the user an act is for: the folder made and judged for that user, and
    // made only while that user may act (Utilities::FolderUser). An owner that judges for no user
    // in particular walks as mayUseGameFolder.
    virtual Utilities::HeldFolder mayUseGameFolderFor(int gameId, const std::string& folder,
                                                      Utilities::MissingFolders missing,
                                                      const Utilities::FolderUser& /*user*/)
    {
        return mayUseGameFolder(gameId, folder, missing);
    }
    // The installation's identifier and install date texts (for the statistics records).
    virtual std::string installationGuid() { return std::string(); }
    virtual std::string installationDate() { return std::string(); }
    // {"name": name, "data": data} to every page.
    virtual void sendToPages(const std::string& /*name*/, const std::string& /*data*/) {}
    // The game's progress report to every page.
    virtual void sendGameProgress(int /*gameId*/) {}
    // The icons address of the current game configuration; empty when it has none.
    virtual std::string iconsUrl() { return std::string(); }
    // Stores a tracking event ("installation-finished", ...) with the game's name and id.
    virtual void addTrackingEvent(const std::string& /*event*/, const std::string& /*gameName*/, int /*gameId*/) {}
    // The game's status report with the given status word to every page (and the tray);
    // withAction adds the last operation as "action".
    virtual void sendGameStatus(int /*gameId*/, const std::string& /*word*/, bool /*withAction*/) {}

protected:
    ~GameOwner() = default;
};

} // namespace service
