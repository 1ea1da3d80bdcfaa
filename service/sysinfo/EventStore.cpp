/*
 * Keeps tracking events in a text file, one line each with fields split by ';', until a taker
 * collects them as structures or as a JSON array. Events added on the page thread wait in a memory
 * queue; the other adds, and each take, first move that queue to the file, so queued events go
 * ahead of the newer line and are part of the take. _mutex guards the file and _pendingMutex the
 * queue. Where both are held, _mutex is taken first, and methods ending in Locked expect the
 * caller to hold it.
 */
#include "service/sysinfo/EventStore.h"

#include "common/Log.h"
#include "common/Utilities.h"
#include "platform/FileReplace.h"
#include "platform/Folders.h"
#include "platform/PageThread.h"
#include "platform/Paths.h"
#include "platform/WriteAll.h"
#include "service/sysinfo/ReportText.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>
#include <Poco/Timezone.h>

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>

namespace service {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::root();
}

// Turns an offset in seconds into signed hours and minutes: 19800 is 330 minutes and gives
// "+05:30", -12600 gives "-03:30". The sign is taken off first, so that the division and remainder
// work on a positive number.
std::string zoneOffsetText(int seconds)
{
    const char sign = seconds < 0 ? '-' : '+';
    const int minutes = (seconds < 0 ? -seconds : seconds) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", sign, minutes / 60 % 100, minutes % 60);
    return text;
}

// Empty fields are kept, so positions stay fixed: "a;;b" gives "a", "" and "b". The result has at
// least one field, even for an empty line.
std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = line.find(';', start);
        fields.push_back(Poco::trim(line.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

// The framework's parser skips what it does not expect; a stored time must have the whole form.
bool parseTime(const std::string& text, Poco::DateTime& time)
{
    static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
    int zone = 0;
    return std::regex_match(text, form)
           && Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::ISO8601_FRAC_FORMAT, text, time, zone);
}

// The store keeps the mode it was created with when it is rewritten.
unsigned modeOf(const std::string& hostFile)
{
    struct stat status
    {};
    // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. Without a
    // file to ask, 0644 is used, the mode appendLocked creates it with.
    return ::stat(hostFile.c_str(), &status) == 0 ? status.st_mode & 07777 : 0644;
}

// The text ends in a comma, which the callers rely on: they overwrite the last one with the
// closing bracket. The timestamp goes out unquoted, as a JSON number, so it must hold digits as
// parseLine makes them.
void appendEventJson(const TrackingEvent& event, std::string& out)
{
    out += "{ \"event\": " + quoted(event.event) + " , \"timestamp\": " + event.timestamp
           + " , \"timezoneOffset\": " + quoted(event.timezoneOffset) + " , \"extra\": { ";
    // "-1" stands for no application id, whether it was stored or filled in by parseLine for a
    // line without a fourth field.
    if (event.appId == "-1")
        out += "\"name\": " + quoted(event.name);
    else
        out += "\"appId\": " + quoted(event.appId) + " , \"appName\": " + quoted(event.name);
    out += "}},";
}

} // namespace

EventStore::EventStore() : EventStore(Utilities::getModuleDirectory() + "events.dat")
{
}

EventStore::EventStore(const std::string& filePath, std::size_t mostBytes) : _filePath(filePath), _mostBytes(mostBytes)
{
}

// Returns true only when the event was queued on the page thread and is the first in the queue,
// which is when a call of appendPending has to be arranged. A dropped event, a failure and a
// direct write all return false.
bool EventStore::add(const std::string& event, const std::string& name, int appId)
{
    std::string line;
    try
    {
        Poco::Timestamp now;
        // The stored time is shifted by the zone's standard offset, without daylight saving, and
        // parseLine takes the same offset off again. With an offset of one hour, 10:00 UTC is
        // written as 11:00. The two places must change together.
        now += static_cast<Poco::Timestamp::TimeDiff>(Poco::Timezone::utcOffset()) * Poco::Timestamp::resolution();
        line = Poco::DateTimeFormatter::format(now, Poco::DateTimeFormat::ISO8601_FRAC_FORMAT) + ";" + oneLine(event)
               + ";" + oneLine(name) + ";" + std::to_string(appId) + "\r\n";
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "Exception while saving event: " << e.what());
        return false;
    }
    // This branch takes only _pendingMutex, which is never held during file work, so the page
    // thread does not wait for the disk.
    if (platform::onPageThread())
    {
        // Kept in memory, bounded as the file is: the file's lock is held across its rewrite.
        platform::CheckedMutex::ScopedLock lock(_pendingMutex);
        if (_pendingBytes + line.size() > _mostBytes)
        {
            LOG_WARNING(logger(), "The events store " << _filePath << " holds " << _pendingBytes
                                                      << " bytes not yet written: the event is dropped");
            return false;
        }
        _pendingBytes += line.size();
        _pending.push_back(std::move(line));
        // The write already due takes this one too.
        return _pending.size() == 1;
    }
    platform::CheckedMutex::ScopedLock lock(_mutex);
    // Queued events go first, so that they stand in the file before this newer one.
    appendPendingLocked();
    appendLocked(line);
    return false;
}

