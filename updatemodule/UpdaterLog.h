// The plain text log of one updater: a file opened for appending, every "\n" written as CR LF,
// one call written whole under the log's mutex and flushed. A call is a string of format
// letters, each taking the next value:
//   i  (no value) "{" id "," thread number "} " (no id and comma when the id is 0)
//   t  (no value) local time, "March 2 9:5:7.3 2026: "
//   s  narrow text, "NULL_STR" for a null one     S  wide text (single bytes), "NULL_WSTR"
//   d  signed 32-bit   u  unsigned 32-bit   D  signed 64-bit   U  unsigned 64-bit   F  double
//   m  bytes, "{3 | 0a 0b 0c}"                     M  byte arrays, "{2 {1 | 0a},{1 | 0b}}"
// An unknown letter, or a value of another kind than its letter asks for, writes "error in
// printing" and ends the call. Without an open file (empty name, or it cannot be opened)
// every call does nothing. Any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace updatemodule {

// A value of one log call. A text value refers to the caller's text, which outlives the call
// its value is made for: the many lines of a run copy nothing before they are written.
class LogValue
{
public:
    enum class Kind
    {
        narrow,
        wide,
        int32,
        uint32,
        int64,
        uint64,
        real,
        bytes,
        byteArrays
    };

    LogValue(const char* text);
    LogValue(const std::string& text);
    LogValue(const wchar_t* text);
    LogValue(const std::wstring& text);
    LogValue(std::int32_t value);
    LogValue(std::uint32_t value);
    LogValue(long value);
    LogValue(unsigned long value);
    LogValue(long long value);
    LogValue(unsigned long long value);
    LogValue(double value);
    static LogValue bytes(std::vector<std::uint8_t> bytes);
    static LogValue byteArrays(std::vector<std::vector<std::uint8_t>> arrays);

    Kind kind() const { return kind_; }
    // The value written for its letter.
    std::string text() const;
    void appendTo(std::string& out) const;

private:
    LogValue() = default;

    Kind kind_ = Kind::narrow;
    bool null_ = false;
    const char* narrow_ = nullptr;
    const wchar_t* wide_ = nullptr;
    std::size_t size_ = 0;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    double real_ = 0;
    std::vector<std::vector<std::uint8_t>> arrays_;
};

// The format letter that takes a value of this kind.
char letterFor(LogValue::Kind kind);

// "%s %d %d:%d:%d.%d %d: " with the English month name, no leading zeros.
std::string formatLogTime(const std::tm& time, int millisecond);

// The calling thread's number: 1, 2, 3 ... in the order threads first ask (module-wide).
int logThreadNumber();

class UpdaterLog
{
public:
    // logFile: a Windows or host path; "" opens nothing.
    UpdaterLog(int updaterId, const std::wstring& logFile);
    ~UpdaterLog();
    UpdaterLog(const UpdaterLog&) = delete;
    UpdaterLog& operator=(const UpdaterLog&) = delete;

    bool isOpen() const { return file_ >= 0; }

    void log(const char* letters, std::initializer_list<LogValue> values);
    // One line of the module: "it", a letter per value, and "\n".
    void line(std::initializer_list<LogValue> values);

    // The text one call writes (before CR LF conversion), for the given time.
    std::string render(const char* letters, std::initializer_list<LogValue> values, const std::tm& time,
                       int millisecond) const;

private:
    void renderRange(std::string& text, const char* letters, const LogValue* value, const LogValue* end,
                     const std::tm& time, int millisecond) const;
    void write(const char* letters, const LogValue* begin, const LogValue* end, bool lineEnd = false);

    int id_;
    int file_ = -1;
    std::mutex mutex_;
};

} // namespace updatemodule
