// data::XmlGameInfoReader: reads the game configuration XML into a header and a list of game
// descriptors. Elements are found by name at any depth; "versions" and "installer" must occur
// exactly once, "icons" is used when it occurs once. Every "game" element gives one descriptor
// in document order, with its "check", "uninstall" and "launcherFilter" children.
//
// Refusals: a game whose "key", "type" or "install_key" is not a plain name ([A-Za-z0-9_.-],
// no "..") is left out with a log line, since those texts name files and registry keys. A
// check whose regular expressions do not compile is left out, logged; the game stays. An
// integer attribute without digits or out of range refuses the whole document. A document of
// more than kMostBytes is refused as one that does not parse, read no further: no real list
// comes near it, and what it would cost in memory and time is without bound.
//
// A stop check, when given, is asked as the document is read and as its games are taken: true
// ends the reading with ReadCut (the service's stop, a restart, a page that gave up).
//
// Threads: one thread at a time.
#pragma once

#include "common/LogSource.h"
#include "service/games/GameInfoReader.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace Poco::XML {
class Element;
}

namespace data {

// Asked while a document is fetched and read; true ends it.
using StopCheck = std::function<bool()>;

// The reading of a document ended by its stop check.
POCO_DECLARE_EXCEPTION(, ReadCut, Poco::Exception)
// A document beyond XmlGameInfoReader::kMostBytes.
POCO_DECLARE_EXCEPTION(, DocumentTooLarge, Poco::DataFormatException)

class XmlGameInfoReader : public GameInfoReader, protected LogSource
{
public:
    static constexpr std::size_t kMostBytes = 16 * 1024 * 1024;

    XmlGameInfoReader();

    // Appends the document's games; overwrites the header fields the document gives. Throws
    // the XML parser's exception for a document that does not parse, DocumentTooLarge past
    // kMostBytes, std::runtime_error "Failed to read versions from games config!" without
    // exactly one versions or installer element, std::invalid_argument / std::out_of_range for
    // a bad integer attribute, and ReadCut when the stop check ends it.
    void parse(std::istream& stream);
    // parse(); on any exception but ReadCut (thrown on) the reader is reset and false is
    // returned (framework exceptions logged).
    bool load(std::istream& stream);
    void setStopCheck(StopCheck stopped) { _stopped = std::move(stopped); }
    void reset();

    ConfigHeader& header() override { return _header; }
    bool next() override;
    GameInfo& current() override;

    std::size_t gameCount() const { return _games.size(); }

protected:
    explicit XmlGameInfoReader(const std::string& loggerName);

private:
    void readGame(const Poco::XML::Element& element, const std::string& programFiles);
    void readChecks(const Poco::XML::Element& element, GameInfo& info, const std::string& programFiles);
    void readUninstall(const Poco::XML::Element& element, GameInfo& info);
    void readLauncherFilter(const Poco::XML::Element& element, GameInfo& info);
    void readGameInfoError(const std::string& name, const std::string& reason);
    void throwIfCut() const;

    ConfigHeader _header;
    std::vector<GameInfo> _games;
    std::size_t _cursor = static_cast<std::size_t>(-1);
    StopCheck _stopped;
};

} // namespace data
