// BriskManager: brings the game-security component (brisk) of one game to the version that the
// component's distribution server asks for. It downloads the server's list of required
// versions (version.txt: white-space separated pairs "<game key> <version>"), finds the game's
// key and has the updater program bring the component's folder to that version's distribution
// (service::UpdaterRunner).
//
// Outcome of update(): 0 up to date; 81 (the initial result) when the temporary folder could
// not be made, the list could not be fetched or read, held no entry for the key or an entry
// that is no plain version; 82 the updater did not start; 83 the run was stopped; any other
// value the updater's exit code. The list goes to a temporary file of its own for every call
// (removed after reading), so managers of different games may retrieve at the same time.
//
// The base URL is the server's "/brisk/briskupdater/"; the environment variable
// ZELVO_BRISK_URL names another one (for tests). Log lines go to the root logger.
// One object per retrieval, used by one thread; the stop is asked on that thread (see
// service::UpdaterRunner).
#pragma once

#include "service/games/UpdaterRunner.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

class BriskManager
{
public:
    // Game key -> required version, ordered by key (byte-wise).
    using VersionMap = std::map<std::string, std::string>;

    static constexpr std::int32_t kNotRetrieved = 81;

    // gameKey: the descriptor's key_type; directory: the component's folder; name: the
    // descriptor's key (the updater's run is named "<name>-brisk"). updaterProgram: see
    // service::UpdaterRunner (empty: the system's updater program).
    BriskManager(const std::string& gameKey, const std::string& directory, const std::string& name,
                 const std::string& updaterProgram = std::string());

    // Blocks for the download and the whole updater run, which ends once stopped() says so
    // (empty: never). Never throws.
    std::int32_t update(const service::UpdaterRunner::StopCheck& stopped);
    // The same with a flag (may be null).
    std::int32_t update(const std::atomic<bool>* stop);

    // Reads the pairs of the file at path (Windows or host form) into map. A key seen before
    // keeps its first version (warning "Duplicate entries are detected in version.txt file: "
    // and the key); a last token without a partner is ignored; line breaks are only separators.
    // A file that cannot be opened throws Poco::OpenFileException.
    static void readVersions(const std::string& path, VersionMap& map);

    // The component server's base URL, ending in "/".
    static std::string baseUrl();

    std::int32_t result() const { return _result; }
    // Why the component's updater did not start when the keeper's bound refused it; else empty.
    const std::string& startRefusal() const { return _startRefusal; }
    // See service::UpdaterRunner::startOnlyAs.
    void startOnlyAs(const common::network::Asker& user) { _forUser = user; }
    void startOnlyAs(std::optional<unsigned> user);

private:
    std::int32_t retrieve(const service::UpdaterRunner::StopCheck& stopped);

    std::string gameKey;
    std::string directory;
    std::string name;
    std::string updaterProgram;
    std::int32_t _result = kNotRetrieved;
    std::string _startRefusal;
    std::optional<common::network::Asker> _forUser;
};
