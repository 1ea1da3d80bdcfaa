/*
 * Runs the installer against a temporary machine and checks the files, NSS databases and log lines
 * it leaves. The fixture lays out the folders, replaces the system's update program with a small
 * shell script and uses the real certutil and the shipped installer script; its run() builds a
 * CertTool from the prepared settings, so a test must change them before calling it. Failure cases
 * are a table of such changes, each with the log line expected. The process and zone tests need no
 * such machine and call a single CertTool method directly.
 */
#include "tools/certtool/CertTool.h"

#include "common/testing/LogCapture.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <unistd.h>

#include <linux/capability.h>
#include <sys/syscall.h>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as "", so two missing files would compare equal; a test that
// compares contents must first make sure that one of them holds something.
std::string readText(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces an existing file, which is how tests swap the shipped installer script for a failing
// one. The temporary stream is closed at the end of its statement, before the program can be
// started: Linux refuses to execute a file that is still open for writing.
void writeProgram(const std::string& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                              | fs::perms::others_exec);
}

// Matches whole lines only; use anyStartsWith() or logged() where the end of a line varies.
bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
    // search the rest of the line.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// certutil's listing line of our CA in a database, "" when it is not there.
std::string listing(const std::string& folder)
{
    // The sql: prefix selects NSS's SQLite database format. Errors are discarded, so a folder
    // without a database gives "" just as a database without our CA does.
    const std::string command = "/usr/bin/certutil -L -d 'sql:" + folder + "' 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
        {
            // A listing line holds the nickname followed by its trust flags. Callers look for
            // "C,," in it, which marks a CA trusted to issue server certificates and nothing else.
            if (std::string(buffer).rfind(CertTool::kCertificateName, 0) == 0)
                text = buffer;
        }
        ::pclose(pipe);
    }
    return text;
}

// Runs body on this thread without the capabilities that let root write past a folder's
// mode, so that a read-only folder refuses root as it refuses everybody else.
void asIfNotRoot(const std::function<void()>& body)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface passes each capability set as two 32-bit words, so both calls
    // need an array of two; a single struct would be overrun.
    __user_cap_data_struct saved[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(0, ::syscall(SYS_capget, &header, saved));
    __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3] = {saved[0], saved[1]};
    // The three capabilities have the numbers 1, 2 and 3, so the mask clears bits 0xE of the first
    // word. Only the effective set is reduced: the permitted set keeps them, and that is what
    // allows the last call to raise them again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    ASSERT_EQ(0, ::syscall(SYS_capset, &header, reduced));
    body();
    EXPECT_EQ(0, ::syscall(SYS_capset, &header, saved));
}

// A zone with scripted answers. It records the origins it is asked to delete, in order, but leaves
// its entries as they are. An origin without a scripted result makes at() throw, so an unexpected
// deletion fails the test instead of passing unnoticed.
class FakeZone : public TrustedSitesZone
{
public:
    FakeZone(std::vector<std::string> entries, std::map<std::string, DeleteResult> results, bool readable = true)
        : entries_(std::move(entries))
        , results_(std::move(results))
        , readable_(readable)
    {
    }
    bool mappings(std::vector<std::string>& entries) override
    {
        // The entries are handed out even when the zone reports itself unreadable, so a caller
        // that ignores the return value would be caught deleting them.
        entries = entries_;
        return readable_;
    }
    DeleteResult remove(const std::string& origin) override
    {
        removed.push_back(origin);
        return results_.at(origin);
    }
    std::vector<std::string> removed;

private:
    std::vector<std::string> entries_;
    std::map<std::string, DeleteResult> results_;
    bool readable_;
};

// The source tree: ZELVO_SOURCE_DIR as ctest sets it, else the one the test was built from.
std::string sourceFolder()
{
    const char* folder = std::getenv("ZELVO_SOURCE_DIR");
    // A variable that is set but empty counts as unset.
    return folder != nullptr && *folder != '\0' ? folder : ZELVO_SOURCE_DIR_FALLBACK;
}

