// DetailedProgress: the console printer of one block per task and the total:
//
//   1. Download distribution
//   Running: .. ata\maps\big.pak
//    42% [=======================>                                   ]
//            ETA: 2m 5s,  elapsed: 59s,  [1.50 MB/3.00 MB,   50%],  1.20 MB/s
//
//      42% [...]
//   TOTAL  : ETA: 2m 5s,  elapsed: 59s,  [1.50 MB/3.00 GB]
//
// "Preparing..." until the first task is added; four line ends after the last block when it
// goes.
#pragma once

#include "updater/app/TotalProgress.h"

namespace Patcher {

class DetailedProgress : public TotalProgress
{
public:
    explicit DetailedProgress(long updatePeriod);
    // Stops, then moves the console below the last block.
    ~DetailedProgress() override;

    void print(double percent) override;
    std::string renderBlock(double percent, int consoleWidth) const;

    // A text shorter than width - 1 characters unchanged; otherwise its last width - 1
    // characters with the first three replaced by ".. ".
    static std::string shortenLeft(const std::string& text, int width);

private:
    std::string renderTask(const TaskEntry& entry, int consoleWidth) const;
};

} // namespace Patcher
