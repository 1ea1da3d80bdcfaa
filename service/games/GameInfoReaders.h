// The two game configuration readers and their factory.
//
// data::RemoteGameInfoReader fetches the document with a conditional download and keeps the
// last document that parsed in a cache file in the service's private folder
// (LOCAL_APPDATA\zelvo\config\.zelvo-<environment>; the raw download beside it with ".tmp"),
// so the games stay known without a network. The Last-Modified stamp of an address is shared
// by all readers of the process (an access-expiring cache, one hour); it is advanced once the
// cache file holds the new document, so a failed write never pins a stale file, or when a new
// document does not parse on a later refresh, so the old cache file serves from then on.
// The download ends at once when the reader's stop check says so (the service's stop), as a
// failed one, and so does the reading of the document. A document of more than
// XmlGameInfoReader::kMostBytes is refused as one that does not parse: its download ends there
// and nothing of it is kept. Throws Poco::Net::NetException "Failed to download configuration file!" when
// nothing usable can be had, Poco::Exception "Failed to parse configuration file!" when the document does not
// parse.
//
// data::LocalGameInfoReader reads a file; std::runtime_error "Failed to open file: <path>", the
// parser's exceptions for one that does not parse (DocumentTooLarge past the bound). Its
// reading ends when the stop check says so.
//
// data::GameInfoReaderFactory builds the reader named by "game-info-reader.type" ("remote" or
// "local"). An environment name that is not a plain name ([A-Za-z0-9_.-], no "..") is refused
// with std::invalid_argument, since it names the cache file. A reading that the stop check
// ended throws Poco::Net::NetException, as a server that cannot be reached.
//
// Threads: a reader is built and walked by one thread; the stamp cache has its own lock.
#pragma once

#include "service/games/XmlGameInfoReader.h"

#include <Poco/AutoPtr.h>

#include <functional>
#include <memory>
#include <string>

namespace Poco::Util {
class AbstractConfiguration;
}

namespace data {

class RemoteGameInfoReader : public XmlGameInfoReader
{
public:
    struct Entry
    {
        std::string lastModified;
    };

    RemoteGameInfoReader(const std::string& location, const std::string& environment, const StopCheck& stopped = {});

    // The Windows path of the cache file for an environment.
    static std::string cacheFilePath(const std::string& environment);
    // Forgets every remembered stamp (a restart of the service, for tests).
    static void clearEntryCache();

private:
    void loadCacheFile(const std::string& path);
};

class LocalGameInfoReader : public XmlGameInfoReader
{
public:
    explicit LocalGameInfoReader(const std::string& path, const StopCheck& stopped = {});
};

class GameInfoReaderFactory
{
public:
    // A null configuration is taken: create then throws Poco::NullPointerException.
    explicit GameInfoReaderFactory(Poco::Util::AbstractConfiguration* configuration, StopCheck stopped = {});

    std::shared_ptr<GameInfoReader> create(const std::string& environment) const;

private:
    std::shared_ptr<GameInfoReader> createReader(const std::string& environment) const;

    Poco::AutoPtr<Poco::Util::AbstractConfiguration> _configuration;
    StopCheck _stopped;
};

} // namespace data
