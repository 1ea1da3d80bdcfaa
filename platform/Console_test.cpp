/*
 * Drives Console against a pseudo terminal and a pipe, the two kinds of descriptor it tells apart.
 * Terminal owns both ends: the Console under test writes to slave(), and received() returns what
 * came out at the master end. The table cases compare the modelled cursor on ten columns, while
 * the last test compares the exact bytes, so both the model and the escape sequences are covered.
 */
#include "platform/Console.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using platform::Console;
using platform::CursorPosition;

// A raw pseudo terminal of a given width; collects what the program side receives.
class Terminal
{
public:
    // The width has to be set here, before a Console is made on the slave end, because Console
    // reads it once in its constructor. O_NOCTTY keeps the pair from becoming the controlling
    // terminal of the test process.
    explicit Terminal(int columns)
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo terminal");
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        // Raw mode turns off output processing, so the terminal adds no '\r' of its own and
        // received() shows the bytes just as Console wrote them.
        struct termios mode
        {};
        ::tcgetattr(slave_, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave_, TCSANOW, &mode);
        struct winsize size
        {};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 24;
        ::ioctl(slave_, TIOCSWINSZ, &size);
    }
    ~Terminal()
    {
        ::close(slave_);
        ::close(master_);
    }
    int slave() const { return slave_; }
    std::string received()
    {
        std::string bytes;
        char buffer[1024];
        struct pollfd ready
        {
            master_, POLLIN, 0
        };
        // The slave end stays open, so no end of file marks the end of the output; 200 ms without
        // new bytes does. Each call therefore takes at least that long when it ends by the
        // timeout.
        while (::poll(&ready, 1, 200) > 0 && (ready.revents & POLLIN))
        {
            const ssize_t count = ::read(master_, buffer, sizeof buffer);
            if (count <= 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
        return bytes;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

TEST(ConsoleTest, ATerminalGivesItsWidthAndACursor)
{
    Terminal terminal(37);
    Console console(terminal.slave());
    EXPECT_TRUE(console.isTerminal());
    int width = 0;
    ASSERT_TRUE(console.width(width));
    EXPECT_EQ(37, width);
    // Starts away from the origin, so the comparison shows that the call filled it in.
    CursorPosition position{5, 5};
    ASSERT_TRUE(console.getCursorPosition(position));
    EXPECT_EQ((CursorPosition{0, 0}), position);
}

TEST(ConsoleTest, RedirectedOutputPassesBytesAndRefusesConsoleCalls)
{
    int pipeEnds[2];
    ASSERT_EQ(0, ::pipe(pipeEnds));
    {
        Console console(pipeEnds[1]);
        EXPECT_FALSE(console.isTerminal());
        int width = 0;
        EXPECT_FALSE(console.width(width));
        CursorPosition position;
        EXPECT_FALSE(console.getCursorPosition(position));
        EXPECT_FALSE(console.setCursorPosition({0, 0}));
        EXPECT_TRUE(console.write("a\nb \xC3\xA4\n"));
    }
    ::close(pipeEnds[1]);
    // One read is enough: the few bytes were written in full before and wait in the pipe.
    char buffer[64];
    const ssize_t count = ::read(pipeEnds[0], buffer, sizeof buffer);
    ::close(pipeEnds[0]);
    // The line ends come back without '\r', which is added for terminals only.
    EXPECT_EQ("a\nb \xC3\xA4\n", std::string(buffer, static_cast<std::size_t>(count)));
}

struct CursorCase
{
    const char* name;
    std::string text;
    CursorPosition position;
};
class ConsoleCursorTest : public ::testing::TestWithParam<CursorCase>
{};

TEST_P(ConsoleCursorTest, FollowsWhatIsWrittenOnATerminalOfTenColumns)
{
    Terminal terminal(10);
    Console console(terminal.slave());
    ASSERT_TRUE(console.write(GetParam().text));
    CursorPosition position;
    ASSERT_TRUE(console.getCursorPosition(position));
    EXPECT_EQ(GetParam().position.row, position.row);
    EXPECT_EQ(GetParam().position.column, position.column);
}

// The 25 characters fill rows 0 and 1 and reach column 5 of row 2, so the line end leads to row 3.
// For the tab, a ends at column 1, the tab goes to 8 and b ends at 9. The last text has characters
// of two, three and four bytes and still counts three columns.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConsoleCursorTest,
    ::testing::Values(CursorCase{"Characters", "abc", {0, 3}}, CursorCase{"LineEnd", "abc\n", {1, 0}},
                      // A full row waits in the last column; the next character wraps.
                      CursorCase{"FullRow", "0123456789", {0, 9}}, CursorCase{"Wrapped", "0123456789X", {1, 1}},
                      CursorCase{"FullRowThenLineEnd", "0123456789\n", {1, 0}},
                      CursorCase{"TwoRowsWrapped", std::string(25, 'x') + "\n", {3, 0}},
                      CursorCase{"CarriageReturn", "ab\rc", {0, 1}}, CursorCase{"Backspace", "ab\bc", {0, 2}},
                      CursorCase{"Tab", "a\tb", {0, 9}},
                      CursorCase{"OneColumnPerCharacter", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", {0, 3}}),
    [](const ::testing::TestParamInfo<CursorCase>& paramInfo) { return paramInfo.param.name; });

TEST(ConsoleTest, MovesRelativelyAndStartsEveryLineAtTheFirstColumn)
{
    Terminal terminal(80);
    Console console(terminal.slave());
    console.write("one\ntwo\nthree\nfour");
    // The text ended in row 3, so row 1 is two up; '\r' and two to the right then reach column 2,
    // whatever the column was before.
    ASSERT_TRUE(console.setCursorPosition({1, 2}));
    console.write("X");
    // From row 1 this is three down, then '\r' alone, as column 0 needs no move to the right. Row
    // 4 lies below what was written, and the model accepts it.
    ASSERT_TRUE(console.setCursorPosition({4, 0}));
    CursorPosition position;
    console.getCursorPosition(position);
    EXPECT_EQ((CursorPosition{4, 0}), position);
    EXPECT_EQ("one\r\ntwo\r\nthree\r\nfour\x1b[2A\r\x1b[2CX\x1b[3B\r", terminal.received());
}

} // namespace
