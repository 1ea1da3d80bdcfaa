/*
 * Keeps a model of the terminal's cursor beside the bytes it sends. The constructor settles
 * whether there is a terminal and how wide it is; write() then runs the text through follow()
 * before sending it, and setCursorPosition() turns the difference between the modelled and the
 * wanted position into escape sequences. The model is right only while output to the terminal goes
 * through this object.
 */
#include "platform/Console.h"

#include "platform/WriteAll.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {
namespace {

bool isContinuationByte(unsigned char byte)
{
    // UTF-8 tail bytes have the form 10xxxxxx; skipping them makes a character of several bytes
    // count as one column.
    return (byte & 0xC0) == 0x80;
}

std::string withCarriageReturns(const std::string& text)
{
    std::string result;
    // The extra 1/32 is room for the added '\r' bytes; a text with more line ends just makes the
    // string grow.
    result.reserve(text.size() + text.size() / 32);
    for (char c : text)
    {
        if (c == '\n')
            result += '\r';
        result += c;
    }
    return result;
}

} // namespace

Console::Console(int fd) : fd_(fd)
{
    terminal_ = ::isatty(fd) == 1;
    if (!terminal_)
        return;
    struct winsize size
    {};
    // If the size is unknown or 0, width_ stays 0: width() then fails and follow() never wraps.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        width_ = size.ws_col;
}

bool Console::width(int& columns) const
{
    if (!terminal_ || width_ <= 0)
        return false;
    columns = width_;
    return true;
}

bool Console::getCursorPosition(CursorPosition& position) const
{
    if (!terminal_)
        return false;
    position = cursor_;
    return true;
}

bool Console::setCursorPosition(const CursorPosition& position)
{
    if (!terminal_)
        return false;
    std::string moves;
    if (position.row < cursor_.row)
        moves += "\x1b[" + std::to_string(cursor_.row - position.row) + "A";
    else if (position.row > cursor_.row)
        moves += "\x1b[" + std::to_string(position.row - cursor_.row) + "B";
    moves += '\r';
    // No sequence for column 0: terminals read a count of 0 as 1 and would move one column too
    // far.
    if (position.column > 0)
        moves += "\x1b[" + std::to_string(position.column) + "C";
    cursor_ = position;
    // The '\r' sent above also cancels a wrap the terminal still had waiting.
    pendingWrap_ = false;
    return writeBytes(moves);
}

bool Console::write(const std::string& text)
{
    if (!terminal_)
        return writeBytes(text);
    follow(text);
    return writeBytes(withCarriageReturns(text));
}

void Console::follow(const std::string& text)
{
    for (char c : text)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte == '\n')
        {
            ++cursor_.row;
            cursor_.column = 0;
            pendingWrap_ = false;
        }
        else if (byte == '\r')
        {
            cursor_.column = 0;
            pendingWrap_ = false;
        }
        else if (byte == '\t')
        {
            // Tab stops lie 8 columns apart: column 1 goes to 8. At width 10 a tab from column 8
            // would reach 16 and is held at column 9.
            const int next = (cursor_.column / 8 + 1) * 8;
            cursor_.column = width_ > 0 && next >= width_ ? width_ - 1 : next;
            pendingWrap_ = false;
        }
        else if (byte == '\b')
        {
            if (cursor_.column > 0)
                --cursor_.column;
            pendingWrap_ = false;
        }
        else if (byte < 0x20 || byte == 0x7F || isContinuationByte(byte))
        {
            // Moves nothing: other control characters, and the tail bytes of a character.
        }
        else
        {
            if (pendingWrap_)
            {
                ++cursor_.row;
                cursor_.column = 0;
                pendingWrap_ = false;
            }
            ++cursor_.column;
            if (width_ > 0 && cursor_.column >= width_)
            {
                // At width 10 the tenth character leaves the cursor at column 9 with the wrap
                // pending; an eleventh goes to row 1 and ends at column 1, while a '\n' gives row
                // 1, column 0, with no empty row between.
                cursor_.column = width_ - 1;
                pendingWrap_ = true;
            }
        }
    }
}

bool Console::writeBytes(const std::string& bytes)
{
    return writeAll(fd_, bytes.data(), bytes.size()) == 0;
}

} // namespace platform
