#include "updatemodule/UpdaterLog.h"

#include "updatemodule/ModuleText.h"

#include "platform/Paths.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace updatemodule {

namespace {

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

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

std::string bytesText(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "{" + std::to_string(bytes.size()) + " |";
    for (std::uint8_t byte : bytes)
    {
        text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text + "}";
}

std::FILE* openAppending(const std::wstring& logFile)
{
    if (logFile.empty())
        return nullptr;
    try
    {
        const std::string path = platform::hostPath(wideToUtf8(logFile));
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return nullptr;
        std::FILE* file = ::fdopen(fd, "ab");
        if (!file)
            ::close(fd);
        return file;
    }
    catch (...)
    {
        return nullptr;
    }
}

} // namespace

LogValue::LogValue(const char* text) : kind_(Kind::narrow), null_(text == nullptr), narrow_(text ? text : "")
{
}
LogValue::LogValue(const std::string& text) : kind_(Kind::narrow), narrow_(text)
{
}
LogValue::LogValue(const wchar_t* text) : kind_(Kind::wide), null_(text == nullptr), wide_(text ? text : L"")
{
}
LogValue::LogValue(const std::wstring& text) : kind_(Kind::wide), wide_(text)
{
}
LogValue::LogValue(std::int32_t value) : kind_(Kind::int32), signed_(value)
{
}
LogValue::LogValue(std::uint32_t value) : kind_(Kind::uint32), unsigned_(value)
{
}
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
    switch (kind_)
    {
    case Kind::narrow:
        return null_ ? "NULL_STR" : narrow_;
    case Kind::wide:
        return null_ ? "NULL_WSTR" : wideToLogBytes(wide_);
    case Kind::int32:
    case Kind::int64:
        return std::to_string(signed_);
    case Kind::uint32:
    case Kind::uint64:
        return std::to_string(unsigned_);
    case Kind::real:
    {
        std::ostringstream stream;
        stream << real_;
        return stream.str();
    }
    case Kind::bytes:
        return bytesText(arrays_.front());
    case Kind::byteArrays:
    {
        std::string text = "{" + std::to_string(arrays_.size()) + " ";
        for (std::size_t i = 0; i < arrays_.size(); ++i)
            text += (i ? "," : "") + bytesText(arrays_[i]);
        return text + "}";
    }
    }
    return std::string();
}

std::string formatLogTime(const std::tm& time, int millisecond)
{
    const int month = time.tm_mon >= 0 && time.tm_mon < 12 ? time.tm_mon : 0;
    // Formatted in place: every line of a run of many thousand files carries it.
    char text[96];
    const int length = std::snprintf(text, sizeof text, "%s %d %d:%d:%d.%d %d: ", kMonths[month], time.tm_mday,
                                     time.tm_hour, time.tm_min, time.tm_sec, millisecond, time.tm_year + 1900);
    return length > 0 ? std::string(text, std::min(static_cast<std::size_t>(length), sizeof text - 1)) : std::string();
}

int logThreadNumber()
{
    static std::mutex mutex;
    static std::map<std::thread::id, int> numbers;
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = numbers.find(std::this_thread::get_id());
    if (found != numbers.end())
        return found->second;
    const int number = static_cast<int>(numbers.size()) + 1;
    numbers.emplace(std::this_thread::get_id(), number);
    return number;
}

UpdaterLog::UpdaterLog(int updaterId, const std::wstring& logFile) : id_(updaterId), file_(openAppending(logFile))
{
}

UpdaterLog::~UpdaterLog()
{
    if (file_)
        std::fclose(file_);
}

std::string UpdaterLog::render(const char* letters, std::initializer_list<LogValue> values, const std::tm& time,
                               int millisecond) const
{
    return renderRange(letters, values.begin(), values.end(), time, millisecond);
}

std::string UpdaterLog::renderRange(const char* letters, const LogValue* value, const LogValue* end,
                                    const std::tm& time, int millisecond) const
{
    std::string text;
    for (const char* letter = letters; letter && *letter; ++letter)
    {
        if (*letter == 'i')
        {
            text +=
                "{" + (id_ != 0 ? std::to_string(id_) + "," : std::string()) + std::to_string(logThreadNumber()) + "} ";
            continue;
        }
        if (*letter == 't')
        {
            text += formatLogTime(time, millisecond);
            continue;
        }
        if (value == end || !letterTakes(*letter, value->kind()))
        {
            text += "error in printing";
            break;
        }
        text += value->text();
        ++value;
    }
    return text;
}

void UpdaterLog::write(const std::string& letters, const LogValue* begin, const LogValue* end, bool lineEnd)
{
    if (!file_)
        return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millisecond =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const std::string text = renderRange(letters.c_str(), begin, end, local, millisecond);
    std::string bytes;
    bytes.reserve(text.size() + 16);
    for (char c : text)
    {
        if (c == '\n')
            bytes += '\r';
        bytes += c;
    }
    if (lineEnd)
        bytes += "\r\n";
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::fflush(file_);
}

void UpdaterLog::log(const char* letters, std::initializer_list<LogValue> values)
{
    write(letters ? letters : "", values.begin(), values.end());
}

void UpdaterLog::line(std::initializer_list<LogValue> values)
{
    // The line end is added to the written bytes: the values are not copied to append it.
    std::string letters = "it";
    for (const LogValue& value : values)
        letters += letterFor(value.kind());
    write(letters, values.begin(), values.end(), true);
}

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
    return '?';
}

} // namespace updatemodule
