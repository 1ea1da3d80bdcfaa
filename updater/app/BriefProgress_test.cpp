/*
 * Checks the whole rendered block against literal totals, with a fake clock in place of real
 * waiting.
 */
#include "updater/app/BriefProgress.h"

#include "updater/app/Task.h"
#include "updater/app/testing/ProgressTestSupport.h"

#include <gtest/gtest.h>

namespace {

using Patcher::BriefProgress;
using Patcher::Task;
using Patcher::TaskType;
using Patcher::TotalProgress;

class BriefProgressTest : public ::testing::Test
{
protected:
    ScopedFakeClock clock_;
};

TEST_F(BriefProgressTest, TheBriefBlockIsABarAndATotalLine)
{
    BriefProgress progress(1000);
    Task download(nullptr, TaskType::Download, 0);
    progress.addTask(download);
    download.start(3221225472LL, 0, "fetch");
    download.update(1572864);
    clock_.advance(125000);
    // Updates add up: 1572864 + 1 bytes still shows as 1.50 MB, while the 125 seconds advanced
    // before it show as 2m 5s elapsed.
    download.update(1);
    const int width = 70;
    const double percent = progress.percent();
    // The bar is built with progressBar itself, so only its place in the block is tested, not its
    // look.
    EXPECT_EQ(TotalProgress::fitLine("", width) + "\n"
                  + TotalProgress::fitLine(TotalProgress::progressBar(percent, width), width) + "\n"
                  + TotalProgress::fitLine("TOTAL  : ETA: 1m 4s,  elapsed: 2m 5s,  [1.50 MB/3.00 GB]", width),
              progress.renderBlock(percent, width));
}

} // namespace
