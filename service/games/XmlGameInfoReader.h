// data::XmlGameInfoReader: reads the game configuration XML into a header and a list of game
// descriptors. Elements are found by name at any depth; "versions" and "installer" must occur
// exactly once, "icons" is used when it occurs once. Every "game" element gives one descriptor
// in document order, with its "check", "uninstall" and "launcherFilter" children.
//
// Refusals: a game whose "key", "type" or "install_key" is not a plain name ([A-Za-z0-9_.-],
// no "..") is left out with a log line, since those texts name files and registry keys. A
// check whose regular expressions do not compile is left out, logged; the game stays. An
// integer attribute without digits or out of range refuses the whole document.
//
// Threads: one thread at a time.
#pragma once

#include "common/LogSource.h"
#include "service/games/GameInfoReader.h"

#include <istream>
#include <string>
#include <vector>

namespace Poco::XML {
class Element;
}

namespace data {

class XmlGameInfoReader : public GameInfoReader, protected LogSource
{
public:
    XmlGameInfoReader();

    // Appends the document's games; overwrites the header fields the document gives. Throws
    // the XML parser's exception for a document that does not parse, std::runtime_error
    // "Failed to read versions from games config!" without exactly one versions or installer
    // element, and std::invalid_argument / std::out_of_range for a bad integer attribute.
    void parse(std::istream& stream);
    // parse(); on any exception the reader is reset and false is returned (framework
    // exceptions logged). Never throws.
    bool load(std::istream& stream);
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

    ConfigHeader _header;
    std::vector<GameInfo> _games;
    std::size_t _cursor = static_cast<std::size_t>(-1);
};

} // namespace data
