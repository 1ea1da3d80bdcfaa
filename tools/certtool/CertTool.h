// The certificate installer: makes browsers trust the web bridge's own certification
// authority. One run writes the CA certificate the bridge serves with to a file in the
// utilities folder, adds it to the system store (through the system's update program) and to
// the session user's shared NSS database (which Chromium reads), has the installer script add
// it to the user's first Firefox profile, deletes the file again and cleans up the trusted
// sites zone. Runs as root; everything written into the user's home is written as that user,
// into folders the user owns, never through a symbolic link. Programs are started by absolute
// path with an argument vector. Single-threaded.
#pragma once

#include "platform/Session.h"
#include "tools/certtool/CertToolSettings.h"
#include "tools/certtool/TrustedSitesZone.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}

class CertTool
{
public:
    static constexpr const char* kCertificateName = "zelvoQivEU";

    // user: the session user whose browsers get the CA; nullopt when there is none, which
    // fails the run.
    CertTool(CertToolSettings settings, std::optional<platform::SessionUser> user,
             std::unique_ptr<TrustedSitesZone> zone = std::make_unique<EmptyTrustedSitesZone>());

    // True when the CA reached the system store, the user's NSS database and Firefox (or
    // Firefox is not installed). The certificate file is gone afterwards in every case.
    bool run();

    // The system store and the user's NSS database; false when either was not updated.
    bool addToRootStore(const std::string& certificatePath);
    // True when Firefox is not installed or its first profile got the CA.
    bool installIntoFirefox(const std::string& certificatePath);
    // The registry's Firefox installation (HKLM\SOFTWARE\Mozilla\Mozilla Firefox, its
    // CurrentVersion's Main\Install Directory), else Debian's when it holds the program.
    bool getFirefoxInstallDirectory(std::string& folder) const;
    // The session user's Firefox folder, where profiles.ini lies; "" without a user.
    std::string getFirefoxDataDirectory() const;
    // Runs the installer script as the session user, in the utilities folder.
    bool runInstallScript(const std::string& firefoxFolder, const std::string& certificatePath,
                          const std::string& profileFolder);
    // Starts program (absolute) with arguments (argv[1...]) and waits for it; true only when it
    // exited with 0. False when it cannot start, the wait fails or a signal ended it. What the
    // program writes on its output and error goes to the log, never to the terminal.
    bool runProcessAndWait(const std::string& program, const std::vector<std::string>& arguments, bool asSessionUser);
    static std::string quote(const std::string& text);
    // Deletes the two entries for our origins from the trusted sites zone; never fails the run.
    void removeTrustedSites();

    // The utilities folder + "/zelvoQivEU.crt".
    std::string certificatePath() const;

private:
    bool writeCertificate(const std::string& path, std::string& error) const;
    bool addToSystemStore(const std::string& pem);
    bool addToUserDatabase(const std::string& certificatePath);
    bool createUserDatabase(const std::string& database);

    CertToolSettings settings_;
    std::optional<platform::SessionUser> user_;
    std::unique_ptr<TrustedSitesZone> zone_;
    Poco::Logger& logger_;
};
