/*
 * Turns a string of format letters and the typed values beside it into one text, and appends that
 * text to a log file. Both log() and line() go through write(), which takes the time, lets
 * renderRange() walk letters and values in step, converts line ends and writes the result in one
 * go; render() uses the same walk but returns the text instead. A descriptor of -1 stands for "no
 * log" and makes write() return before any formatting. Threads share the descriptor, guarded by
 * the log's own mutex, and the module-wide table of thread numbers, which has a separate one.
 */
#include "updatemodule/UpdaterLog.h"

#include "updatemodule/ModuleText.h"

#include "platform/Paths.h"
#include "platform/WriteAll.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace updatemodule {

namespace {

// Indexed by tm_mon, which counts from 0, so the order of the names matters.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// The 64-bit letters also take the 32-bit kind of the same signedness, since both are stored in
// the same 64-bit member; the reverse is refused. The letters 'i' and 't' take no value and are
// handled by renderRange() before it asks here.
bool letterTakes(char letter, LogValue::Kind kind)
{
    switch (letter)
    {
    case 's':
        return kind == LogValue::Kind::narrow;
    case 'S':
        return kind == LogValue::Kind::wide;
    case 'd':
        return kind == LogValue::Kind::int32;
    case 'u':
        return kind == LogValue::Kind::uint32;
    case 'D':
        return kind == LogValue::Kind::int64 || kind == LogValue::Kind::int32;
    case 'U':
        return kind == LogValue::Kind::uint64 || kind == LogValue::Kind::uint32;
    case 'F':
        return kind == LogValue::Kind::real;
    case 'm':
        return kind == LogValue::Kind::bytes;
    case 'M':
        return kind == LogValue::Kind::byteArrays;
    default:
        return false;
    }
}

// Each byte becomes two hex digits, high half first: 0x1f gives digits[1] and digits[15], " 1f".
// An empty array gives "{0 |}".
void appendBytes(std::string& text, const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    text += '{';
    text += std::to_string(bytes.size());
    text += " |";
    for (std::uint8_t byte : bytes)
    {
        text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    text += '}';
}

// Returns -1 for an empty name, a failed open or an exception from the path conversion, so
// constructing a log does not fail for want of its file. O_APPEND puts each write at the current
// end of the file, and O_NOFOLLOW makes the open fail when the last path component is a symbolic
// link.
int openAppending(const std::wstring& logFile)
{
    if (logFile.empty())
        return -1;
    try
    {
        const std::string path = platform::hostPath(wideToUtf8(logFile));
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    catch (...)
    {
        return -1;
    }
}

// Digits in place: snprintf costs as much as the rest of a line.
void appendNumber(std::string& text, std::uint64_t value, bool negative)
{
    // Filled from the back, because the division yields the lowest digit first. The largest 64-bit
    // value has 20 digits, so 24 leaves room for the sign.
    char digits[24];
    char* end = digits + sizeof digits;
    char* first = end;
    // The body runs once even for 0, which therefore prints as "0" rather than as nothing.
    do
    {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative)
        *--first = '-';
    text.append(first, end);
}

void appendDecimal(std::string& text, std::int64_t value)
{
    // Negates in unsigned arithmetic, because negating the smallest int64 as a signed value would
    // overflow. For -5 the complement is 4, plus 1 gives 5; the sign is passed on separately.
    const std::uint64_t magnitude =
        value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    appendNumber(text, magnitude, value < 0);
}

void appendDecimal(std::string& text, std::uint64_t value)
{
    appendNumber(text, value, false);
}

} // namespace

// A null text is remembered in null_ and gets size 0, so strlen never sees it; appendTo() checks
// null_ before it touches the pointer.
LogValue::LogValue(const char* text)
    : kind_(Kind::narrow)
    , null_(text == nullptr)
    , narrow_(text)
    , size_(text ? std::strlen(text) : 0)
{
}
LogValue::LogValue(const std::string& text) : kind_(Kind::narrow), narrow_(text.data()), size_(text.size())
{
}
LogValue::LogValue(const wchar_t* text)
    : kind_(Kind::wide)
    , null_(text == nullptr)
    , wide_(text)
    , size_(text ? std::wcslen(text) : 0)
{
}
LogValue::LogValue(const std::wstring& text) : kind_(Kind::wide), wide_(text.data()), size_(text.size())
{
}
LogValue::LogValue(std::int32_t value) : kind_(Kind::int32), signed_(value)
{
}
LogValue::LogValue(std::uint32_t value) : kind_(Kind::uint32), unsigned_(value)
{
}
// Both long and long long have a constructor, as std::int64_t is one or the other depending on the
// platform; with only one of them a call with the other type would be ambiguous.
LogValue::LogValue(long value) : kind_(Kind::int64), signed_(value)
{
}
LogValue::LogValue(unsigned long value) : kind_(Kind::uint64), unsigned_(value)
{
}
LogValue::LogValue(long long value) : kind_(Kind::int64), signed_(value)
{
}
LogValue::LogValue(unsigned long long value) : kind_(Kind::uint64), unsigned_(value)
{
}
LogValue::LogValue(double value) : kind_(Kind::real), real_(value)
{
}

// Owns its data, unlike the text values. Exactly one array is stored, which appendTo() relies on
// when it takes front().
LogValue LogValue::bytes(std::vector<std::uint8_t> bytes)
{
    LogValue value;
    value.kind_ = Kind::bytes;
    value.arrays_.push_back(std::move(bytes));
    return value;
}

LogValue LogValue::byteArrays(std::vector<std::vector<std::uint8_t>> arrays)
{
    LogValue value;
    value.kind_ = Kind::byteArrays;
    value.arrays_ = std::move(arrays);
    return value;
}

std::string LogValue::text() const
{
    std::string text;
    appendTo(text);
    return text;
}

void LogValue::appendTo(std::string& out) const
{
    switch (kind_)
    {
    case Kind::narrow:
        if (null_)
            out += "NULL_STR";
        else
            out.append(narrow_, size_);
        return;
    case Kind::wide:
        if (null_)
            out += "NULL_WSTR";
        else
            appendLogBytes(out, std::wstring_view(wide_, size_));
        return;
    case Kind::int32:
    case Kind::int64:
        appendDecimal(out, signed_);
        return;
    case Kind::uint32:
    case Kind::uint64:
        appendDecimal(out, unsigned_);
        return;
    case Kind::real:
    {
        // Default stream formatting keeps six significant digits: 0.1234567 is written as
        // 0.123457, and 1234567 as 1.23457e+06.
        std::ostringstream stream;
        stream << real_;
        out += stream.str();
        return;
    }
    case Kind::bytes:
        appendBytes(out, arrays_.front());
        return;
    case Kind::byteArrays:
        out += '{';
        out += std::to_string(arrays_.size());
        out += ' ';
        for (std::size_t i = 0; i < arrays_.size(); ++i)
        {
            if (i)
                out += ',';
            appendBytes(out, arrays_[i]);
        }
        out += '}';
        return;
    }
}

std::string formatLogTime(const std::tm& time, int millisecond)
{
    // A month out of range falls back to January instead of reading past the table.
    const int month = time.tm_mon >= 0 && time.tm_mon < 12 ? time.tm_mon : 0;
    std::string text;
    text.reserve(40);
    text += kMonths[month];
    text += ' ';
    appendDecimal(text, static_cast<std::int64_t>(time.tm_mday));
    text += ' ';
    appendDecimal(text, static_cast<std::int64_t>(time.tm_hour));
    text += ':';
    appendDecimal(text, static_cast<std::int64_t>(time.tm_min));
    text += ':';
    appendDecimal(text, static_cast<std::int64_t>(time.tm_sec));
    text += '.';
    appendDecimal(text, static_cast<std::int64_t>(millisecond));
    text += ' ';
    // tm_year counts from 1900, so 126 is written as 2026.
    appendDecimal(text, static_cast<std::int64_t>(time.tm_year) + 1900);
    text += ": ";
    return text;
}

int logThreadNumber()
{
    // A thread keeps its number, so it asks the module-wide map once.
    thread_local int own = 0;
    if (own != 0)
        return own;
    // Never destroyed: a run still going at the host's exit logs after the statics have gone.
    static std::mutex& mutex = *new std::mutex;
    static std::map<std::thread::id, int>& numbers = *new std::map<std::thread::id, int>;
    std::lock_guard<std::mutex> lock(mutex);
    // The system may give a new thread the id of one that has ended; such a thread finds the old
    // entry and continues under its number.
    const auto found = numbers.find(std::this_thread::get_id());
    if (found != numbers.end())
        return own = found->second;
    // Entries are not removed, so the map's size plus one is a number not yet given out.
    const int number = static_cast<int>(numbers.size()) + 1;
    numbers.emplace(std::this_thread::get_id(), number);
    return own = number;
}

UpdaterLog::UpdaterLog(int updaterId, const std::wstring& logFile) : id_(updaterId), file_(openAppending(logFile))
{
}

UpdaterLog::~UpdaterLog()
{
    if (file_ >= 0)
        ::close(file_);
}

// Needs no open file and takes the time from the caller, so its text does not depend on the clock,
// though 'i' still writes the calling thread's number.
std::string UpdaterLog::render(const char* letters, std::initializer_list<LogValue> values, const std::tm& time,
                               int millisecond) const
{
    std::string text;
    renderRange(text, letters, values.begin(), values.end(), time, millisecond);
    return text;
}

void UpdaterLog::renderRange(std::string& text, const char* letters, const LogValue* value, const LogValue* end,
                             const std::tm& time, int millisecond) const
{
    // A null letters pointer ends the loop at once and leaves the text as it was.
    for (const char* letter = letters; letter && *letter; ++letter)
    {
        if (*letter == 'i')
        {
            text += '{';
            if (id_ != 0)
            {
                appendDecimal(text, static_cast<std::int64_t>(id_));
                text += ',';
            }
            appendDecimal(text, static_cast<std::int64_t>(logThreadNumber()));
            text += "} ";
            continue;
        }
        if (*letter == 't')
        {
            text += formatLogTime(time, millisecond);
            continue;
        }
        // Running out of values counts as a mismatch too. What was rendered before stays: "sd"
        // with the single value "abc" gives "abcerror in printing". Values left over after the
        // last letter are ignored.
        if (value == end || !letterTakes(*letter, value->kind()))
        {
            text += "error in printing";
            break;
        }
        value->appendTo(text);
        ++value;
    }
}

// Formats outside the lock, so threads hold each other up only for the write itself; lines of
// different threads can therefore land slightly out of the order of their times.
void UpdaterLog::write(const char* letters, const LogValue* begin, const LogValue* end, bool lineEnd)
{
    if (file_ < 0)
        return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millisecond =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    std::string text;
    text.reserve(256);
    renderRange(text, letters, begin, end, local, millisecond);
    // Most texts hold no line feed, and the search spares them the second copy.
    if (text.find('\n') != std::string::npos)
    {
        std::string crlf;
        crlf.reserve(text.size() + 16);
        for (char c : text)
        {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        text.swap(crlf);
    }
    // Added after the conversion above, which would otherwise put a second carriage return before
    // this line feed.
    if (lineEnd)
        text += "\r\n";
    std::lock_guard<std::mutex> lock(mutex_);
    // Straight to the file: each call is in it once it returns. A line the file refuses is
    // lost; the log has nowhere to report it.
    platform::writeAll(file_, text.data(), text.size());
}

void UpdaterLog::log(const char* letters, std::initializer_list<LogValue> values)
{
    write(letters ? letters : "", values.begin(), values.end());
}

// Builds the letters from the values' own kinds, so they match by construction: a text and an
// int32 give "itsd".
void UpdaterLog::line(std::initializer_list<LogValue> values)
{
    // The line end is added to the written bytes: the values are not copied to append it.
    std::string letters = "it";
    for (const LogValue& value : values)
        letters += letterFor(value.kind());
    write(letters.c_str(), values.begin(), values.end(), true);
}

// Counterpart of letterTakes(): each kind gets the letter of its exact width, so an int32 yields
// 'd' although 'D' would take it as well.
char letterFor(LogValue::Kind kind)
{
    switch (kind)
    {
    case LogValue::Kind::narrow:
        return 's';
    case LogValue::Kind::wide:
        return 'S';
    case LogValue::Kind::int32:
        return 'd';
    case LogValue::Kind::uint32:
        return 'u';
    case LogValue::Kind::int64:
        return 'D';
    case LogValue::Kind::uint64:
        return 'U';
    case LogValue::Kind::real:
        return 'F';
    case LogValue::Kind::bytes:
        return 'm';
    case LogValue::Kind::byteArrays:
        return 'M';
    }
    // Reached only for a value outside the enumeration; letterTakes() refuses '?', so it would
    // render as the error text.
    return '?';
}

} // namespace updatemodule
