// Game: the service's picture of one game of the configuration: its descriptor, folder, live
// status, the progress of the current run and its install statistics. Shared by the game's
// manager and the message logic (std::shared_ptr).
//
// Threads: the status is written under the owning GameManager's mutex and may be read
// without it (it is atomic). The installPath, operation, flags, lcStage, account texts and the progress
// fields are guarded by the owning GameManager's mutex, not by the Game. The Game's own lock
// (its FastMutex base) serialises whole activities (a run, a launch); the configuration
// refresh only tries it once and leaves a busy game's descriptor alone.
#pragma once

#include "common/FastMutex.h"
#include "service/games/GameInfo.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace service {

// Live status values.
enum GameStatus : std::int32_t
{
    kIdle = 0,
    kUpdating = 1,
    kCancelling = 2,
    kCanceled = 3,
    kPausing = 4,
    kPaused = 5,
    kResuming = 6,
    kPlaying = 7,
};

} // namespace service

class Game : public FastMutex
{
public:
    // The early-launch marker of a light-client game; written by the launcher thread only.
    class LaunchState
    {
    public:
        // Both used by the game launch.
        void setLaunching()
        {
            active = true;
            word = "launching";
        }
        void setLaunched() { word = "launched"; }
        void clear()
        {
            active = false;
            word.clear();
        }
        bool isLaunching() const { return active; }

        bool active = false;
        std::string word;
    };

    struct ProgressState
    {
        std::int32_t active = 0; // set while the updater does real work
        std::string text;        // the current item
    };

    struct Stage
    {
        std::int64_t stageSize = 0;
        std::int64_t updateSize = 0;
        std::int64_t updateDownloaded = 0;
    };

    Game() = default;
    virtual ~Game() = default;

    // Whether the live status may move from one value to the other. An allowed change is logged
    // on the logger "game"; the test changes nothing.
    static bool checkStatusTransition(std::int32_t from, std::int32_t to);

    // Empties the statistics and every progress field (the stage list stays).
    void resetStats();

    LaunchState launchState;
    std::string installPath;
    std::string accountId;
    std::string login;
    std::string password;
    std::string operation;
    std::atomic<std::int32_t> status{service::kIdle};
    std::uint32_t totalSizeKB = 0;
    bool createShortcut = false;
    bool fullUpdate = false;
    bool infoChanged = false;
    std::int32_t lcStage = 0;
    data::GameInfo info;
    ProgressState progressState;
    float progress = 0;
    float speed = 0;
    std::int64_t fileSize = 0;
    std::int64_t fileDownloaded = 0;
    std::int64_t totalSize = 0;
    std::int64_t downloaded = 0;
    std::int64_t finalOccupiedVolume = 0;
    std::int64_t currentOccupiedVolume = 0;
    std::vector<Stage> stages;
    std::string statGuid;
    std::int64_t statInstallStart = 0;
    std::uint32_t statDownloadTime = 0;
    std::int64_t statTotalSize = 0;
    std::int64_t statTotalDownloaded = 0;
    std::int64_t statAttemptSize = 0;
    std::int64_t statAttemptDownloaded = 0;
    double statPercent = 0;
    std::int32_t statAttempts = 0;
};
