/*
 * Manages a systemd service by writing its unit file and running systemctl, and can write a polkit
 * rule that lets local users start it. Settings live in the unit file: setDescription and
 * setFailureActions read it into a Unit, change fields, write the whole file again through render
 * and run daemon-reload so that systemd sees the change. registerService must therefore come
 * first, as both throw when there is no unit file. Failures reach the caller as Poco exceptions.
 */
#include "platform/ServiceControl.h"

#include "platform/FileReplace.h"
#include "platform/Folders.h"
#include "platform/MachineRoot.h"
#include "platform/ProcessStart.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

// Text fields are held as they stand in the unit file, already escaped by unitText, so a value
// from readUnit goes back through writeUnit without a second escape.
struct ServiceControl::Unit
{
    std::string description;
    std::string execStart;
    std::string environment;
    bool enabledRestarts = false;
    int restarts = 0;
    int delayMilliseconds = 0;
    int resetPeriodSeconds = 0;
};

namespace {

// systemctl waits for the unit itself within systemd's own time-outs; this only keeps a hung
// systemctl from holding its caller.
constexpr std::chrono::seconds kSystemctlBound{300};

// render writes these keys and readUnit matches them at the start of a line, so both must use the
// same constants to keep settings across a rewrite.
const std::string kExecStart = "ExecStart=";
const std::string kDescription = "Description=";
const std::string kEnvironment = "Environment=";
const std::string kRestartSec = "RestartSec=";
const std::string kBurst = "StartLimitBurst=";
const std::string kInterval = "StartLimitIntervalSec=";

std::string environmentOr(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The name becomes part of file paths and of a quoted string in the polkit rule, so slashes,
// quotes and spaces are refused.
bool validName(const std::string& name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
    {
        if (!std::isalnum(c) && std::strchr("-_.@", c) == nullptr)
            return false;
    }
    return true;
}

// A unit line holds one line; '%' starts a specifier and '$' a variable in systemd's
// command lines, so both are doubled to stand for themselves.
std::string unitText(const std::string& text, bool commandLine)
{
    if (text.find_first_of("\r\n") != std::string::npos)
        throw Poco::InvalidArgumentException("a line break cannot go into a unit file", text);
    std::string out;
    for (char c : text)
    {
        // With commandLine set, 50% $HOME becomes 50%% $$HOME; without it only the percent sign is
        // doubled.
        if (c == '%' || (commandLine && c == '$'))
            out += c;
        out += c;
    }
    return out;
}

// Start limits belong in [Unit] and Restart settings in [Service], hence the two separate restarts
// blocks. Type=notify makes systemd treat the start as complete only once the service reports that
// it is ready. Three restarts with a 500 ms delay in a 60 s period give StartLimitIntervalSec=60,
// StartLimitBurst=4 and RestartSec=500ms.
std::string render(const std::string& description, const std::string& execStart, const std::string& environment,
                   bool restarts, int burst, int delay, int period)
{
    std::ostringstream unit;
    unit << "[Unit]\n" << kDescription << description << "\n";
    unit << "After=network.target\n";
    if (restarts)
        unit << kInterval << period << "\n" << kBurst << burst << "\n";
    unit << "\n[Service]\nType=notify\n" << kExecStart << execStart << "\n";
    if (!environment.empty())
        unit << kEnvironment << environment << "\n";
    unit << "KillMode=mixed\nTimeoutStopSec=30\n";
    // Far above the usual soft limit of 1,024: each page's connection and each open file takes one.
    unit << "LimitNOFILE=65536\n";
    if (restarts)
        unit << "Restart=on-failure\n" << kRestartSec << delay << "ms\n";
    unit << "\n[Install]\nWantedBy=multi-user.target\n";
    return unit.str();
}

std::string valueAfter(const std::string& line, const std::string& key)
{
    return line.compare(0, key.size(), key) == 0 ? line.substr(key.size()) : std::string();
}

void writeAtomically(const std::string& path, const std::string& text)
{
    if (const int err = replaceFile(path, text))
        throw Poco::SystemException("cannot write the unit file " + path + ": " + std::strerror(err), err);
}

} // namespace

ServiceControl::ServiceControl(const std::string& name) : _name(name)
{
    if (!validName(name))
        throw Poco::InvalidArgumentException("invalid service name", name);
}

std::string ServiceControl::unitFolder()
{
    return environmentOr("ZELVO_SYSTEMD_UNIT_DIR", underMachineRoot("etc/systemd/system"));
}

std::string ServiceControl::systemctlProgram()
{
    const char* fallback = ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    return environmentOr("ZELVO_SYSTEMCTL", fallback);
}

std::string ServiceControl::unitPath() const
{
    return unitFolder() + "/" + unitName();
}

bool ServiceControl::isRegistered() const
{
    struct stat status
    {};
    // stat follows links, so a unit masked by a link to /dev/null is not a regular file and counts
    // as unregistered.
    return ::stat(unitPath().c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool ServiceControl::isRunning() const
{
    // is-active exits with 0 for an active unit; other codes give false, but a systemctl that
    // cannot be run or hangs still throws.
    return systemctl({"is-active", "--quiet", unitName()}) == 0;
}

// Lines with other keys are skipped and so vanish at the next writeUnit, except for the fixed ones
// render adds itself. Where a key is repeated, the last line wins.
ServiceControl::Unit ServiceControl::readUnit() const
{
    std::ifstream file(unitPath());
    if (!file)
        throw Poco::SystemException("the service is not registered: no unit file " + unitPath());
    Unit unit;
    std::string line;
    while (std::getline(file, line))
    {
        if (line.compare(0, kDescription.size(), kDescription) == 0)
            unit.description = valueAfter(line, kDescription);
        else if (line.compare(0, kExecStart.size(), kExecStart) == 0)
            unit.execStart = valueAfter(line, kExecStart);
        else if (line.compare(0, kEnvironment.size(), kEnvironment) == 0)
            unit.environment = valueAfter(line, kEnvironment);
        else if (line.compare(0, kRestartSec.size(), kRestartSec) == 0)
        {
            // render writes RestartSec only when restarts are on, so its presence restores the
            // flag. atoi stops at the unit, turning 500ms into 500, and a StartLimitBurst of 4
            // reads back as 3 restarts.
            unit.enabledRestarts = true;
            unit.delayMilliseconds = std::atoi(valueAfter(line, kRestartSec).c_str());
        }
        else if (line.compare(0, kBurst.size(), kBurst) == 0)
            unit.restarts = std::atoi(valueAfter(line, kBurst).c_str()) - 1;
        else if (line.compare(0, kInterval.size(), kInterval) == 0)
            unit.resetPeriodSeconds = std::atoi(valueAfter(line, kInterval).c_str());
    }
    return unit;
}

void ServiceControl::writeUnit(const Unit& unit) const
{
    const std::string folder = unitFolder();
    if (const int err = makeMachineFolders(folder, 0755))
        throw Poco::SystemException("cannot create the unit folder " + folder + ": " + std::strerror(err), err);
    // The burst counts the first start too.
    writeAtomically(unitPath(), render(unit.description, unit.execStart, unit.environment, unit.enabledRestarts,
                                       unit.restarts + 1, unit.delayMilliseconds, unit.resetPeriodSeconds));
}

// Builds the unit from empty defaults, so registering again drops an earlier description and
// restart settings; call setDescription and setFailureActions afterwards.
void ServiceControl::registerService(const std::string& commandLine, const std::string& displayName)
{
    Unit unit;
    unit.execStart = unitText(commandLine, true);
    unit.description = unitText(displayName, false);
    // A root other than / is handed to the service as ZELVO_ROOT; the quotes keep a path with
    // spaces in one assignment.
    const std::string root = machineRoot();
    if (root != "/")
        unit.environment = "\"ZELVO_ROOT=" + unitText(root, true) + "\"";
    writeUnit(unit);
    systemctlOrThrow({"daemon-reload"});
}

// disable runs while the unit file still exists, so systemctl can resolve the unit and remove its
// enable links. Its exit code is ignored, so a failed disable does not block the removal. An
// already missing file is accepted too, and a running service is not stopped here.
void ServiceControl::unregisterService()
{
    if (isRegistered())
        systemctl({"disable", unitName()});
    if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT)
        throw Poco::SystemException("cannot remove the unit file " + unitPath() + ": " + std::strerror(errno), errno);
    systemctlOrThrow({"daemon-reload"});
}

// Overwrites the display name given to registerService, since both are kept in the one
// Description= line.
void ServiceControl::setDescription(const std::string& description)
{
    Unit unit = readUnit();
    unit.description = unitText(description, false);
    writeUnit(unit);
    systemctlOrThrow({"daemon-reload"});
}

void ServiceControl::setStartup(Startup startup)
{
    // Any other startup value disables the unit. systemctl enable and disable reload systemd's
    // configuration themselves, so no daemon-reload follows.
    systemctlOrThrow({startup == SVC_AUTO_START ? "enable" : "disable", unitName()});
}

// With restarts at 0 or below, render leaves out the restart lines, so the delay and period given
// here are not kept.
void ServiceControl::setFailureActions(int restarts, int delayMilliseconds, int resetPeriodSeconds)
{
    Unit unit = readUnit();
    unit.enabledRestarts = restarts > 0;
    unit.restarts = restarts;
    unit.delayMilliseconds = delayMilliseconds;
    unit.resetPeriodSeconds = resetPeriodSeconds;
    writeUnit(unit);
    systemctlOrThrow({"daemon-reload"});
}

void ServiceControl::start()
{
    // Started by a user (the plug-in's respawner), systemctl must not wait for a password
    // prompt nobody sees; the polkit rule decides.
    systemctlOrThrow({"start", "--no-ask-password", unitName()});
}

std::string ServiceControl::polkitRuleFolder()
{
    return environmentOr("ZELVO_POLKIT_RULES_DIR", underMachineRoot("etc/polkit-1/rules.d"));
}

std::string ServiceControl::startRulePath() const
{
    return polkitRuleFolder() + "/50-" + _name + ".rules";
}

// The rule answers YES only when the action, unit, verb and local session all match; otherwise the
// function returns nothing and polkit goes on to its other rules. No daemon-reload follows, as
// polkit and not systemd reads this file.
void ServiceControl::allowLocalUsersToStart()
{
    const std::string folder = polkitRuleFolder();
    if (const int err = makeMachineFolders(folder, 0755))
        throw Poco::SystemException("cannot create the polkit rule folder " + folder + ": " + std::strerror(err), err);
    const std::string rule = "// Local users may start " + unitName()
                             + ", and do nothing else with it.\n"
                               "polkit.addRule(function(action, subject) {\n"
                               "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
                               "        action.lookup(\"unit\") == \""
                             + unitName()
                             + "\" &&\n"
                               "        action.lookup(\"verb\") == \"start\" &&\n"
                               "        subject.local) {\n"
                               "        return polkit.Result.YES;\n"
                               "    }\n"
                               "});\n";
    if (const int err = replaceFile(startRulePath(), rule))
        throw Poco::SystemException("cannot write the polkit rule " + startRulePath() + ": " + std::strerror(err), err);
}

void ServiceControl::removeStartRule()
{
    if (::unlink(startRulePath().c_str()) != 0 && errno != ENOENT)
        throw Poco::SystemException("cannot remove the polkit rule " + startRulePath() + ": " + std::strerror(errno),
                                    errno);
}

void ServiceControl::stop()
{
    systemctlOrThrow({"stop", unitName()});
}

// Returns systemctl's exit code and leaves its meaning to the caller; it throws when the program
// cannot be started or has to be ended after 300 s.
int ServiceControl::systemctl(const std::vector<std::string>& arguments) const
{
    ProcessStartOptions options;
    options.program = systemctlProgram();
    options.arguments.push_back(options.program);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.streams = StandardStreams::Inherit;
    ProcessStartResult started = startProcess(options);
    if (started.error != 0)
        throw Poco::SystemException("cannot run " + options.program + ": " + std::strerror(started.error),
                                    started.error);
    std::uint32_t exitCode = 0;
    if (!started.process.wait(kSystemctlBound, exitCode))
    {
        started.process.end();
        throw Poco::SystemException(options.program + " did not end within " + std::to_string(kSystemctlBound.count())
                                    + " s");
    }
    return static_cast<int>(exitCode);
}

void ServiceControl::systemctlOrThrow(const std::vector<std::string>& arguments) const
{
    const int code = systemctl(arguments);
    if (code != 0)
    {
        // The joined string is for the message alone; the arguments were passed as a separate
        // list.
        std::string command = systemctlProgram();
        for (const std::string& argument : arguments)
            command += " " + argument;
        throw Poco::SystemException(command + " failed with exit code " + std::to_string(code));
    }
}

} // namespace platform
