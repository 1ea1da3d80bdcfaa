// Checks of a game folder before a run is started there: whether an updater works in it (its
// lock in the metadata folder, which the kernel releases when that updater dies, so a folder
// left by a dead updater is free), and whether it holds, lies in or contains another game's
// installation.
// Folders are the Windows paths the service keeps ("D:\Games\Alpha"). Free functions; they
// read the disc, the registry of the managers and the games' records, and write nothing but
// the folders a walk that makes them makes (gameMayUseFolder with MissingFolders::Make).
#pragma once

#include "common/HeldFolder.h"

#include <optional>
#include <string>

namespace Poco {
class Logger;
}

namespace setting {
class Settings;
}

namespace service {

class GMG;

// True while a running updater holds the folder's metadata lock, and for a folder whose lock
// cannot be looked for (a name that matches several folders by case).
bool updaterWorksIn(const std::string& folder);

// Another game's installation a folder holds, lies in or contains.
struct OtherInstallation
{
    // 0 for a game the current configuration does not list, known by its record alone.
    int gameId = 0;
    std::string name;
    std::string folder;
};

// The installation of another game whose recorded folder is this one, one above it or one
// below it (by name, letter case and a last separator ignored, or on the disc, links followed).
// Every game the store keeps a record of ("zelvoservice.games.<name>") counts, listed in the
// registry or not: a game the configuration no longer lists still has its files on the disc.
// A game counts when its record has an installed version ("last_version"), a light client's
// ready stage ("lcstatus" above 0: it is played from that folder), or the status of a run
// under way, when its folder holds the updater's metadata folder, or (a listed game) while an
// operation of it was accepted and has not finished (it is not idle). A record no listed game
// has counts only while its folder is there with something in it (the user may have removed
// the files), and not at all when it is the game's own, written under a name the configuration
// no longer gives it: it holds the game's id ("id"). A record without an id is no game's own.
// What cannot be told counts as there: a record's folder that cannot be looked up, or whose
// name matches several folders by case (each of them counts, by name), holds something.
// Empty when there is none; the game's own folder is never refused.
std::optional<OtherInstallation> otherInstallationIn(const GMG& registry, const setting::Settings& store, int gameId,
                                                     const std::string& folder);

// Whether the game may use the folder: the one check made just before anything of a game is
// written or started there (every install, update, repair, play, the security component and
// the dependency installers), and before a page's folder is stored. No other game's
// installation is held in, above or below it (otherInstallationIn; a refusal holds nothing,
// EEXIST), then the one walk of the folder for the user the act is for (Utilities::holdFolder,
// with what it does where folders are missing: made only while that user may act). The road
// uses what the result holds: its host spelling, its descriptor, the programs walked from it. A
// refusal is logged with the folder and why.
Utilities::HeldFolder gameMayUseFolder(const GMG& registry, const setting::Settings& store, int gameId,
                                       const std::string& folder, Utilities::MissingFolders missing,
                                       Poco::Logger& logger,
                                       const Utilities::FolderUser& user = Utilities::seatFolderUser());

} // namespace service
