/*
 * Tests the detailed printer at three levels: the shortening of item names, one rendered block
 * compared character by character, and a full run through ConsoleOutput into a file. The block
 * test freezes the clock and renders directly, without a console. The full run lets the printer
 * draw by itself, then ends the printer and after it the console before reading the file, since
 * the printer's destructor still queues text.
 */
#include "updater/app/DetailedProgress.h"

#include "updater/app/ConsoleOutput.h"
#include "updater/app/Task.h"
#include "updater/app/TextFormat.h"
#include "updater/app/testing/ProgressTestSupport.h"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Patcher::DetailedProgress;
using Patcher::Task;
using Patcher::TaskType;
using Patcher::TotalProgress;

// ConsoleOutput writing into a file for the test's life.
class ConsoleIntoFile
{
public:
    ConsoleIntoFile() : path_(folder_.path() + "/console.txt")
    {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ConsoleOutput::create(fd_);
    }
    ~ConsoleIntoFile()
    {
        // After finish() this is the second destroy(), so that call has to accept that the
        // instance is already gone.
        ConsoleOutput::destroy();
        ::close(fd_);
    }
    // Ends the console (writing what is queued) and returns what it wrote.
    std::string finish()
    {
        // The console writes from its own thread; reading the file before this could miss blocks
        // still queued.
        ConsoleOutput::destroy();
        return readWholeFile(path_);
    }

private:
    // Declared before path_ because the constructor builds path_ from it, and members are
    // initialized in order of declaration.
    TemporaryFolder folder_;
    std::string path_;
    int fd_ = -1;
};

struct ShortenCase
{
    const char* text;
    int width;
    const char* shortened;
};
class ShortenLeftTest : public ::testing::TestWithParam<ShortenCase>
{};

TEST_P(ShortenLeftTest, KeepsTheEndOfALongText)
{
    EXPECT_EQ(GetParam().shortened, DetailedProgress::shortenLeft(GetParam().text, GetParam().width));
}

// Width 8 keeps 7 characters. "abcdef" has 6 and stays, while "abcdefg" has exactly 7 and is
// already shortened. The last text has 12 characters but more bytes: width 9 keeps the last 8, and
// replacing the first three of them leaves five behind the mark, so counting bytes would fail
// here.
INSTANTIATE_TEST_SUITE_P(Texts, ShortenLeftTest,
                         ::testing::Values(ShortenCase{"abcdef", 8, "abcdef"}, ShortenCase{"abcdefg", 8, ".. defg"},
                                           ShortenCase{"abcdefghij", 8, ".. ghij"}, ShortenCase{"abcdef", 3, ".."},
                                           ShortenCase{"data\\\xC3\xA4\xC3\xB6\xC3\xBC.pak", 9, ".. \xC3\xBC.pak"}));

class DetailedProgressTest : public ::testing::Test
{
protected:
    // The clock stands still unless a test advances it, so the times in the expected block stay at
    // 0s.
    ScopedFakeClock clock_;
};

TEST_F(DetailedProgressTest, TheDetailedBlockHasFourLinesPerTaskAndTheTotal)
{
    DetailedProgress progress(1000);
    Task check(nullptr, TaskType::Check, 0);
    Task download(nullptr, TaskType::Download, 0);
    Task extract(nullptr, TaskType::Extract, 0);
    Task packing(nullptr, TaskType::Packing, 0);
    for (Task* task : {&check, &download, &extract, &packing})
        progress.addTask(*task);
    // The four tasks cover four states: this one has done nothing of its 1000 and is waiting, the
    // download is running, the third starts with 100 of 100 and is done at once, and the last has
    // a size of 0 and counts as skipped with a full bar.
    check.start(1000, 0, "files");
    download.start(4000, 0, "distribution");
    download.setItem("data\\maps\\a-very-long-name-of-a-map.pak", 2000);
    // 1000 of 4000 gives the task's bar 25 percent, while the same 1000 of the item's 2000 gives
    // the 50% in the bracket.
    download.update(1000);
    extract.start(100, 100, "packs");
    packing.start(0, 0, "nothing");

    const int width = 40;
    auto line = [width](const std::string& text) { return TotalProgress::fitLine(text, width) + "\n"; };
    auto bar = [width](double percent) {
        return TotalProgress::fitLine(TotalProgress::progressBar(percent, width), width) + "\n";
    };
    // The tasks supply their own ids, so the text does not depend on how many tasks were created
    // before. The total's 3.91 KB is the download's 4000 bytes alone; the other tasks' sizes do
    // not count.
    const std::string expected = line(std::to_string(check.id()) + ". Check files") + line("Waiting...") + bar(0)
                                 + line("         ETA: 0s,  elapsed: 0s,  0 B/s") + "\n"
                                 + line(std::to_string(download.id()) + ". Download distribution")
                                 + line("Running: .. very-long-name-of-a-map.pak") + bar(25)
                                 + line("         ETA: 0s,  elapsed: 0s,  [1000 B/1.95 KB,   50%],  95.37 MB/s") + "\n"
                                 + line(std::to_string(extract.id()) + ". Extract packs") + line("Done.") + bar(100)
                                 + line("         ETA: 0s,  elapsed: 0s,  0 B/s") + "\n"
                                 + line(std::to_string(packing.id()) + ". Packing nothing") + line("Skipped") + bar(100)
                                 + line("         ETA: 0s,  elapsed: 0s,  0 B/s") + "\n" + line("")
                                 + bar(progress.percent())
                                 + TotalProgress::fitLine("TOTAL  : ETA: 0s,  elapsed: 0s,  [1000 B/3.91 KB]", width);
    EXPECT_EQ(expected, progress.renderBlock(progress.percent(), width));
}

TEST(ProgressThreadTest, PrintsTheTitleAndTheBlocksAndFourLineEndsAfterTheDetailedBlock)
{
    ConsoleIntoFile console;
    // Declared outside the scope of the printer that is given its address, so it outlives it.
    TotalProgressRecorder observer;
    {
        DetailedProgress progress(5);
        progress.addObserver(&observer);
        progress.start("Progress monitoring started...");
        Task download(nullptr, TaskType::Download, 0);
        progress.addTask(download);
        download.start(100, 0, "distribution");
        download.update(100);
        ASSERT_TRUE(observer.waitFor(2));
        // Stops while the task still exists: the task is declared after the printer and so is
        // destroyed before it.
        progress.stop();
    }
    const std::string output = console.finish();
    const std::string title = Utilities::centerText("* Progress monitoring started... *", ' ', 105) + "\n\n";
    EXPECT_EQ(0u, output.find(title));
    EXPECT_NE(std::string::npos, output.find("Done."));
    ASSERT_GE(output.size(), 5u);
    // The 46 characters of the total line and 5 line ends make 51. The first line end closes the
    // block's last line, the other four come from the printer's destructor.
    EXPECT_EQ("TOTAL  : ETA: 0s,  elapsed: 0s,  [100 B/100 B]\n\n\n\n\n", output.substr(output.size() - 51));
}

} // namespace
