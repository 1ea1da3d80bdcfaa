/*
 * Puts the CA certificate the local bridge serves with into the system store, the session user's
 * NSS database and a Firefox profile, then takes the bridge's origins out of the trusted sites
 * zone. run() drives it: the certificate is written to a file in the utilities folder, the store
 * and Firefox steps work from that file, and it is deleted at the end. Programs are started
 * through runProcessAndWait, which can switch to the session user, bounds the wait and logs the
 * output. Steps report failure by returning false after logging the cause, and nothing already
 * installed is rolled back.
 */
#include "tools/certtool/CertTool.h"

#include "certificates/LocalCertificates.h"
#include "common/ExceptionText.h"
#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "platform/FileFacts.h"
#include "platform/FileReplace.h"
#include "platform/Folders.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"
#include "platform/Registry.h"
#include "platform/UserEnvironment.h"
#include "platform/WriteAll.h"
#include "tools/certtool/UserFolders.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kFirefoxKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Mozilla\\Mozilla Firefox";
// More attempts than any database holds entries of one name; ends a loop on a tool that
// keeps reporting success.
constexpr int kMaximumOldEntries = 16;
// The most of a started program's output that goes to the log.
constexpr std::size_t kMaximumLoggedOutput = 64 * 1024;
// How long certutil and the install script, run as the session user, may take.
constexpr std::chrono::milliseconds kSessionUserProgramBound{60000};

// Writes bytes to path (mode 0644), never through a symbolic link; the errno text on failure.
std::string writeFile(const std::string& path, const std::string& bytes)
{
    // O_NOFOLLOW looks at the last component of the path and makes open fail with ELOOP when that
    // is a link. O_TRUNC empties a file left from an earlier run.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return path + ": " + std::strerror(errno);
    platform::Descriptor file(fd);
    // The mode given to open is cut by the umask and ignored for a file that already exists: with
    // umask 077 a new file would get 0600. Programs run as the session user have to read this
    // file, so the mode is set outright.
    if (::fchmod(fd, 0644) != 0)
        return path + ": " + std::strerror(errno);
    if (const int err = platform::writeAll(fd, bytes.data(), bytes.size()); err != 0)
        return path + ": " + std::strerror(err);
    // A write can succeed in the page cache and fail on its way to the disk; fsync brings such an
    // error out while it can still be returned.
    if (::fsync(fd) != 0)
        return path + ": " + std::strerror(errno);
    return std::string();
}

// Returns false when the file cannot be opened or reading it breaks. An empty file counts as read
// and leaves bytes empty, so the caller has to check the content.
bool readFile(const std::string& path, std::string& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    bytes = content.str();
    return !file.bad();
}

// Builds the text for log messages only; the program itself gets its arguments as separate
// strings. Arguments that are empty or hold a space, tab or quote are put in quotes, so an empty
// one shows as "".
std::string commandLineText(const std::string& program, const std::vector<std::string>& arguments)
{
    std::string text = program.find_first_of(" \t\"") == std::string::npos ? program : CertTool::quote(program);
    for (const std::string& argument : arguments)
    {
        const bool plain = !argument.empty() && argument.find_first_of(" \t\"") == std::string::npos;
        text += " " + (plain ? argument : CertTool::quote(argument));
    }
    return text;
}