// A machine and a session user of our own: the bridge's folders, a program folder with the
// shipped script, a system store folder and its update program, the user's home.
class CertToolTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        const std::string base = root.path();
        settings.utilitiesFolder = base + "/program/utilities";
        settings.bridgeCertificateFolder = base + "/bridge";
        settings.bridgeCaCertificate = base + "/zelvo-ca.pem";
        settings.systemCertificateFolder = base + "/store";
        settings.updateProgram = base + "/update-store";
        // This folder is never created, so a Firefox installed on the test machine isn't picked up
        // by the fallback. settings.certutil keeps its default, and the tests therefore need the
        // real /usr/bin/certutil.
        settings.firefoxFolder = base + "/no-firefox";
        settings.webDomain = "example.test";
        fs::create_directories(settings.utilitiesFolder);
        fs::create_directories(settings.systemCertificateFolder);
        const std::string script = sourceFolder() + "/data/utilities/install_certificate.sh";
        // A fatal failure in SetUp keeps the test body from running, so a wrong source folder
        // shows up as this message and not as a string of unrelated failures.
        ASSERT_TRUE(fs::is_regular_file(script))
            << script << " is missing: set ZELVO_SOURCE_DIR to the source tree the test should use";
        fs::copy_file(script, settings.utilitiesFolder + "/install_certificate.sh");
        // The marker file is the proof that the update program ran; its absence shows that a run
        // stopped before that step.
        writeProgram(settings.updateProgram, "touch '" + base + "/store-updated'");
        // The session user is the account running the tests, with its home moved into the
        // temporary tree, so no second account is needed.
        user = platform::SessionUser{::geteuid(), ::getegid(), "user", root.home(), base + "/run/user"};
    }

    void installFirefox(const std::string& profilesIni)
    {
        fs::create_directories(root.path() + "/firefox");
        // The installation is found in two steps: CurrentVersion names a subkey, and that subkey's
        // Main holds the install directory. Both must carry the same version text or the lookup
        // leads nowhere.
        platform::RegistryKey firefox("HKLM\\SOFTWARE\\Mozilla\\Mozilla Firefox");
        firefox.setString("CurrentVersion", "115.0 (x86 en-US)");
        platform::RegistryKey("HKLM\\SOFTWARE\\Mozilla\\Mozilla Firefox\\115.0 (x86 en-US)\\Main")
            .setString("Install Directory", root.path() + "/firefox");
        fs::create_directories(firefoxData());
        std::ofstream(firefoxData() + "/profiles.ini") << profilesIni;
    }

    std::string firefoxData() const { return root.home() + "/.mozilla/firefox"; }

    std::string makeProfile(const std::string& folder) const
    {
        fs::create_directories(folder);
        // The empty password keeps certutil from prompting, here and when the CA is added later.
        const std::string command = "/usr/bin/certutil -N --empty-password -d 'sql:" + folder + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
        return folder;
    }

    // Tests go through this wrapper so that the removal of the certificate file is checked after
    // failed runs as well as successful ones.
    bool run(std::optional<platform::SessionUser> sessionUser)
    {
        CertTool tool(settings, std::move(sessionUser));
        const bool result = tool.run();
        EXPECT_FALSE(fs::exists(tool.certificatePath())) << "the certificate file is left behind";
        return result;
    }

    // The tool's own lines and the process lines, which go to the root logger.
    std::vector<std::string> texts(Poco::Message::Priority priority) const
    {
        // The tool's lines come first and the root logger's after them, so the result doesn't show
        // the order in which lines of the two were written.
        std::vector<std::string> all = toolLog.texts(priority);
        for (const std::string& text : rootLog.texts(priority))
            all.push_back(text);
        return all;
    }
    // Looks at both captures and ignores the priority; tests that care about the priority use
    // texts().
    bool logged(const std::string& prefix) const
    {
        for (const LogCapture* capture : {&toolLog, &rootLog})
            for (const LogCapture::Line& line : capture->lines())
                if (line.text.rfind(prefix, 0) == 0)
                    return true;
        return false;
    }

    platform::test::TestRoot root;
    CertToolSettings settings;
    platform::SessionUser user{};
    LogCapture rootLog{Poco::Logger::root()};
    LogCapture toolLog{Poco::Logger::get("CertTool")};
};

