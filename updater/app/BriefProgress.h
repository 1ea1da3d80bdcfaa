// BriefProgress: the console printer of one bar and one total line:
//
//      42% [=======================>                                   ]
//   TOTAL  : ETA: 2m 5s,  elapsed: 59s,  [1.50 MB/3.00 GB]
//
// "Preparing..." until the first task is added.
#pragma once

#include "updater/app/TotalProgress.h"

namespace Patcher {

class BriefProgress : public TotalProgress
{
public:
    explicit BriefProgress(long updatePeriod);
    ~BriefProgress() override;

    void print(double percent) override;
    // The progress block for a console of the given width.
    std::string renderBlock(double percent, int consoleWidth) const;
};

} // namespace Patcher
