/*
 * Judges moves of a game's live status and empties the figures of a run. A pause travels 1, 4, 5,
 * 6 and back to 1; a cancelled run goes 2, 3 and resumes through 6. Neither function locks or
 * writes the status, so callers must guard test and write together.
 */
#include "service/games/Game.h"

#include "common/Log.h"

#include <Poco/Logger.h>

bool Game::checkStatusTransition(std::int32_t from, std::int32_t to)
{
    using namespace service;
    bool allowed = false;
    switch (to)
    {
    // Idle is reachable from any status, so a run can end wherever it stands.
    case kIdle:
        allowed = true;
        break;
    case kUpdating:
        allowed = from == kIdle || from == kResuming;
        break;
    case kCancelling:
        allowed = from == kUpdating || from == kPaused;
        break;
    case kCanceled:
        allowed = from == kCancelling;
        break;
    case kPausing:
        allowed = from == kUpdating;
        break;
    case kPaused:
        allowed = from == kPausing;
        break;
    case kResuming:
        allowed = from == kCanceled || from == kPaused;
        break;
    case kPlaying:
        allowed = from == kIdle;
        break;
    default:
        // A target outside the enumeration is refused.
        allowed = false;
        break;
    }
    if (allowed)
    {
        static Poco::Logger& logger = Poco::Logger::get("game");
        LOG_INFO(logger, "Game::checkStatusTransition from: " << from << " to: " << to);
    }
    return allowed;
}

void Game::resetStats()
{
    statGuid.clear();
    statInstallStart = 0;
    statDownloadTime = 0;
    statTotalSize = 0;
    statTotalDownloaded = 0;
    statAttemptSize = 0;
    statAttemptDownloaded = 0;
    statPercent = 0;
    statAttempts = 0;
    progressState = ProgressState();
    progress = 0;
    speed = 0;
    fileSize = 0;
    fileDownloaded = 0;
    totalSize = 0;
    downloaded = 0;
    finalOccupiedVolume = 0;
    currentOccupiedVolume = 0;
}