// No Firefox is registered here, and the run must still succeed: a missing browser is not a
// failure.
TEST_F(CertToolTest, InstallsTheBridgesCaIntoTheSystemStoreAndTheUsersDatabase)
{
    EXPECT_TRUE(run(user));

    const std::string ca = readText(settings.bridgeCaCertificate);
    // SetUp writes no CA, so this file was made during the run. Checking its header first also
    // keeps the comparison below from passing on two empty strings.
    ASSERT_NE(std::string::npos, ca.find("-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(ca, readText(settings.systemCertificateFolder + "/zelvoQivEU.crt"));
    EXPECT_TRUE(fs::exists(root.path() + "/store-updated"));
    EXPECT_NE(std::string::npos, listing(root.home() + "/.pki/nssdb").find("C,,"));
    const auto info = texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_TRUE(contains(info, "Certificate successfully added into IE and Chrome"));
    EXPECT_TRUE(contains(info, "Firefox browser is not installed"));
    EXPECT_TRUE(anyStartsWith(info, "CreateProcess succeeded: " + settings.updateProgram));
    EXPECT_TRUE(contains(info, "exit code is: 0"));
}

TEST_F(CertToolTest, ARenewedCaReplacesTheFormerOne)
{
    ASSERT_TRUE(run(user));
    const std::string former = listing(root.home() + "/.pki/nssdb");
    fs::remove_all(settings.bridgeCertificateFolder); // the bridge makes a new CA
    ASSERT_TRUE(run(user));

    const std::string renewed = readText(settings.bridgeCaCertificate);
    EXPECT_EQ(renewed, readText(settings.systemCertificateFolder + "/zelvoQivEU.crt"));
    // With -a certutil prints the certificate stored under the nickname as PEM text, so the
    // content can be compared and not just the presence of an entry.
    const std::string command = "/usr/bin/certutil -L -d 'sql:" + root.home() + "/.pki/nssdb' -n zelvoQivEU -a";
    std::string exported;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            exported += buffer;
        ::pclose(pipe);
    }
    // Line breaks are dropped on both sides, because certutil may end its lines differently from
    // the bridge's file. A former CA left under the same name would make the exported text differ.
    auto body = [](std::string pem) {
        pem.erase(std::remove_if(pem.begin(), pem.end(), [](char c) { return c == '\r' || c == '\n'; }), pem.end());
        return pem;
    };
    EXPECT_EQ(body(renewed), body(exported)) << "one entry, the renewed CA";
}

// One way to break a run. arrange is called after SetUp and before run(), so it can rely on a
// complete machine and needs to damage only one thing; line is compared as a prefix, which leaves
// room for paths and system error texts.
struct FailureCase
{
    const char* name;
    std::function<void(CertToolTest&)> arrange;
    const char* line; // a line the run logs
};

class FailingStep : public CertToolTest, public ::testing::WithParamInterface<FailureCase>
{};

// Every failure of the store or Firefox steps fails the run; the file is gone anyway.
TEST_P(FailingStep, FailsTheRun)
{
    GetParam().arrange(*this);
    EXPECT_FALSE(run(user));
    EXPECT_TRUE(logged(GetParam().line)) << GetParam().line;
}

// Firefox with a usable profile: the relative path p lies below the user's Firefox folder, and the
// database there is valid. Cases built on it thus get as far as the installer script.
void firefoxWithProfile(CertToolTest& test)
{
    test.installFirefox("[Profile0]\nPath=p\n");
    test.makeProfile(test.firefoxData() + "/p");
}

// The cases follow the run's steps. The bare program name must fail even where such a program is
// on PATH, and in the last case a plain file occupies the bridge's folder, so no CA can be had and
// the run stops at its first step.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStep,
    ::testing::Values(
        FailureCase{"UpdateProgramEndsWithOne",
                    [](CertToolTest& test) { writeProgram(test.settings.updateProgram, "exit 1"); },
                    "Unable to add certificate to certificate store."},
        FailureCase{"UpdateProgramMissing",
                    [](CertToolTest& test) { test.settings.updateProgram = test.root.path() + "/missing"; },
                    "CreateProcess failed : "},
        FailureCase{"UpdateProgramByBareName",
                    [](CertToolTest& test) { test.settings.updateProgram = "update-ca-certificates"; },
                    "CreateProcess failed : "},
        FailureCase{"NoSystemStoreFolder",
                    [](CertToolTest& test) { fs::remove_all(test.settings.systemCertificateFolder); },
                    "Unable to open certificate store."},
        FailureCase{"UserDatabaseThroughALink",
                    [](CertToolTest& test) {
                        // The link is the parent folder .pki and not the database folder itself,
                        // so checking the last path component alone would not be enough.
                        fs::create_directories(test.root.path() + "/elsewhere");
                        fs::create_directory_symlink(test.root.path() + "/elsewhere", test.root.home() + "/.pki");
                    },
                    "Unable to open certificate store."},
        FailureCase{"NoProfile0", [](CertToolTest& test) { test.installFirefox("[Profile1]\nPath=x\n"); },
                    "Not found: Profile0.Path"},
        FailureCase{"NoProfileList",
                    [](CertToolTest& test) {
                        // The registry entry and the Firefox folder stay, so Firefox counts as
                        // installed and only the profile list is absent.
                        test.installFirefox("");
                        fs::remove(test.firefoxData() + "/profiles.ini");
                    },
                    "File not found"},
        FailureCase{"ProfileThroughALink",
                    [](CertToolTest& test) {
                        test.installFirefox("[Profile0]\nPath=linked\n");
                        // The link's target is a valid profile, which leaves the link as the only
                        // ground for refusal.
                        test.makeProfile(test.root.path() + "/real-profile");
                        fs::create_directory_symlink(test.root.path() + "/real-profile",
                                                     test.firefoxData() + "/linked");
                    },
                    "Firefox profile refused: reached through the symbolic link"},
        FailureCase{"ScriptEndsWithThree",
                    [](CertToolTest& test) {
                        firefoxWithProfile(test);
                        writeProgram(test.settings.utilitiesFolder + "/install_certificate.sh", "exit 3");
                    },
                    "exit code is: 3"},
        FailureCase{"ScriptKilled",
                    [](CertToolTest& test) {
                        firefoxWithProfile(test);
                        // The shell kills itself with signal 9. A death by signal is logged as 128
                        // plus its number, hence 137.
                        writeProgram(test.settings.utilitiesFolder + "/install_certificate.sh", "kill -9 $$");
                    },
                    "exit code is: 137"},
        FailureCase{"BridgeFolderUnusable",
                    [](CertToolTest& test) { std::ofstream(test.settings.bridgeCertificateFolder) << "a file"; },
                    "Failed to extractFromResToFile. "}),
    [](const ::testing::TestParamInfo<FailureCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(CertToolTest, AStoreFileThatCannotBeReplacedStaysWholeWithNothingBesideIt)
{
    const std::string stored = settings.systemCertificateFolder + "/zelvoQivEU.crt";
    std::ofstream(stored) << "the former CA\n";
    // Without write permission on the folder no entry can be created, renamed or deleted in it,
    // whatever the mode of the file itself.
    fs::permissions(settings.systemCertificateFolder, fs::perms::owner_read | fs::perms::owner_exec);
    // Starting with true matters: if asIfNotRoot() gave up before calling the body, the check for
    // a failed run below would not pass by accident.
    bool result = true;
    asIfNotRoot([&] { result = run(user); });
    // Write access must be back before the temporary tree is removed.
    fs::permissions(settings.systemCertificateFolder, fs::perms::owner_all);

    EXPECT_FALSE(result);
    EXPECT_TRUE(contains(texts(Poco::Message::PRIO_ERROR),
                         "Unable to add certificate to certificate store. " + stored + ": " + std::strerror(EACCES)));
    EXPECT_EQ("the former CA\n", readText(stored));
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(settings.systemCertificateFolder))
        entries.push_back(entry.path().filename().string());
    // The former file must be the only entry, so a half-written or temporary file left beside it
    // fails the test.
    EXPECT_EQ(std::vector<std::string>{"zelvoQivEU.crt"}, entries);
    EXPECT_FALSE(fs::exists(root.path() + "/store-updated"));
}

TEST_F(CertToolTest, WithoutASessionUserTheRunFails)
{
    EXPECT_FALSE(run(std::nullopt));
    EXPECT_TRUE(logged("Unable to open certificate store: there is no session user"));
}

// Removing the utilities folder leaves no place for the certificate file. The last check shows
// that the trusted sites cleanup runs even when nothing could be installed.
TEST_F(CertToolTest, AnUnwritableCertificateFileIsLoggedAndNothingIsInstalled)
{
    fs::remove_all(settings.utilitiesFolder);
    EXPECT_FALSE(run(user));
    EXPECT_TRUE(anyStartsWith(texts(Poco::Message::PRIO_ERROR), "Failed to extractFromResToFile. "));
    EXPECT_FALSE(fs::exists(settings.systemCertificateFolder + "/zelvoQivEU.crt"));
    EXPECT_TRUE(contains(texts(Poco::Message::PRIO_INFORMATION), "List of trusted sites entries:"));
}

struct ProfileCase
{
    const char* name;
    bool absolute;
};

class FirefoxProfile : public CertToolTest, public ::testing::WithParamInterface<ProfileCase>
{};

TEST_P(FirefoxProfile, TheFirstProfileTrustsTheCa)
{
    // The absolute profile lies outside the user's Firefox folder, so it is found only if Path is
    // used as it stands; the relative one must be joined to that folder.
    const std::string folder =
        GetParam().absolute ? root.path() + "/profiles/abs.default" : firefoxData() + "/Profiles/rel.default";
    installFirefox(GetParam().absolute ? "[Profile0]\nIsRelative=0\nPath=" + folder + "\n"
                                       : std::string("[Profile0]\nIsRelative=1\nPath=Profiles/rel.default\n"));
    makeProfile(folder);

    EXPECT_TRUE(run(user));
    EXPECT_NE(std::string::npos, listing(folder).find("C,,"));
    const std::string script = settings.utilitiesFolder + "/install_certificate.sh";
    // This fixes the script's argument order: Firefox folder, certificate name, certificate file,
    // profile folder. The file is passed by name alone because the script runs in the utilities
    // folder.
    EXPECT_TRUE(contains(texts(Poco::Message::PRIO_INFORMATION), "CreateProcess succeeded: " + script + " "
                                                                     + root.path()
                                                                     + "/firefox zelvoQivEU zelvoQivEU.crt " + folder));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FirefoxProfile,
                         ::testing::Values(ProfileCase{"Relative", false}, ProfileCase{"Absolute", true}),
                         [](const ::testing::TestParamInfo<ProfileCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

struct ProcessCase
{
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    bool result;
    const char* line; // a line the run logs
};

class RunProcessAndWait : public ::testing::TestWithParam<ProcessCase>
{};

// No session user is given and asSessionUser is false, so programs run under the test's own
// account. The capture is on the root logger, where the process lines go.
TEST_P(RunProcessAndWait, SucceedsOnlyOnExitCodeZero)
{
    platform::test::TestRoot root;
    CertToolSettings settings;
    settings.utilitiesFolder = root.path();
    CertTool tool(settings, std::nullopt);
    LogCapture log{Poco::Logger::root()};
    EXPECT_EQ(GetParam().result, tool.runProcessAndWait(GetParam().program, GetParam().arguments, false));
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogCapture::Line& line) {
        return line.text.rfind(GetParam().line, 0) == 0;
    })) << GetParam().line;
}

