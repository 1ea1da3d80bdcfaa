// The install statistics of a game: one series of install attempts per descriptor version,
// kept in the game's settings view so that a resumed install after a restart continues the
// same series, and the "fact" and "problem" records sent about it to the pages.
//
// Settings: "stat_version", "stat_guid", "stat_install_start", "stat_attempts",
// "stat_downloaded_size", "stat_downloaded_time", "stat_size".
//
// Free functions over a Game; the caller holds the game manager's mutex (the Game's statistics
// are guarded by it). Times are seconds since 1970 (UTC), passed in so that records can be
// checked exactly.
#pragma once

#include <cstdint>
#include <string>

class Game;

namespace setting {
class Settings;
}

namespace service {

// How often a running update sends its statistics to the pages.
constexpr std::int64_t kStatsPeriodSeconds = 300;

// Nothing for a game without a descriptor version. Otherwise resets the statistics and either
// continues the stored series (same version and a stored identifier that is a UUID: one more
// attempt, the stored start, sizes and time) or starts a new one, then stores them. A stored
// value that does not parse starts a new series too (logged by the caller's view).
void startInstallStats(Game& game, setting::Settings& gameSettings, std::int64_t now);

void saveInstallStats(const Game& game, setting::Settings& gameSettings);

// The statistics' fields of one Game into another (the descriptor stays): the manager reads and
// stores them on a copy, without its lock.
void copySeries(const Game& from, Game& to);

// {"type": "fact", "data": {...}}; empty without a descriptor version or without a usable
// series identifier.
std::string buildFactStat(const Game& game, const std::string& zGuid, const std::string& installDate, std::int64_t now);

// {"type": "problem", "data": {...}} with first as "error" and second as "errorCode"; empty
// without a descriptor version.
std::string buildProblemStat(const Game& game, const std::string& zGuid, const std::string& installDate,
                             const std::string& first, const std::string& second, std::int64_t now);

} // namespace service
