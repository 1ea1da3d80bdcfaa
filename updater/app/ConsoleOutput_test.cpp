/*
 * Checks the exact bytes ConsoleOutput sends, first to a pseudo terminal and then to a plain file,
 * and the logging channel that feeds it. Each test queues blocks, ends the console and only then
 * reads what arrived, because a separate thread does the writing and the end of the console is
 * what guarantees an empty queue. The terminal cases are a table of blocks and expected bytes; the
 * file cases compare the whole content.
 */
#include "updater/app/ConsoleOutput.h"

#include "updater/app/PatcherConsoleChannel.h"
#include "updater/app/testing/ProgressTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/LoggingFactory.h>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>

namespace {

// ConsoleOutput's own Block is private, so the table needs this twin; its fields are passed to
// print() one by one.
struct Block
{
    std::string text;
    bool progress;
};

// Writes the blocks through a console on a terminal of the given width and returns the bytes
// the terminal received.
std::string drawnOnTerminal(int width, const std::vector<Block>& blocks)
{
    PseudoTerminal terminal(width);
    {
        // The inner scope matters: the console's destructor writes the queue and ends the thread,
        // so the output read after it is complete. The terminal is declared outside and outlives
        // the console.
        ConsoleOutput console(terminal.slave());
        EXPECT_EQ(width, console.width());
        EXPECT_FALSE(console.isRedirected());
        for (const Block& block : blocks)
            console.print(block.text, block.progress);
    }
    return terminal.output();
}

// The ANSI "cursor up" sequence keeps the column, which is why the expected bytes have a "\r"
// after it before text is drawn from the left edge.
std::string up(int rows)
{
    return "\x1b[" + std::to_string(rows) + "A";
}

struct DrawCase
{
    // Becomes the last part of the gtest name, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    int width;
    std::vector<Block> blocks;
    std::string bytes;
};
class ConsoleOutputTerminalTest : public ::testing::TestWithParam<DrawCase>
{};

TEST_P(ConsoleOutputTerminalTest, RedrawsTheProgressBlockInPlace)
{
    EXPECT_EQ(GetParam().bytes, drawnOnTerminal(GetParam().width, GetParam().blocks));
}

// Each up(n) goes back over the rows drawn since the anchor. In the last case 12 characters at
// width 10 fill two rows, so the cursor goes up 2, writes 2 * 10 = 20 blanks, goes up 1 from the
// second row to the first, and draws "x" with 11 blanks to cover the old 12 characters.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ConsoleOutputTerminalTest,
    ::testing::Values(DrawCase{"FirstBlockIsDrawnWhole", 80, {{"one\ntwo", true}}, "\rone\r\ntwo\r\n"},
                      // The unchanged second line costs only a line end.
                      DrawCase{"UnchangedLineIsALineEnd",
                               80,
                               {{"a 10%\nsame", true}, {"a 20%\nsame", true}},
                               "\ra 10%\r\nsame\r\n" + up(2) + "\ra 20%\r\n\r\n"},
                      DrawCase{"ShorterLineBlanksTheRest",
                               80,
                               {{"abcdef", true}, {"ab", true}},
                               "\rabcdef\r\n" + up(1) + "\rab    \r\n"},
                      DrawCase{"FewerLinesBlankTheOldOnes",
                               80,
                               {{"a\nbb\nccc", true}, {"x", true}},
                               "\ra\r\nbb\r\nccc\r\n" + up(3) + "\rx\r\n  \r\n   \r\n"},
                      // A log line goes below the block; the next block starts below the log line.
                      DrawCase{"LogLineMovesTheAnchor",
                               80,
                               {{"p1", true}, {"log\n", false}, {"p2", true}, {"p3", true}},
                               "\rp1\r\nlog\r\n\rp2\r\n" + up(1) + "\rp3\r\n"},
                      // A line that reached the width wrapped: the whole old area is blanked first.
                      DrawCase{"WrappedLineBlanksTheArea",
                               10,
                               {{"0123456789AB", true}, {"x", true}},
                               "\r0123456789AB\r\n" + up(2) + "\r" + std::string(20, ' ') + up(1) + "\rx"
                                   + std::string(11, ' ') + "\r\n"}),
    [](const ::testing::TestParamInfo<DrawCase>& paramInfo) { return paramInfo.param.name; });

TEST(ConsoleOutputTest, RedirectedOutputGetsPlainLinesOneBlockAfterTheOther)
{
    TemporaryFolder folder;
    const std::string path = folder.path() + "/out.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        ConsoleOutput console(fd);
        EXPECT_TRUE(console.isRedirected());
        EXPECT_EQ(256, console.width());
        console.print("title\n\n", false);
        // Blanks at the start of a line must survive and only those at its end go. The two-byte
        // UTF-8 character just before them must come through whole.
        console.print("  50% [==>   ]   \nTOTAL \xC3\xA4   ", true);
        // The same block again: on a terminal its lines would be skipped as unchanged, but in a
        // file it must appear a second time.
        console.print("  50% [==>   ]   \nTOTAL \xC3\xA4   ", true);
        console.print("log line\n", false);
    }
    ::close(fd);
    EXPECT_EQ("title\n\n  50% [==>   ]\nTOTAL \xC3\xA4\n  50% [==>   ]\nTOTAL \xC3\xA4\nlog line\n",
              readWholeFile(path));
}

TEST(ConsoleOutputTest, TheConsoleChannelPrintsEachMessageAsALine)
{
    TemporaryFolder folder;
    const std::string path = folder.path() + "/out.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Poco::Logger& logger = Poco::Logger::get("test.PatcherConsoleChannel");
    Poco::AutoPtr<Patcher::PatcherConsoleChannel> channel(new Patcher::PatcherConsoleChannel);
    logger.setChannel(channel);
    logger.setLevel(Poco::Message::PRIO_INFORMATION);
    // No console exists yet, so this text must be missing from the file compared at the end.
    logger.information("before the console: dropped");
    ConsoleOutput::create(fd);
    logger.information("first");
    logger.warning("second \xE2\x82\xAC");
    // Writes both queued messages, so it has to come before the descriptor is closed and the file
    // is read.
    ConsoleOutput::destroy();
    // Poco keeps loggers for the whole process, so the channel is taken off again instead of
    // staying attached after the test.
    logger.setChannel(nullptr);
    ::close(fd);
    EXPECT_EQ("first\nsecond \xE2\x82\xAC\n", readWholeFile(path));
}

TEST(ConsoleOutputTest, TheChannelClassIsKnownByName)
{
    Patcher::PatcherConsoleChannel::registerChannelClass();
    Poco::AutoPtr<Poco::Channel> channel(Poco::LoggingFactory::defaultFactory().createChannel("PatcherConsoleChannel"));
    EXPECT_NE(nullptr, dynamic_cast<Patcher::PatcherConsoleChannel*>(channel.get()));
}

} // namespace
