/*
 * Carries the messages of an update to its adapter program. The constructor starts the adapter,
 * queues the setup message and then subscribes to progress; the destructor goes the other way,
 * unsubscribing before it finishes the adapter and logs the outcome. LcsCommon holds the channel,
 * which stays null without an adapter and turns its send and finish into no-ops.
 */
#include "updater/program/LcsUpdater.h"

#include "common/InterruptionToken.h"
#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/Utilities.h"
#include "platform/ModulePath.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"
#include "updater/app/TotalProgress.h"
#include "updater/program/AdapterChannel.h"
#include "updater/program/EventMessages.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

namespace Patcher {

namespace {

// before is the last position looked at; npos searches the whole path.
std::string::size_type lastSeparator(const std::string& path, std::string::size_type before)
{
    return path.find_last_of("\\/", before);
}

std::string baseNameOf(const std::string& path)
{
    const auto slash = lastSeparator(path, std::string::npos);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A dot at the very start is no extension, so ".meta" stays whole, while "a.b.exe" becomes
    // "a.b".
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

} // namespace

LcsCommon::LcsCommon() = default;

// Defined here because the unique_ptr needs the complete AdapterChannel to delete it, and the
// header only declares that class.
LcsCommon::~LcsCommon() = default;

void LcsCommon::launch(const std::string& adapterPath)
{
    if (!channel_)
        channel_ = std::make_unique<AdapterChannel>();
    channel_->launch(platform::programHostPath(adapterPath), platform::getModuleHostFolder());
}

void LcsCommon::send(const std::string& text)
{
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!channel_)
        return;
    try
    {
        channel_->send(text);
    }
    catch (const Poco::Exception& error)
    {
        channel_->keepError(error.displayText());
    }
    catch (const std::exception& error)
    {
        // Too long for one frame, for instance: not sent, and reported when the adapter ends.
        channel_->keepError(error.what());
    }
}

void LcsCommon::finish(bool stopped)
{
    if (!channel_)
        return;
    if (stopped)
        channel_->end();
    else
        channel_->finish();
}

LcsUpdater::LcsUpdater(TotalProgress* progress, const std::string& adapterPath, const InterruptionToken* stop)
    : progress_(progress)
    , stop_(stop)
{
    if (adapterPath.empty())
        return;
    launch(adapterPath);
    // Queued before the subscription, so no progress event can get ahead of it.
    send(setupMessage(gameDirectoryOf(adapterPath), "", logFileNameOf(adapterPath)));
    if (progress_)
        progress_->addObserver(this);
}

LcsUpdater::~LcsUpdater()
{
    // Comes first so that no new event is sent while the adapter is being finished.
    detach();
    if (!channel_)
        return;
    // An exception that left a destructor would end the program, so a failure here is only logged.
    try
    {
        finish(stop_ != nullptr && stop_->isInterrupted());
        if (!channel_->errorText().empty())
            LOG_ERROR(Poco::Logger::root(), "Error in adapter: " << channel_->errorText());
        if (channel_->exitCode() != 0)
            LOG_ERROR(Poco::Logger::root(), "Adapter exit code: " << channel_->exitCode());
    }
    catch (const std::exception& error)
    {
        LOG_ERROR(Poco::Logger::root(), "exception: " << error.what());
    }
}

void LcsUpdater::detach()
{
    if (progress_)
        progress_->removeObserver(this);
}

void LcsUpdater::setStages(const ControlFile::Entries& entries)
{
    stages_.setStages(entries);
}

void LcsUpdater::onTotalProgress(const TotalProgressEvent& event)
{
    send(progressMessage(event));
}

std::string LcsUpdater::gameDirectoryOf(const std::string& adapterPath)
{
    const auto fileSlash = lastSeparator(adapterPath, std::string::npos);
    // With the separator at 0, fileSlash - 1 would wrap round to npos and the next search would
    // find the same separator again.
    if (fileSlash == std::string::npos || fileSlash == 0)
        return std::string();
    const auto folderSlash = lastSeparator(adapterPath, fileSlash - 1);
    if (folderSlash == std::string::npos)
        return std::string();
    // For "C:\Games\Demo\.meta\a.exe" the separators are at 19 and 13, so the first 14 characters
    // are kept.
    return adapterPath.substr(0, folderSlash + 1);
}

std::string LcsUpdater::logFileNameOf(const std::string& adapterPath)
{
    // No separator is added between the parts, so getTempDir has to end with one.
    return common::getTempDir() + baseNameOf(adapterPath) + ".log";
}

} // namespace Patcher
