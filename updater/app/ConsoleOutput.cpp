/*
 * Serialises console writing: print queues a block under mutex_, and one thread takes the queue
 * and draws it. On a terminal a progress block is drawn over the previous one from anchor_, while
 * plain text is written at the cursor and moves the anchor below itself. Once the thread runs, the
 * anchor and the remembered lines are used by it alone and need no lock.
 */
#include "updater/app/ConsoleOutput.h"

#include "updater/app/TextFormat.h"

namespace {

// Text ending in a newline yields a last empty line: "a\n" gives "a" and "".
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type begin = 0;
    for (;;)
    {
        const std::string::size_type end = text.find('\n', begin);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(begin));
            return lines;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

std::string withoutTrailingBlanks(const std::string& line)
{
    const std::string::size_type last = line.find_last_not_of(' ');
    return last == std::string::npos ? std::string() : line.substr(0, last + 1);
}

std::string blanks(std::size_t count)
{
    return std::string(count, ' ');
}

} // namespace

ConsoleOutput::ConsoleOutput(int fd) : RunnableEx("Console Thread"), console_(fd)
{
    int columns = 0;
    if (console_.width(columns))
        width_ = columns;
    console_.getCursorPosition(anchor_);
    redirected_ = !console_.isTerminal();
    // Started last, since the thread reads width_, anchor_ and redirected_ without the lock.
    start();
}

ConsoleOutput::~ConsoleOutput()
{
    // The stop block queues behind earlier text, so that text is still drawn before the join
    // returns.
    print(std::string(1, '\0'), false);
    stopAndJoin();
}

void ConsoleOutput::print(const std::string& text, bool progress)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({text, progress});
        signalled_ = true;
    }
    wakeUp_.notify_one();
}

bool ConsoleOutput::isStopBlock(const Block& block)
{
    return !block.progress && block.text.size() == 1 && block.text[0] == '\0';
}

void ConsoleOutput::runImpl()
{
    for (;;)
    {
        std::deque<Block> blocks;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The flag keeps a print that came before the wait from being missed.
            wakeUp_.wait(lock, [this] { return signalled_; });
            // Swapping frees the lock before drawing, so callers of print don't wait for console
            // writes.
            blocks.swap(queue_);
            signalled_ = false;
        }
        for (std::size_t i = 0; i < blocks.size(); ++i)
        {
            const Block& block = blocks[i];
            if (isStopBlock(block))
            {
                lastLines_.clear();
                return;
            }
            if (block.progress)
            {
                drawProgress(block.text);
                continue;
            }
            drawPlain(block.text);
            // For plain, plain, progress the anchor is taken once, after the second; without it
            // the progress block would overwrite the plain text.
            if (i + 1 == blocks.size() || blocks[i + 1].progress)
                takeAnchor();
        }
    }
}

void ConsoleOutput::drawProgress(const std::string& text)
{
    if (!redirected_)
    {
        drawProgressLines(text);
        return;
    }
    std::string plain;
    for (const std::string& line : splitLines(text))
        plain += withoutTrailingBlanks(line) + "\n";
    console_.write(plain);
}

void ConsoleOutput::drawProgressLines(const std::string& text)
{
    blankWrappedArea();
    const std::vector<std::string> lines = splitLines(text);
    std::string output;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        const bool hadLine = i < lastLines_.size();
        // An unchanged line is only stepped over by its newline.
        if (hadLine && lastLines_[i] == lines[i])
        {
            output += "\n";
            continue;
        }
        output += lines[i];
        const std::size_t newLength = Utilities::characterCount(lines[i]);
        const std::size_t oldLength = hadLine ? Utilities::characterCount(lastLines_[i]) : 0;
        // Going from 12 characters to 9 adds 3 blanks to wipe the old tail.
        if (oldLength > newLength)
            output += blanks(oldLength - newLength);
        output += "\n";
    }
    // Lines of a longer old block would stay behind below the new one.
    for (std::size_t i = lines.size(); i < lastLines_.size(); ++i)
        output += blanks(Utilities::characterCount(lastLines_[i])) + "\n";
    // Set again even after blankWrappedArea, which leaves the cursor behind its blanks.
    console_.setCursorPosition(anchor_);
    console_.write(output);
    lastLines_ = lines;
}

// A line that reached the width wrapped onto the next row, which the line-by-line redraw
// would not clean: blank the whole area of the old block first.
void ConsoleOutput::blankWrappedArea()
{
    const std::size_t width = static_cast<std::size_t>(width_);
    bool wrapped = false;
    std::size_t area = 0;
    for (const std::string& line : lastLines_)
    {
        const std::size_t length = Utilities::characterCount(line);
        wrapped = wrapped || length >= width;
        // At width 80, a line of 79 counts one row and a line of 80 counts two.
        area += (length / width + 1) * width;
    }
    if (!wrapped)
        return;
    console_.setCursorPosition(anchor_);
    console_.write(blanks(area));
}

void ConsoleOutput::drawPlain(const std::string& text)
{
    console_.write(text);
}

void ConsoleOutput::takeAnchor()
{
    console_.getCursorPosition(anchor_);
    // Old lines lie above the new anchor, so comparing with them would skip text not yet drawn
    // there.
    lastLines_.clear();
}