// In a sh -c command the next argument becomes $0, which lets the script measure the 5000
// characters it received. Output is logged up to a limit: of 70000 bytes 4464 are reported as left
// out, so 65536 were kept. The logged command line quotes arguments with spaces and empty ones,
// for reading only, since no shell parses it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunProcessAndWait,
    ::testing::Values(
        ProcessCase{"ExitZero", "/bin/sh", {"-c", "exit 0"}, true, "exit code is: 0"},
        ProcessCase{"ExitThree", "/bin/sh", {"-c", "exit 3"}, false, "exit code is: 3"},
        ProcessCase{"Killed", "/bin/sh", {"-c", "kill -9 $$"}, false, "exit code is: 137"},
        ProcessCase{"ShownAsText",
                    "/bin/sh",
                    {"-c", "exit 0", "two words", ""},
                    true,
                    "CreateProcess succeeded: /bin/sh -c \"exit 0\" \"two words\" \"\""},
        // Far over the 1023 characters a command line buffer would keep: the argument arrives whole.
        ProcessCase{
            "LongArgument", "/bin/sh", {"-c", "test ${#0} -eq 5000", std::string(5000, 'x')}, true, "exit code is: 0"},
        // What the program says goes to the log, after its name, the terminal gets none of it.
        ProcessCase{"OutputLogged", "/bin/sh", {"-c", "echo said; exit 0"}, true, "sh: said"},
        ProcessCase{"ErrorLogged", "/bin/sh", {"-c", "echo refused >&2; exit 255"}, false, "sh: refused"},
        ProcessCase{"LongOutputCut",
                    "/bin/sh",
                    {"-c", "head -c 70000 /dev/zero | tr '\\0' x"},
                    true,
                    "sh: 4464 more bytes not logged"},
        ProcessCase{"Missing", "/nonexistent/program", {}, false, "CreateProcess failed : "},
        ProcessCase{"BareName", "sh", {"-c", "exit 0"}, false, "CreateProcess failed : "}),
    [](const ::testing::TestParamInfo<ProcessCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct ZoneCase
{
    const char* name;
    TrustedSitesZone::DeleteResult result;
    Poco::Message::Priority priority;
    const char* line; // %s: the origin
};

class RemoveTrustedSites : public ::testing::TestWithParam<ZoneCase>
{};

// Entries are compared exactly, case included: the upper-case scheme, the capital E in the host
// and the added port are each near misses that must stay in the zone.
TEST_P(RemoveTrustedSites, DeletesOnlyOurTwoOriginsAsWritten)
{
    CertToolSettings settings;
    settings.webDomain = "example.test";
    const std::vector<std::string> ours = {"https://127.0.0.1", "https://*.example.test"};
    const std::vector<std::string> entries = {"HTTPS://127.0.0.1", "https://*.example.test", "https://127.0.0.1",
                                              "https://*.Example.test", "https://127.0.0.1:443"};
    auto zone = std::make_unique<FakeZone>(entries, std::map<std::string, TrustedSitesZone::DeleteResult>{
                                                        {ours[0], GetParam().result}, {ours[1], GetParam().result}});
    // The tool takes ownership of the zone, so this reference is taken before the move and is
    // valid only while the tool lives.
    FakeZone& fake = *zone;
    CertTool tool(settings, std::nullopt, std::move(zone));
    LogCapture log{Poco::Logger::get("CertTool")};

    tool.removeTrustedSites();

    // Deletions follow the order of the zone's entries, not that of our origins: the wildcard
    // comes second in the list and the address third.
    EXPECT_EQ((std::vector<std::string>{ours[1], ours[0]}), fake.removed);
    using Written = std::pair<Poco::Message::Priority, std::string>;
    // Each entry is logged, and a deletion's outcome comes directly after its entry. Five entries
    // and two deletions below the heading make eight lines, compared with their priorities and
    // order.
    std::vector<Written> expected = {{Poco::Message::PRIO_INFORMATION, "List of trusted sites entries:"}};
    for (const std::string& entry : entries)
    {
        expected.emplace_back(Poco::Message::PRIO_INFORMATION, entry);
        if (std::find(ours.begin(), ours.end(), entry) != ours.end())
        {
            std::string line = GetParam().line;
            line.replace(line.find("%s"), 2, entry);
            expected.emplace_back(GetParam().priority, line);
        }
    }
    std::vector<Written> written;
    for (const LogCapture::Line& line : log.lines())
        written.emplace_back(line.priority, line.text);
    EXPECT_EQ(expected, written);
}

// Only a denied deletion is logged as an error; the Failed result is reported as an entry that was
// already gone, at information level.
INSTANTIATE_TEST_SUITE_P(
    Results, RemoveTrustedSites,
    ::testing::Values(ZoneCase{"Deleted", TrustedSitesZone::DeleteResult::Deleted, Poco::Message::PRIO_INFORMATION,
                               "site %s successfully deleted from the zone."},
                      ZoneCase{"AccessDenied", TrustedSitesZone::DeleteResult::AccessDenied, Poco::Message::PRIO_ERROR,
                               "Can't delete non-SSL %s site from the zone that requires SSL."},
                      ZoneCase{"Failed", TrustedSitesZone::DeleteResult::Failed, Poco::Message::PRIO_INFORMATION,
                               "URL %s has already been deleted from the zone."}),
    [](const ::testing::TestParamInfo<ZoneCase>& paramInfo) { return std::string(paramInfo.param.name); });

// The zone offers one of our origins but reports failure. Nothing may be deleted, and the heading
// must be absent too, so the mappings are read before anything is listed.
TEST(RemoveTrustedSitesZone, AnUnreadableZoneIsLoggedAndLeftAlone)
{
    auto zone = std::make_unique<FakeZone>(std::vector<std::string>{"https://127.0.0.1"},
                                           std::map<std::string, TrustedSitesZone::DeleteResult>{}, false);
    FakeZone& fake = *zone;
    CertTool tool(CertToolSettings{}, std::nullopt, std::move(zone));
    LogCapture log{Poco::Logger::get("CertTool")};
    tool.removeTrustedSites();
    EXPECT_TRUE(fake.removed.empty());
    EXPECT_EQ(std::vector<std::string>{"GetZoneMappings failed"}, log.texts(Poco::Message::PRIO_ERROR));
    EXPECT_TRUE(log.texts(Poco::Message::PRIO_INFORMATION).empty());
}

} // namespace