// What a started program wrote, from the file its output and error went to.
std::string writtenOutput(int fd, std::size_t& left)
{
    struct stat status
    {};
    // On this early return left keeps the caller's value, which is why logOutput starts it at 0.
    if (::fstat(fd, &status) != 0 || status.st_size <= 0)
        return std::string();
    const auto size = static_cast<std::size_t>(status.st_size);
    // Caps what is held in memory: of 70000 bytes written, 65536 are read and left becomes 4464.
    std::string text(std::min(size, kMaximumLoggedOutput), '\0');
    std::size_t got = 0;
    while (got < text.size())
    {
        // The child's writes move the file offset it shares with this descriptor, so a plain read
        // would start at the end. pread names its own offset and begins at 0.
        const ssize_t read = ::pread(fd, &text[got], text.size() - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR)
            continue;
        // End of file or an error ends the loop; what was read so far is still returned, and the
        // rest is counted in left.
        if (read <= 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    text.resize(got);
    left = size - got;
    return text;
}

// Each line a started program wrote, after its name unless the line gives it (as certutil's do).
void logOutput(int fd, const std::string& program)
{
    // The descriptor is negative when the memory file could not be made; the program then ran
    // without its output being kept.
    if (fd < 0)
        return;
    // Gives "certutil" for "/usr/bin/certutil". Without a slash rfind returns npos, and npos + 1
    // wraps to 0, so the whole name is kept.
    const std::string name = program.substr(program.rfind('/') + 1);
    std::size_t left = 0;
    std::istringstream lines(writtenOutput(fd, left));
    for (std::string line; std::getline(lines, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // "certutil: bad database" is logged as it is, while "done" becomes "certutil: done". A
        // line shorter than the name is compared over the length it has and does not match.
        const bool named = line.compare(0, name.size() + 1, name + ":") == 0;
        LOG_INFO(Poco::Logger::root(), (named ? line : name + ": " + line));
    }
    if (left > 0)
        LOG_INFO(Poco::Logger::root(), name << ": " << left << " more bytes not logged");
}

} // namespace

// zone must not be null, as removeTrustedSites calls through it unchecked. user may be empty: the
// steps that need a session user then log an error and fail.
CertTool::CertTool(CertToolSettings settings, std::optional<platform::SessionUser> user,
                   std::unique_ptr<TrustedSitesZone> zone)
    : settings_(std::move(settings))
    , user_(std::move(user))
    , zone_(std::move(zone))
    , logger_(Poco::Logger::get("CertTool"))
{
}

std::string CertTool::certificatePath() const
{
    return settings_.utilitiesFolder + "/" + kCertificateName + ".crt";
}

// Returns true only when both the store step and the Firefox step succeed. Deleting the file and
// clearing the trusted sites happen on success and failure alike and do not change the result.
bool CertTool::run()
{
    bool result = false;
    const std::string path = certificatePath();
    try
    {
        std::string error;
        if (!writeCertificate(path, error))
        {
            LOG_ERROR(logger_, "Failed to extractFromResToFile. " << error);
        }
        else
        {
            // Both results are taken before they are joined, so a store step that returns false
            // does not keep the certificate from Firefox.
            const bool stored = addToRootStore(path);
            const bool firefox = installIntoFirefox(path);
            result = stored && firefox;
        }
    }
    catch (...)
    {
        // Catching everything here lets the clean-up below run after an exception too.
        LOG_ERROR(logger_, common::currentExceptionText({"exception: ", "exception: ", "unknown exception."}));
        result = false;
    }
    struct stat status
    {};
    // lstat looks at the entry itself, so a dangling link is found and removed as well, and a file
    // that was never written causes no error message. This has to come after both install steps,
    // which still need the file.
    if (::lstat(path.c_str(), &status) == 0 && ::unlink(path.c_str()) != 0)
        LOG_ERROR(logger_, "Unable to delete " << path << ": " << std::strerror(errno));
    removeTrustedSites();
    return result;
}

// The CA the bridge serves with, made now when the service has not made it yet.
bool CertTool::writeCertificate(const std::string& path, std::string& error) const
{
    std::string pem;
    try
    {
        // ensure returns the CA as PEM text. Its standard exceptions become the error text;
        // anything else goes up to the handler in run().
        const certificates::LocalCertificates certificates(settings_.bridgeCertificateFolder,
                                                           settings_.bridgeCaCertificate);
        pem = certificates.ensure(logger_).caPem;
    }
    catch (const std::exception& exception)
    {
        error = exception.what();
        return false;
    }
    error = writeFile(path, pem);
    return error.empty();
}

bool CertTool::addToRootStore(const std::string& certificatePath)
{
    std::string pem;
    // Reads the file back and looks for the PEM header, so that an empty or foreign file is
    // stopped before it reaches a store.
    if (!readFile(certificatePath, pem) || pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    {
        LOG_ERROR(logger_, "Unable to open certificate file.");
        return false;
    }
    // The system store comes first, and when it fails the user's database is not touched. It takes
    // the PEM text, while certutil reads the file by its path.
    if (!addToSystemStore(pem) || !addToUserDatabase(certificatePath))
        return false;
    LOG_INFO(logger_, "Certificate successfully added into IE and Chrome");
    return true;
}

bool CertTool::addToSystemStore(const std::string& pem)
{
    if (!platform::isFolder(settings_.systemCertificateFolder))
    {
        LOG_ERROR(logger_,
                  "Unable to open certificate store. " << settings_.systemCertificateFolder << " is not a folder");
        return false;
    }
    const std::string stored = settings_.systemCertificateFolder + "/" + kCertificateName + ".crt";
    if (const int error = platform::replaceFile(stored, pem, {0644}))
    {
        LOG_ERROR(logger_,
                  "Unable to add certificate to certificate store. " << stored << ": " << std::strerror(error));
        return false;
    }
    // The last argument is false, so the program runs with this process's own identity and not as
    // the session user. The file is in place before it starts.
    if (!runProcessAndWait(settings_.updateProgram, {}, false))
    {
        LOG_ERROR(logger_, "Unable to add certificate to certificate store.");
        return false;
    }
    return true;
}

// The user's shared NSS database (~/.pki/nssdb), made with an empty password when missing.
bool CertTool::addToUserDatabase(const std::string& certificatePath)
{
    if (!user_)
    {
        LOG_ERROR(logger_, "Unable to open certificate store: there is no session user");
        return false;
    }
    const std::string database = user_->home + "/.pki/nssdb";
    if (!createUserDatabase(database))
        return false;
    // The "sql:" prefix selects the NSS format kept in cert9.db, the file createUserDatabase looks
    // for.
    const std::string location = "sql:" + database;
    // A CA the bridge renewed replaces the former one of our name.
    for (int attempt = 0; attempt < kMaximumOldEntries; ++attempt)
    {
        // Each successful -D removes one entry, and the first failure is the normal end, as no
        // entry of that name is left. With two old entries, attempts 0 and 1 succeed and attempt 2
        // leaves the loop.
        if (!runProcessAndWait(settings_.certutil, {"-D", "-d", location, "-n", kCertificateName}, true))
            break;
    }
    // The trust "C,," makes the CA trusted for issuing TLS server certificates; the empty fields
    // give it no trust for e-mail or code signing.
    if (!runProcessAndWait(settings_.certutil,
                           {"-A", "-d", location, "-n", kCertificateName, "-t", "C,,", "-i", certificatePath}, true))
    {
        LOG_ERROR(logger_, "Unable to add certificate to certificate store. " << database);
        return false;
    }
    return true;
}

bool CertTool::createUserDatabase(const std::string& database)
{
    // The folders are made with mode 0700 and the user's own uid and gid, because certutil runs as
    // that user and has to write in them.
    const int error = platform::makeFoldersBelow(user_->home, {".pki", "nssdb"}, 0700, user_->uid, user_->gid);
    if (error != 0)
    {
        LOG_ERROR(logger_, "Unable to open certificate store. " << database << ": " << std::strerror(error));
        return false;
    }
    // Checked once the folders exist and before certutil is run on them; a non-empty text is the
    // reason for the refusal.
    const std::string refusal = certtool::userFolderRefusal(database, user_->uid);
    if (!refusal.empty())
    {
        LOG_ERROR(logger_, "Unable to open certificate store. Refused: " << refusal);
        return false;
    }
    // An existing database is kept with the entries the user has in it.
    if (platform::isFile(database + "/cert9.db"))
        return true;
    // --empty-password keeps certutil from asking for a password, which nobody would be there to
    // type.
    if (!runProcessAndWait(settings_.certutil, {"-N", "-d", "sql:" + database, "--empty-password"}, true))
    {
        LOG_ERROR(logger_, "Unable to open certificate store. " << database << " cannot be created");
        return false;
    }
    return true;
}

bool CertTool::getFirefoxInstallDirectory(std::string& folder) const
{
    try
    {
        // The version names the next key: a CurrentVersion of "115.0" leads to the subkey
        // "115.0\\Main", which holds the folder. A missing key or value throws, and the search
        // goes on with the configured folder below.
        platform::RegistryKey firefox(kFirefoxKey, true);
        const std::string version = firefox.getString("CurrentVersion");
        platform::RegistryKey main(std::string(kFirefoxKey) + "\\" + version + "\\Main", true);
        folder = platform::hostPath(main.getString("Install Directory"));
        return true;
    }
    catch (const Poco::Exception&)
    {
    }
    if (platform::isFile(settings_.firefoxFolder + "/" + settings_.firefoxProgram))
    {
        folder = settings_.firefoxFolder;
        return true;
    }
    return false;
}

std::string CertTool::getFirefoxDataDirectory() const
{
    return user_ ? user_->home + "/.mozilla/firefox" : std::string();
}

bool CertTool::installIntoFirefox(const std::string& certificatePath)
{
    std::string firefoxFolder;
    if (!getFirefoxInstallDirectory(firefoxFolder))
    {
        LOG_INFO(logger_, "Firefox browser is not installed");
        // No Firefox means nothing to do, so this counts as success and run() can still return
        // true.
        return true;
    }
    if (!user_)
    {
        LOG_ERROR(logger_, "Firefox profiles cannot be found: there is no session user");
        return false;
    }
    const std::string dataFolder = getFirefoxDataDirectory();
    std::string profileFolder;
    try
    {
        profileFolder = certtool::firstProfileFolder(dataFolder + "/profiles.ini", dataFolder);
    }
    catch (const Poco::Exception& exception)
    {
        LOG_ERROR(logger_, exception.displayText());
        return false;
    }
    catch (...)
    {
        LOG_ERROR(logger_, "Unknown exception. Failed load Mozilla configuration.");
        return false;
    }
    // The profile path comes from profiles.ini in the user's home, which the user can edit, so the
    // folder is checked against the user's uid before the script gets it.
    const std::string refusal = certtool::userFolderRefusal(profileFolder, user_->uid);
    if (!refusal.empty())
    {
        LOG_ERROR(logger_, "Firefox profile refused: " << refusal);
        return false;
    }
    return runInstallScript(firefoxFolder, certificatePath, profileFolder);
}

bool CertTool::runInstallScript(const std::string& firefoxFolder, const std::string& certificatePath,
                                const std::string& profileFolder)
{
    // Splits "/opt/tool/name.crt" into the file name "name.crt" and the base name "name"; the
    // script takes both. Only the last dot counts, so "a.b.crt" gives "a.b".
    const std::size_t slash = certificatePath.rfind('/');
    const std::string fileName = slash == std::string::npos ? certificatePath : certificatePath.substr(slash + 1);
    const std::size_t dot = fileName.rfind('.');
    const std::string baseName = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    return runProcessAndWait(settings_.utilitiesFolder + "/install_certificate.sh",
                             {firefoxFolder, baseName, fileName, profileFolder}, true);
}

// Returns true only when the program started, ended within the bound and gave exit code 0. Each
// other outcome is false, which the loop over old database entries relies on to stop.
bool CertTool::runProcessAndWait(const std::string& program, const std::vector<std::string>& arguments,
                                 bool asSessionUser)
{
    platform::ProcessStartOptions options;
    options.program = program;
    // The argument list starts with the program itself, as argv[0] by convention.
    options.arguments.push_back(program);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // This folder also holds the certificate file, whose bare name runInstallScript passes on.
    options.workingFolder = settings_.utilitiesFolder;
    // certutil and the store's update program talk even when all is well ("could not find
    // certificate named ..." for an entry that is not there): the log keeps what they say,
    // the installer's terminal gets none of it.
    const platform::Descriptor output(::memfd_create("zelvo-cert-tool-output", MFD_CLOEXEC));
    // The output goes to a file in memory and not to a pipe, so a talkative program cannot block
    // on a full pipe while this process waits for it. Failing to make the file costs only the log
    // of the output; the program is started anyway.
    if (output.get() >= 0)
    {
        options.streams = platform::StandardStreams::Descriptor;
        options.output = output.get();
    }
    else
    {
        LOG_WARNING(Poco::Logger::root(), "The output of " << program << " is not kept: " << std::strerror(errno));
    }
    if (asSessionUser)
    {
        if (!user_)
        {
            LOG_ERROR(Poco::Logger::root(), "CreateProcess failed : there is no session user");
            return false;
        }
        // Only root can change to another user. Otherwise the program keeps the current identity
        // but still gets the session user's environment.
        if (::geteuid() == 0)
            options.user = user_;
        options.environment = platform::userEnvironment(*user_, std::nullopt);
    }
    const std::string commandLine = commandLineText(program, arguments);
    platform::ProcessStartResult started = platform::startProcess(options);
    if (started.error != 0 || !started.process.valid())
    {
        // A start that gives neither an error nor a valid process is reported as EINVAL, so that
        // the message has a cause to name.
        const int error = started.error != 0 ? started.error : EINVAL;
        LOG_ERROR(Poco::Logger::root(),
                  "CreateProcess failed : " << common::getSystemErrorText(platform::windowsErrorFromErrno(error))
                                            << " (" << commandLine << ")");
        return false;
    }
    LOG_INFO(Poco::Logger::root(), "CreateProcess succeeded: " << commandLine);
    std::uint32_t exitCode = 0;
    // Every program gets a generous bound, then it is ended and the step fails: one of the
    // session user's is the user's to stop.
    const bool ended = started.process.wait(kSessionUserProgramBound, exitCode);
    if (!ended)
    {
        started.process.end();
        LOG_ERROR(Poco::Logger::root(), "The process did not end within " << kSessionUserProgramBound.count() / 1000
                                                                          << " s and was killed: " << commandLine);
    }
    // Logged before the failure return, so what a killed program wrote up to then is kept too.
    logOutput(output.get(), program);
    if (!ended)
    {
        LOG_ERROR(Poco::Logger::root(), "Waiting for the process failed: " << commandLine);
        return false;
    }
    LOG_INFO(Poco::Logger::root(), "exit code is: " << exitCode);
    return exitCode == 0;
}

// Quotes inside the text are not escaped, so the result is meant for reading in a log and not for
// a shell.
std::string CertTool::quote(const std::string& text)
{
    return "\"" + text + "\"";
}

void CertTool::removeTrustedSites()
{
    const std::string origins[] = {"https://127.0.0.1", "https://*." + settings_.webDomain};
    try
    {
        std::vector<std::string> entries;
        if (!zone_->mappings(entries))
        {
            LOG_ERROR(logger_, "GetZoneMappings failed");
            return;
        }
        LOG_INFO(logger_, "List of trusted sites entries:");
        // The loop runs over the list fetched beforehand, so removing sites from the zone does not
        // disturb it. Each entry is logged, whether it matches or not.
        for (const std::string& entry : entries)
        {
            LOG_INFO(logger_, entry);
            for (const std::string& origin : origins)
            {
                if (entry != origin)
                    continue;
                switch (zone_->remove(origin))
                {
                case TrustedSitesZone::DeleteResult::Deleted:
                    LOG_INFO(logger_, "site " << origin << " successfully deleted from the zone.");
                    break;
                case TrustedSitesZone::DeleteResult::AccessDenied:
                    LOG_ERROR(logger_, "Can't delete non-SSL " << origin << " site from the zone that requires SSL.");
                    break;
                case TrustedSitesZone::DeleteResult::Failed:
                    LOG_INFO(logger_, "URL " << origin << " has already been deleted from the zone.");
                    break;
                }
            }
        }
    }
    catch (const std::exception& exception)
    {
        // Standard exceptions end here, as run() calls this method outside its own try block.
        LOG_ERROR(logger_, "exception: " << exception.what());
    }
}
