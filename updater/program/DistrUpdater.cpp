#include "updater/program/DistrUpdater.h"

#include "common/Log.h"
#include "common/UpdaterError.h"
#include "updater/distribution/DistrManager.h"
#include "updater/distribution/SpaceFailure.h"
#include "updater/program/LcsUpdater.h"

#include <Poco/Exception.h>
#include <Poco/Util/AbstractConfiguration.h>

namespace Patcher {

namespace {

std::string describe(const std::exception& error)
{
    if (const auto* framework = dynamic_cast<const Poco::Exception*>(&error))
        return framework->displayText();
    return error.what();
}

} // namespace

DistrUpdater::DistrUpdater(Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration)
    : LogSource("zelvoupdater")
    , configuration_(std::move(configuration))
{
    readConfiguration();
}

void DistrUpdater::readConfiguration()
{
    sourceUrl_ = configuration_->getString("src.url", "");
    destinationFolder_ = configuration_->getString("dest.dir", "");
    uninstall_ = configuration_->getBool("dest.uninstall", false);
    fullUpdate_ = configuration_->getBool("dest.full-update", false);
}

void DistrUpdater::configure(DistrManager& manager)
{
    DistrManager::Settings settings;
    settings.setPackDownloadByMissing(configuration_->getInt("logic.pack-download-by-missing", 500));
    settings.setPackDownloadByPercent(configuration_->getInt("logic.pack-download-by-percent", 90));
    settings.setMaxSimultaneousConnections(configuration_->getInt("app.max-simultaneous-connection", 1));
    settings.setMinSegmentSize(configuration_->getInt("app.min-segment-size", 4096));
    settings.setAllowHttps(configuration_->getBool("app.allow-https", true));
    manager.setSettings(settings);
    // The adapter of a stopped update is ended at once.
    const InterruptionToken* stop = &token();
    manager.setStageChannelFactory([stop](TotalProgress* progress, const std::string& adapterPath) {
        return std::unique_ptr<StageChannel>(new LcsUpdater(progress, adapterPath, stop));
    });
}

void DistrUpdater::run()
{
    try
    {
        runEngine();
    }
    catch (const Interrupted&)
    {
        throw;
    }
    catch (const std::exception& error)
    {
        // After a stop, a part that gave up on the stop's account (a download cut short) may
        // report it as its own failure; the run still ended because it was stopped. The
        // token alone says nothing of a stop: the item pipeline interrupts it too, to end the
        // rest of the work after a failure of its own.
        if (!stopRequested())
            throwAsRunFailure(error);
        LOG_INFO(logger(), "Failure after the stop request: " << describe(error));
        Interrupted::raise(token().message());
    }
}

void DistrUpdater::throwAsRunFailure(const std::exception& error)
{
    const auto* framework = dynamic_cast<const Poco::Exception*>(&error);
    // Whatever step ran out of room, the service hears one failure for it: the disk is full.
    if (framework != nullptr && dynamic_cast<const DiskFullError*>(framework) == nullptr && failedForSpace(*framework))
        throw DiskFullError(framework->displayText());
    throw;
}

void DistrUpdater::runEngine()
{
    DistrManager manager(sourceUrl_, destinationFolder_, progress());
    configure(manager);
    if (uninstall_)
    {
        LOG_INFO(logger(), "Uninstalling from: " << destinationFolder_);
        manager.uninstall(token());
        return;
    }
    if (fullUpdate_)
    {
        LOG_INFO(logger(), "Full update requested");
        manager.fullUpdate();
    }
    LOG_INFO(logger(), "Updating from: " << sourceUrl_);
    manager.update(token());
}

void DistrUpdater::stop()
{
    LOG_INFO(logger(), "Updater has been stopped by user.");
}

} // namespace Patcher
