// Service control (the Windows Service Control Manager as Poco::Util::WinService reaches it),
// on systemd: a service is a unit file "<name>.service" in the unit folder; registering writes
// it (atomically, 0644) and enables it, starting, stopping and asking whether it runs call
// systemctl with an argument vector (never a shell). The unit folder and the systemctl
// program are settings of the platform layer, so tests use a temporary folder and a fake:
//   ZELVO_SYSTEMD_UNIT_DIR  default <root>/etc/systemd/system
//   ZELVO_SYSTEMCTL         default /usr/bin/systemctl (/bin/systemctl when that is missing)
//   ZELVO_POLKIT_RULES_DIR  default <root>/etc/polkit-1/rules.d
// The service runs as a notify service (it reports readiness on NOTIFY_SOCKET); a machine
// root other than "/" is passed on to it in the unit's environment.
//
// Failures throw Poco::SystemException (a systemctl that fails or cannot be run, a unit that
// cannot be written) or Poco::InvalidArgumentException (a name or text that cannot go into a
// unit). One object is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

namespace platform {

class ServiceControl
{
public:
    enum Startup
    {
        SVC_AUTO_START,
        SVC_MANUAL_START
    };

    // name: letters, digits and "-_.@" only.
    explicit ServiceControl(const std::string& name);

    const std::string& name() const { return _name; }
    std::string unitName() const { return _name + ".service"; }
    // Host path of the unit file.
    std::string unitPath() const;

    // The unit file exists.
    bool isRegistered() const;
    // systemctl is-active answers "active".
    bool isRunning() const;

    // Writes the unit: ExecStart is the command line (a program path in double quotes when it
    // holds blanks, then its arguments), Description the display name; then reloads systemd.
    void registerService(const std::string& commandLine, const std::string& displayName);
    // Disables the unit, removes its file and reloads systemd.
    void unregisterService();
    void setDescription(const std::string& description);
    // Automatic: enabled, started at boot.
    void setStartup(Startup startup);
    // Restarts after a failure: restarts within resetPeriodSeconds at most, each after
    // delayMilliseconds; beyond that systemd gives up until the period has passed.
    void setFailureActions(int restarts, int delayMilliseconds, int resetPeriodSeconds);

    // systemctl start --no-ask-password: a user without the right fails at once.
    void start();
    void stop();

    // A polkit rule ("50-<name>.rules" in the rule folder, 0644) that lets local users start
    // this unit and nothing else; removed again by removeStartRule (a missing one is fine).
    void allowLocalUsersToStart();
    void removeStartRule();
    std::string startRulePath() const;

    // The settings above.
    static std::string unitFolder();
    static std::string systemctlProgram();
    static std::string polkitRuleFolder();

private:
    struct Unit;
    Unit readUnit() const;
    void writeUnit(const Unit& unit) const;
    // Exit code of systemctl with the arguments.
    int systemctl(const std::vector<std::string>& arguments) const;
    void systemctlOrThrow(const std::vector<std::string>& arguments) const;

    std::string _name;
};

} // namespace platform
