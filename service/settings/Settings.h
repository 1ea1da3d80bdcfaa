// setting::Settings: the service's own small state (the port in use, each game's folder,
// status and versions), typed on the way in and out and kept under dotted keys in a
// configuration object, normally the registry ("a.b.c" is value c of key <root>\a\b).
// Views by key prefix give each game manager its own corner. Nothing is cached here: every get
// reads (on the thread that serves pages, the store's state the registry keeps in memory for it),
// and every set writes before it returns (committed by the store's writer thread, with no lock of
// the configuration's held meanwhile), except on the thread that serves pages, whose sets are
// committed after and seen by every read of the process at once, and the set told when its write
// is committed.
//
// Threads: no lock of its own; each read and write is serialised by the configuration object,
// so a store or a view may be used from several threads at once.
#pragma once

#include <Poco/AutoPtr.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Poco::Util {
class AbstractConfiguration;
}

namespace setting {

class Settings
{
public:
    // A null configuration throws std::invalid_argument "Configuration is not specified!".
    // shared: take an extra reference; otherwise the caller's reference is taken over.
    Settings(Poco::Util::AbstractConfiguration* configuration, bool shared);
    virtual ~Settings();

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // A store over "<prefix>.<key>"; it keeps the parent configuration alive by itself.
    std::shared_ptr<Settings> createView(const std::string& prefix) const;

    // The default when the key is absent; a stored text that does not parse as the asked
    // type throws Poco::SyntaxException.
    bool getBool(const std::string& key, bool defaultValue) const;
    int getInt(const std::string& key, int defaultValue) const;
    unsigned getUInt(const std::string& key, unsigned defaultValue) const;
    std::string getString(const std::string& key, const std::string& defaultValue) const;
    // Decimal text with ',' accepted as thousands separator ("12,345"); a text that does not
    // parse gives the default, never an error.
    std::int64_t getInt64(const std::string& key, std::int64_t defaultValue) const;
    bool has(const std::string& key) const;
    // The names directly below a key (its subkeys and values); empty when it has none.
    std::vector<std::string> keys(const std::string& key) const;

    // Written as text at once; registry failures reach the caller.
    void setInt(const std::string& key, int value);
    void setString(const std::string& key, const std::string& value);
    void setInt64(const std::string& key, std::int64_t value);
    // Left to the store's writer on any thread (never waited for), with done(what failed, or
    // none) called once it is committed: on the writer's thread, or at once when nothing waits.
    // A write the writer refuses (too many wait) throws here.
    void setString(const std::string& key, const std::string& value, std::function<void(std::exception_ptr)> done);

private:
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> reader() const;

    Poco::AutoPtr<Poco::Util::AbstractConfiguration> _configuration;
};

// The configuration given; none throws std::invalid_argument "Configuration is not specified!".
Poco::Util::AbstractConfiguration* requiredConfiguration(Poco::Util::AbstractConfiguration* configuration);

} // namespace setting
