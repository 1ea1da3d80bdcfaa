// TotalProgressEvent: the progress record the total progress hands to its observers once per
// period (the events link to the service, the adapter of multi-stage distributions), and
// TotalProgressObserver, their interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Patcher {

struct StageProgress
{
    std::int64_t stageSize = 0;
    std::int64_t updateSize = 0;
    std::int64_t updateDownloaded = 0;
};

struct TotalProgressEvent
{
    std::int64_t speed = 0;         // KiB per second
    std::int64_t itemProcessed = 0; // bytes of the current item
    std::int64_t itemSize = 0;
    std::int64_t processed = 0; // bytes
    std::int64_t total = 0;
    std::int32_t remaining = 0; // seconds
    std::uint32_t stage = 1;
    double percent = 0;
    std::string item;
    std::string type; // a task type name, "Prepare" or "CalculationFinished"
    std::vector<StageProgress> stages;

    // Numbers 0, texts empty, stage 1; the stage list is kept.
    void reset()
    {
        speed = itemProcessed = itemSize = processed = total = 0;
        remaining = 0;
        stage = 1;
        percent = 0;
        item.clear();
        type.clear();
    }
};

class TotalProgressObserver
{
public:
    virtual ~TotalProgressObserver() = default;
    virtual void onTotalProgress(const TotalProgressEvent& event) = 0;
};

} // namespace Patcher
