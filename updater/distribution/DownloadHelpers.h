// The thin layer through which the distribution engine downloads: the lifetime of the
// process-wide GDownloader for one update run, the two blocking download calls, and the
// observer that turns the downloader's reports into progress of a task.
//
// Failures of a download reach the caller as DlError (downloader/DlError.h), after one line
// on the root logger ("Failed to download file: <target> [<offset>, <count>] from <url>,
// details: <text>": a warning for https, an error otherwise).
// Threads: downloadRange and downloadWhole may be called from any thread while a
// DownloaderScope lives; the aggregator is fed by the downloader's threads.
#pragma once

#include "downloader/DlEventObserver.h"

#include <Poco/Timestamp.h>

#include <cstdint>
#include <string>

class InterruptionToken;

namespace Patcher {

class Task;

// Makes the GDownloader singleton with the connection count per file and the run's token,
// and destroys it at the end. A second scope at the same time fails with std::logic_error
// (the singleton's refusal); a count below 1 fails with std::invalid_argument and leaves no
// downloader behind.
class DownloaderScope
{
public:
    DownloaderScope(InterruptionToken* token, int connectionsPerFile);
    ~DownloaderScope();

    DownloaderScope(const DownloaderScope&) = delete;
    DownloaderScope& operator=(const DownloaderScope&) = delete;
};

// Counts the downloaded bytes of one request into a task (may be null: nothing counted).
class EventAggregator : public DlEventObserver
{
public:
    explicit EventAggregator(Task* task);

    // Requests of at least 90 MiB log their size and duration.
    void onCompleted(int requestId, const DlRequest& request) override;
    void onProgress(int requestId, const DlProgress& progress) override;
    void onError(int requestId, const DlError& error, const DlRequest& request) override;

private:
    Task* task_;
    Poco::Timestamp start_;
};

// count bytes from offset of the URL into the target (-1: to the end of the resource).
void downloadRange(const std::string& url, const std::string& target, std::int64_t offset, std::int64_t count,
                   Task* task);
// The whole resource into the target; returns its length.
std::int64_t downloadWhole(const std::string& url, const std::string& target, Task* task);

} // namespace Patcher
