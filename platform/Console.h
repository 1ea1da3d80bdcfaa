// Console stand-in over a file descriptor (standard output): the screen buffer's width, the
// cursor position and writing at it, as the updater's console writer uses them.
//
// A terminal cannot tell its cursor position without a round trip through its input, so the
// position is kept by a model of what this object wrote: rows are counted from the row where
// the object began (0) and grow with every line end and every wrap at the width read at
// construction; columns count characters (one per code point). Moving the cursor emits
// relative moves (up or down over the rows drawn since, then to the column), so a block drawn
// below a remembered position can be redrawn in place even after the screen has scrolled.
// The model assumes nobody else writes to the same terminal meanwhile.
//
// When the descriptor is not a terminal (a file, a pipe) the object is "redirected": width and
// cursor calls fail (return false) and write() passes the bytes through unchanged.
//
// One object per descriptor, used by one thread (the console writer).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct CursorPosition
{
    std::int64_t row = 0;
    int column = 0;

    bool operator==(const CursorPosition& other) const { return row == other.row && column == other.column; }
};

class Console
{
public:
    // Reads whether fd is a terminal and, when it is, its width (TIOCGWINSZ).
    explicit Console(int fd);

    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // False when the descriptor is not a terminal.
    bool isTerminal() const { return terminal_; }

    // The width in columns read at construction; false when not a terminal or unknown.
    bool width(int& columns) const;

    // The modelled cursor position; false when not a terminal.
    bool getCursorPosition(CursorPosition& position) const;
    // Moves the cursor to the position (relative moves); false when not a terminal.
    bool setCursorPosition(const CursorPosition& position);

    // Writes the UTF-8 text at the cursor. On a terminal each "\n" is written as "\r\n" (the
    // line starts at column 0 whatever the terminal's output settings) and the cursor model
    // follows the text. Partial writes and interruptions are retried; false when the
    // descriptor refuses the bytes.
    bool write(const std::string& text);

private:
    void follow(const std::string& text);
    bool writeBytes(const std::string& bytes);

    int fd_;
    bool terminal_ = false;
    int width_ = 0;
    CursorPosition cursor_;
    // True after a character was written into the last column: the terminal wraps only when
    // the next character comes.
    bool pendingWrap_ = false;
};

} // namespace platform