void EventStore::appendPending()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    appendPendingLocked();
}

// The queue is swapped out under its own lock and written after that lock is released, so an add
// on the page thread waits for a swap at most. The caller's _mutex keeps two batches from mixing
// in the file.
void EventStore::appendPendingLocked()
{
    std::vector<std::string> lines;
    {
        platform::CheckedMutex::ScopedLock lock(_pendingMutex);
        lines.swap(_pending);
        _pendingBytes = 0;
    }
    for (const std::string& line : lines)
        appendLocked(line);
}

void EventStore::appendLocked(const std::string& line)
{
    try
    {
        // O_APPEND puts each write at the file's current end, and O_NOFOLLOW makes the open fail
        // when the last part of the path is a symbolic link.
        const platform::Descriptor file(::open(platform::hostPath(_filePath).c_str(),
                                               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        struct stat status
        {};
        if (file.get() < 0 || ::fstat(file.get(), &status) != 0)
            return;
        // The size comes from the open descriptor, so it is that of the very file written to. The
        // line must fit whole: with a bound of 100 and 90 bytes stored, 10 more are accepted and
        // 11 are not.
        if (static_cast<std::uintmax_t>(status.st_size) + line.size() > _mostBytes)
        {
            // The flag limits the warning to one for each full spell; it is cleared as soon as a
            // line fits again.
            if (!_full)
                LOG_WARNING(logger(), "The events store " << _filePath << " is full (" << _mostBytes
                                                          << " bytes): new events are dropped until they are taken");
            _full = true;
            return;
        }
        _full = false;
        if (const int error = platform::writeAll(file.get(), line.data(), line.size()))
            LOG_ERROR(logger(), "Exception while saving event: " << std::strerror(error));
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "Exception while saving event: " << e.what());
    }
}

std::vector<TrackingEvent> EventStore::readAndClear()
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    appendPendingLocked();
    return readAndClearLocked();
}

std::vector<std::string> EventStore::readLinesLocked() const
{
    std::ifstream in(platform::hostPath(_filePath), std::ios::binary);
    in.seekg(0, std::ios::end);
    // For a file that did not open this is -1, which the clamp to 0 below turns into an empty read
    // and so into no lines.
    const std::streamoff size = in.tellg();
    in.seekg(0);
    // One byte past the bound tells a file that goes beyond it.
    std::string text(std::min(static_cast<std::size_t>(std::max<std::streamoff>(size, 0)), _mostBytes + 1), '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > _mostBytes)
    {
        // Cuts after the last line break within the bound, so that no half line is parsed. With a
        // bound of 10, "aaaa", CR, LF, "bbbbb" (11 bytes) has its break at index 5 and keeps 6
        // bytes. Without a break nothing is kept.
        const std::size_t end = text.rfind('\n', _mostBytes - 1);
        text.resize(end == std::string::npos ? 0 : end + 1);
        LOG_WARNING(logger(), "The " << _filePath << " file holds more than " << _mostBytes
                                     << " bytes; the events beyond are dropped");
    }
    std::vector<std::string> lines;
    // A last line without a line break counts too. Blank lines stay in the list as empty strings,
    // so an index plus one is the line's number in the file.
    for (std::size_t start = 0; start < text.size();)
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

bool EventStore::parseLine(const std::string& line, int number, TrackingEvent& event) const
{
    const std::vector<std::string> fields = splitFields(line);
    // Time, event and name are required; the application id may be missing, so three fields are
    // enough.
    if (fields.size() <= 2)
    {
        LOG_WARNING(logger(), "The" << _filePath << " file is corrupted. For details see line number " << number);
        return false;
    }
    Poco::DateTime time;
    if (!parseTime(fields[0], time))
    {
        LOG_WARNING(logger(), "The event time : " << fields[0] << " is corrupted");
        return false;
    }
    const Poco::Timestamp::TimeDiff standardOffset =
        static_cast<Poco::Timestamp::TimeDiff>(Poco::Timezone::utcOffset()) * Poco::Timestamp::resolution();
    // Undoes the shift made in add, giving UTC again; the next line turns microseconds into
    // milliseconds.
    const Poco::Timestamp utc = time.timestamp() - standardOffset;
    event.timestamp = std::to_string(utc.epochMicroseconds() / 1000);
    // tzd() includes daylight saving, unlike the standard offset used above for the time itself.
    event.timezoneOffset = zoneOffsetText(Poco::Timezone::tzd());
    event.event = fields[1];
    event.name = fields[2];
    event.appId = fields.size() >= 4 ? fields[3] : "-1";
    return true;
}

// Makes the given lines the whole content of the store; no lines means no file, which the readers
// take as an empty store. Errors are logged and not thrown, so callers carry on after a failure.
void EventStore::rewriteLocked(const std::vector<std::string>& lines)
{
    const std::string hostFile = platform::hostPath(_filePath);
    try
    {
        if (lines.empty())
        {
            Poco::File file(hostFile);
            if (file.exists())
                file.remove();
            return;
        }
        std::string text;
        for (const std::string& line : lines)
            text += line + "\r\n";
        // The mode is read before the old file is replaced, while there is still one to ask.
        if (const int error = platform::replaceFile(hostFile, text, {modeOf(hostFile)}))
            throw Poco::WriteFileException(hostFile, std::strerror(error), error);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), e.displayText());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception while deleting file.");
    }
}

