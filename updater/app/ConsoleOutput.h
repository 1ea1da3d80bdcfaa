// ConsoleOutput: the updater's one writer of standard output ("Console Thread"). Log lines and
// titles (plain blocks) and the printers' progress blocks are queued by any thread and drawn
// by the writer thread in order, so that they never interleave inside a line.
//
// On a terminal a progress block is redrawn in place at the anchor (where the last plain text
// ended): lines equal to the ones last drawn are skipped with a bare line end, shorter lines
// blank the rest of the old ones, and a log line printed meanwhile moves the anchor below it,
// so the next block starts under the log line and the old one stays above it. The width is
// read once at construction (256 when unknown) and kept for the whole run.
// When standard output is not a terminal (redirected) nothing is redrawn: every block is
// appended, progress blocks as plain lines without the trailing blanks of the screen form.
//
// A process-wide Singleton of the updater; tests make their own over any descriptor.
// print() and width() may be called from any thread; the console is touched only by the
// writer thread. The destructor writes what is queued, then ends the thread.
#pragma once

#include "common/RunnableEx.h"
#include "common/Singleton.h"
#include "platform/Console.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

class ConsoleOutput final : public Singleton<ConsoleOutput>, public RunnableEx
{
public:
    // Reads the console's width and cursor and starts the writer thread.
    explicit ConsoleOutput(int fd = STDOUT_FILENO);
    // Queues the stop block and waits until everything queued before it is written.
    ~ConsoleOutput() override;

    // Queues a block: progress = false for log text and titles, true for a progress block
    // (lines separated by "\n", no line end after the last).
    void print(const std::string& text, bool progress);

    int width() const { return width_; }
    bool isRedirected() const { return redirected_; }

protected:
    void runImpl() override;

private:
    struct Block
    {
        std::string text;
        bool progress;
    };

    static bool isStopBlock(const Block& block);
    void drawProgress(const std::string& text);
    void drawProgressLines(const std::string& text);
    void blankWrappedArea();
    void drawPlain(const std::string& text);
    void takeAnchor();

    std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool signalled_ = false;
    std::deque<Block> queue_;

    // Writer thread only, after construction.
    platform::Console console_;
    int width_ = 256;
    platform::CursorPosition anchor_;
    bool redirected_ = false;
    std::vector<std::string> lastLines_;
};
