// Checks of a game folder before a run is started there: whether an updater works in it (its
// lock in the metadata folder, which the kernel releases when that updater dies, so a folder
// left by a dead updater is free), and whether it holds, lies in or contains another game's
// installation.
// Folders are the Windows paths the service keeps ("D:\Games\Alpha"). Free functions; they
// read the disc and the registry and write nothing.
#pragma once

#include <string>

namespace service {

class GMG;

// True while a running updater holds the folder's metadata lock.
bool updaterWorksIn(const std::string& folder);

// The id of another game of the registry whose installation the folder holds, lies in or
// contains: that game's recorded folder is this one, one above it or one below it (by name,
// letter case and a last separator ignored, or on the disc, links followed) and the game has an
// installed-version record ("last_version"), its folder holds the updater's metadata folder, or
// an operation of the game was accepted and has not finished (it is not idle, or its stored
// status is that of a run under way).
// 0 when there is none; the game's own folder is never refused.
int otherInstallationIn(const GMG& registry, int gameId, const std::string& folder);

} // namespace service
