// service::UninstallEntry: what makes an installed game visible as an installed program: its
// icon in the service's folder, a copy of the uninstaller for the game beside the service, its
// entry under the system's Uninstall key and, on request, desktop and menu shortcuts.
//
// Guarantees:
// - The instance key (install key, and "_" + type for every type but "live") becomes a file and
//   a key name: a key that is not a plain name is refused before anything is touched.
// - The icon is fetched without any lock of the game (callers hold none); a failed fetch is
//   logged, never thrown, and leaves the stored stamp as it was.
// - write() throws when the uninstaller cannot be copied or the entry cannot be written, so the
//   caller can end its run with an error; a missing uninstaller is no error (nothing is made).
// - The entry is the act's to its last effect: its commits and links go on only while the act
//   does (mayGoOn, asked before each), and the desktop link is its user's, written as that user
//   while that user may still act; nothing asks who is at the seat.
// Not thread-safe; one object serves one call on one thread.
#pragma once

#include "common/network/LinkUsers.h"
#include "service/games/GameInfo.h"

#include <functional>
#include <string>

namespace Poco {
class Logger;
}

namespace setting {
class Settings;
}

namespace service {

// Fetches the address into the path only when it changed since the stamp; on a fetch, the
// stamp becomes the server's and the result is true. Throws on failure.
using IconFetch = std::function<bool(const std::string& url, const std::string& path, std::string& stamp)>;

// The process's downloader, conditional on the stamp; stopped turning true cuts the fetch.
IconFetch downloaderIconFetch(std::function<bool()> stopped = {});

class UninstallEntry
{
public:
    struct Input
    {
        std::string serviceFolder;      // Windows form, no trailing separator
        std::string iconsUrl;           // of the game configuration; may be empty
        std::string installPath;        // the game's folder
        std::string programFilesFolder; // for "%PROG_FILES_X86%"; empty: none known
        bool createShortcut = false;
        data::GameInfo info;
        // The user the act is for (common::network::actingUser): the desktop link goes to that
        // user's desktop, written as that user, only while that user may still act. No uid: the
        // machine's desktop (a process that is not root: its own).
        common::network::Asker forUser;
        // Asked before each commit of the entry and before each link: false (the act was
        // cancelled or stopped, or its asker may no longer act) ends the writing there. None:
        // always on.
        std::function<bool()> mayGoOn;
    };

    static constexpr const char* kUninstallerFileName = "uninstall.exe";
    static constexpr const char* kPublisher = "Tarsel Systems";
    static constexpr const char* kHelpLink = "https://zelvo.com/support";

    // Throws Poco::InvalidArgumentException when the instance key is not a plain name.
    UninstallEntry(Input input, Poco::Logger& logger);

    const std::string& instanceKey() const { return _instanceKey; }
    std::string uninstallerPath() const;
    std::string uninstallerCopyPath() const;
    std::string iconFileName() const;
    std::string iconPath() const;
    std::string entryKey() const;
    // "\"<copy>\"  /InstKey=<instance key>" (two blanks, as uninstallers parse it).
    std::string uninstallString() const;
    // "<exe>|<args>" with "%PROG_FILES_X86%" and "%GAME_DIR%" replaced; empty without an
    // uninstall program or without a Program Files folder (logged).
    std::string beforeUninstallCommand() const;

    // Fetches the icon when it changed (always when the local file is missing) and stores the
    // stamp in "icon_lmd" of the game's settings. Never throws.
    void downloadIcon(setting::Settings& gameSettings, const IconFetch& fetch) const;

    // Copies the uninstaller, writes the entry and makes missing shortcuts, each step only while
    // mayGoOn says so (an entry left unfinished is logged). False (nothing done) when there is
    // no uninstaller beside the service. Copy and registry failures throw.
    bool write() const;

private:
    bool goesOn() const;
    void copyUninstaller() const;
    // False when mayGoOn ended it before its last value.
    bool writeRegistry() const;
    void createShortcuts() const;

    Input _input;
    Poco::Logger& _logger;
    std::string _instanceKey;
};

} // namespace service
