/*
 * Wraps the process-wide GDownloader so that the engine can fetch files and have the bytes counted
 * into a Task. A DownloaderScope must be alive first, since both download functions look up the
 * singleton that it creates and configures. Each call then puts its own EventAggregator on the
 * stack, so the start time belongs to one request alone.
 */
#include "updater/distribution/DownloadHelpers.h"

#include "common/Log.h"
#include "common/Singleton.h"
#include "downloader/DlRequest.h"
#include "downloader/GDownloader.h"
#include "updater/app/Task.h"

namespace Patcher {

namespace {

// 94371840 bytes; a request of exactly this length is still logged.
constexpr std::int64_t kLargeRequest = 90ll * 1024 * 1024;

bool startsWithHttps(const std::string& url)
{
    // Case counts: "HTTPS:" does not match, and a failure there is logged as an error.
    return url.compare(0, 5, "https") == 0;
}

} // namespace

DownloaderScope::DownloaderScope(InterruptionToken* token, int connectionsPerFile)
{
    GDownloader& downloader = Singleton<GDownloader>::create();
    try
    {
        downloader.defaultOptions().setConnectionCount(connectionsPerFile);
        downloader.setInterruptionToken(token);
        LOG_INFO(Poco::Logger::root(), "Connections count per file is: " << connectionsPerFile);
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor threw, so the singleton has
        // to be destroyed here.
        Singleton<GDownloader>::destroy();
        throw;
    }
}

DownloaderScope::~DownloaderScope()
{
    Singleton<GDownloader>::destroy();
}

EventAggregator::EventAggregator(Task* task) : task_(task)
{
}

void EventAggregator::onCompleted(int, const DlRequest& request)
{
    // A negative length is also below the limit, so such a request logs nothing.
    if (request.requestedLength < kLargeRequest)
        return;
    LOG_INFO(Poco::Logger::root(), request.requestedLength / (1024 * 1024)
                                       << " MB downloaded in " << start_.elapsed() / Poco::Timestamp::resolution()
                                       << " seconds. uri: " << request.url);
}

void EventAggregator::onProgress(int, const DlProgress& progress)
{
    if (progress.initial)
    {
        // A size that is already set stays; total and bytes done are taken over only by a task
        // that has none.
        if (task_ && task_->itemSize() == 0)
        {
            task_->setItem(task_->item(), progress.total);
            task_->addProcessed(progress.done);
        }
        // Restarts the clock, so the logged duration counts from the latest initial report.
        start_.update();
        return;
    }
    if (task_)
        task_->update(progress.step);
}

void EventAggregator::onError(int, const DlError& error, const DlRequest& request)
{
    std::string line = "Failed to download file: " + request.targetPath;
    if (request.requestedLength >= 0)
        line += " [" + std::to_string(request.offset) + ", " + std::to_string(request.requestedLength) + "]";
    line += " from " + request.url + ", details: " + error.displayText();
    if (startsWithHttps(request.url))
        LOG_WARNING(Poco::Logger::root(), line);
    else
        LOG_ERROR(Poco::Logger::root(), line);
}

void downloadRange(const std::string& url, const std::string& target, std::int64_t offset, std::int64_t count,
                   Task* task)
{
    EventAggregator aggregator(task);
    Singleton<GDownloader>::instance().downloadRange(url, target, offset, count, &aggregator);
}

std::int64_t downloadWhole(const std::string& url, const std::string& target, Task* task)
{
    EventAggregator aggregator(task);
    return Singleton<GDownloader>::instance().download(url, target, &aggregator);
}

} // namespace Patcher