std::vector<TrackingEvent> EventStore::readAndClearLocked()
{
    std::vector<TrackingEvent> events;
    if (!Poco::File(platform::hostPath(_filePath)).exists())
        return events;
    const std::vector<std::string> lines = readLinesLocked();
    for (std::size_t index = 0; index < lines.size(); ++index)
    {
        TrackingEvent event;
        if (parseLine(lines[index], static_cast<int>(index) + 1, event))
            events.push_back(std::move(event));
    }
    // The whole file goes, including the lines that did not parse; those were logged above and are
    // not kept for another try.
    rewriteLocked({});
    return events;
}

void EventStore::takeEventsJson(std::string& out)
{
    platform::CheckedMutex::ScopedLock lock(_mutex);
    appendPendingLocked();
    try
    {
        const std::vector<TrackingEvent> events = readAndClearLocked();
        out += "[ ";
        for (const TrackingEvent& event : events)
            appendEventJson(event, out);
        // Overwrites the last character, either the final event's comma or, with no events, the
        // space after the bracket, which gives "[]". The text already in out stays in front of the
        // array.
        out.back() = ']';
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "Exception while reading events: " << e.what());
    }
}

void EventStore::takeEventsJson(std::string& out, std::size_t maxBytes)
{
    // Always accepts the array, so events taken through this overload are never put back.
    takeEventsJson(maxBytes, [&out](const std::string& array) {
        out += array;
        return true;
    });
}

void EventStore::takeEventsJson(std::size_t maxBytes, const std::function<bool(const std::string&)>& handOver)
{
    // Held until the end, handOver included: no event can be appended between the reading and a
    // possible restore, which would overwrite it. A slow handOver therefore holds up other takes,
    // and adds made off the page thread.
    platform::CheckedMutex::ScopedLock lock(_mutex);
    appendPendingLocked();
    try
    {
        if (!Poco::File(platform::hostPath(_filePath)).exists())
        {
            handOver("[]");
            return;
        }
        const std::vector<std::string> lines = readLinesLocked();
        // "[ " + the events, each with its comma, the last comma becoming "]".
        std::string array = "[ ";
        // Declared outside the loop because it marks, afterwards, the first line not used up; the
        // lines from there on stay in the store.
        std::size_t index = 0;
        for (; index < lines.size(); ++index)
        {
            TrackingEvent event;
            if (!parseLine(lines[index], static_cast<int>(index) + 1, event))
                continue;
            std::string text;
            appendEventJson(event, text);
            // Replacing the last comma adds no length, so the sum is the exact final size. With a
            // limit of 250 and events of 100 bytes, the array grows to 102 and 202; a third would
            // make 302, so it is left for the next take.
            if (array.size() + text.size() <= maxBytes)
            {
                array += text;
                continue;
            }
            // More than the two opening characters means that events are already in the array, and
            // this one can wait. If it does not fit even alone, it never will, so it is dropped
            // rather than left to block all later events.
            if (array.size() > 2)
                break;
            LOG_ERROR(logger(), "The event at line " << index + 1 << " of " << _filePath
                                                     << " is too long to be sent; it is dropped");
        }
        array.back() = ']';
        // If the loop reached the end, this range is empty and the file is removed. Should
        // handOver refuse, the full list is written back, including lines skipped or dropped
        // above.
        rewriteLocked(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(index), lines.end()));
        // The rewrite waited for the disk: a taker that can no longer deliver them gives them back.
        if (!handOver(array))
            rewriteLocked(lines);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "Exception while reading events: " << e.what());
    }
}

} // namespace service
