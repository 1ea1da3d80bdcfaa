// LcsUpdater: the stage channel of one update. It records the range of stages the items of
// the distribution name, and, for a multi-staged distribution, runs the distribution's
// adapter program for the length of the update: the adapter first gets the "setup" message
// (where the game lives, where to log), then every progress event of the run, each as one
// frame on its standard input. For a single-staged distribution (no adapter path) nothing is
// started and nothing is sent.
//
// At the end (destruction) the adapter is finished: it gets AdapterChannel::kEndBound to end
// after the end of its input, and is ended past that; after a stop of the update it is ended
// at once. What it wrote to its standard error, or the first failure of the channel, is logged
// as "Error in adapter: <text>", and a non-zero exit code as "Adapter exit code: <code>".
// Neither changes the update's result.
//
// Threads: construction, setStages and destruction on the engine's thread; onTotalProgress
// on the progress thread under the progress lock, where it only queues (see AdapterChannel).
#pragma once

#include "updater/app/TotalProgressEvent.h"
#include "updater/distribution/StageChannel.h"

#include <memory>
#include <mutex>
#include <string>

class InterruptionToken;

namespace Patcher {

class AdapterChannel;
class TotalProgress;

class LcsCommon
{
public:
    LcsCommon();
    ~LcsCommon();

    // Finishes an adapter that still runs, then starts the one at the path (Windows or host
    // form) with the updater program's folder as working folder.
    void launch(const std::string& adapterPath);
    // Queues the text for the adapter; a failure becomes the error text, the caller is not told.
    void send(const std::string& text);
    // Closes the adapter's input, waits for it (AdapterChannel::finish) and keeps its error
    // text and exit code; stopped: ends it at once (AdapterChannel::end).
    void finish(bool stopped = false);

protected:
    std::unique_ptr<AdapterChannel> channel_;
    std::mutex sendMutex_;
};

class LcsUpdater : public TotalProgressObserver, public StageChannel, public LcsCommon
{
public:
    // progress may be null; adapterPath "" for a single-staged distribution; stop, when given,
    // is the update's token, which the end reads. A failed start of the adapter throws (the
    // update fails).
    LcsUpdater(TotalProgress* progress, const std::string& adapterPath, const InterruptionToken* stop = nullptr);
    ~LcsUpdater() override;

    unsigned firstStageNumber() const override { return stages_.firstStageNumber(); }
    unsigned lastStageNumber() const override { return stages_.lastStageNumber(); }
    void setStages(const ControlFile::Entries& entries) override;

    void onTotalProgress(const TotalProgressEvent& event) override;

    // "directory" of the setup message: the folder two levels above the adapter file, with its
    // trailing separator ("C:\Games\Demo\.meta\a.exe" gives "C:\Games\Demo\").
    static std::string gameDirectoryOf(const std::string& adapterPath);
    // "lf_name": the user's temporary folder, the adapter's base name and ".log".
    static std::string logFileNameOf(const std::string& adapterPath);

private:
    void detach();

    TotalProgress* progress_;
    const InterruptionToken* stop_;
    StageRange stages_;
};

} // namespace Patcher
