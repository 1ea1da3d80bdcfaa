// service::EventStore: the tracking events of the service (it started, a game was launched,
// an installation or update started or finished) kept until a page collects them. Each event
// is one line "<time>;<event>;<name>;<appId>" CR LF appended to events.dat beside the
// service program; takeEventsJson hands every stored event over at once, as a JSON array,
// and deletes the file, so each event is delivered once.
//
// Times: stored as UTC plus the zone's standard offset (no daylight saving), in ISO 8601 with
// microseconds and "Z"; read back as milliseconds since 1970 UTC, with the zone's present
// offset (daylight saving included) as "+hh:mm".
//
// Bound: events.dat holds at most mostBytes (1 MiB): once the next line would not fit, new
// events are dropped, with one warning each time the store becomes full, until a take makes
// room. The oldest events are kept, so a page that collects late still gets them in order, and
// an add stays one append. A take reads at most mostBytes of the file (a larger one only an
// older service wrote): the lines beyond are dropped, with a warning.
//
// Edges: no file gives no events ("[]"); a line of fewer than three fields, or whose time does
// not parse, is reported on the root logger and dropped; a line of three fields has appId
// "-1"; a ";" inside a name ends the name on reading. Line breaks inside a field are written
// as blanks, so one event never becomes two lines. All texts in the JSON are JSON strings,
// quoted and escaped.
//
// Threads: add and take may be called from any thread; one mutex covers each whole
// operation, so a line is never read half-written and an event added during a take waits.
#pragma once

#include "platform/CheckedMutex.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace service {

struct TrackingEvent
{
    std::string timestamp;      // milliseconds since 1970 UTC, decimal
    std::string timezoneOffset; // "+hh:mm" or "-hh:mm"
    std::string event;
    std::string name;
    std::string appId; // "-1" when the event concerns no game
};

class EventStore
{
public:
    static constexpr std::size_t kMostBytes = 1 << 20;

    // events.dat in the folder of the running program.
    EventStore();
    // Any file (Windows or host path), holding at most mostBytes; for tests and other homes.
    explicit EventStore(const std::string& filePath, std::size_t mostBytes = kMostBytes);

    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // Appends one event, unless the store is full (see Bound); standard exceptions are logged ("Exception while saving event: ")
    // and the event is lost.
    // On the thread that serves pages the event is kept in memory; true for the first one kept
    // since the last write, when appendPending is due off that thread (it writes every event kept
    // by then, so a burst of requests costs one write); every take and every later add elsewhere
    // writes them first.
    bool add(const std::string& event, const std::string& name, int appId);
    // Writes the events kept in memory to the file.
    void appendPending();
    // Test seam: the JSON array of every stored event, appended to out, and the file deleted;
    // failures are logged ("Exception while reading events: ") and out keeps what was built.
    void takeEventsJson(std::string& out);
    // The same for the oldest events whose array text fits maxBytes: those leave the file,
    // the later ones stay stored, in order, for the next take. An event too long for an
    // array of its own is dropped (logged); "[]" when nothing is stored.
    void takeEventsJson(std::string& out, std::size_t maxBytes);
    // The same array handed over once those events left the file; when handOver cannot deliver
    // them (false) they are put back as they were, so none is lost.
    void takeEventsJson(std::size_t maxBytes, const std::function<bool(const std::string&)>& handOver);
    // Test seam: reads and deletes the file, so tests see the events requests stored.
    std::vector<TrackingEvent> readAndClear();

    const std::string& filePath() const { return _filePath; }

private:
    void appendPendingLocked();
    void appendLocked(const std::string& line);
    std::vector<TrackingEvent> readAndClearLocked();
    std::vector<std::string> readLinesLocked() const;
    // The event of a stored line; false (logged) for a line that holds none.
    bool parseLine(const std::string& line, int number, TrackingEvent& event) const;
    // Keeps the lines as the whole store (none: the file is removed), replacing it at once.
    void rewriteLocked(const std::vector<std::string>& lines);

    // Held across the rewrite, which waits for the disk: never taken on the thread that serves pages.
    platform::CheckedMutex _mutex{"the events store's lock", platform::CheckedMutex::WorkOnly};
    platform::CheckedMutex _pendingMutex{"the events store's memory", platform::CheckedMutex::PageTakes};
    std::vector<std::string> _pending;
    std::size_t _pendingBytes = 0;
    std::string _filePath;
    const std::size_t _mostBytes;
    bool _full = false; // an event was dropped and no add has fitted since
};

} // namespace service
