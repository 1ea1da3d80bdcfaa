/*
 * Drives ServiceControl against a temporary unit folder and a shell script standing in for
 * systemctl, so no real service is touched. The fixture points the two settings at them; a test
 * then calls the service object and looks at two results: the text and mode of the written file,
 * and the ordered list of systemctl calls the script has recorded. A state file carries control
 * the other way, from the test to the script: it decides what is-active answers and whether other
 * verbs fail.
 */
#include "platform/ServiceControl.h"

#include "platform/testing/TestRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string readText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    // A missing file gives "", so a test sees a failed text search or an empty call list, not an
    // exception.
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line break adds no empty entry: "a\nb\n" gives two lines, so the call lists compare
    // exactly.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A systemctl that records its arguments, one call per line, and answers is-active from a
// state file; "fail" in the state file makes every other verb fail.
class FakeSystemctlTest : public ::testing::Test
{
protected:
    // Must stay the first member: the three paths below are initialised from root.path(), and
    // members are built in the order they are declared.
    platform::test::TestRoot root;
    std::string units = root.path() + "/units";
    std::string record = root.path() + "/systemctl.calls";
    std::string state = root.path() + "/systemctl.state";

    void SetUp() override
    {
        const std::string fake = root.path() + "/fake-systemctl";
        std::ofstream script(fake);
        // The call is recorded before the state is read, so failing calls are listed too. "$*"
        // joins the arguments with blanks, which is why the tests compare whole lines. Without a
        // state file the state is empty: is-active then exits 1 and other verbs exit 0.
        script << "#!/bin/sh\n"
               << "echo \"$*\" >> '" << record << "'\n"
               << "state=$(cat '" << state << "' 2>/dev/null)\n"
               << "if [ \"$1\" = is-active ]; then [ \"$state\" = active ]; exit $?; fi\n"
               << "[ \"$state\" = fail ] && exit 1\n"
               << "exit 0\n";
        // Closing writes the buffered script out and gives up the write handle; Linux refuses to
        // execute a file that is still open for writing.
        script.close();
        ::chmod(fake.c_str(), 0755);
        // The fixture does not create this folder; registering a service has to.
        root.set("ZELVO_SYSTEMD_UNIT_DIR", units);
        root.set("ZELVO_SYSTEMCTL", fake);
    }

    // Replaces the former state; the temporary stream closes at the end of the statement, so the
    // next systemctl call reads the whole text.
    void setState(const std::string& text) { std::ofstream(state) << text; }
    // The record is not cleared during a test, so an expected list holds the calls since the test
    // began.
    std::vector<std::string> calls() const { return linesOf(readText(record)); }
};

TEST_F(FakeSystemctlTest, RegisteringWritesANotifyUnitWhoseCommandLineIsKeptAsGiven)
{
    platform::ServiceControl service("zelvo-service-test");
    EXPECT_FALSE(service.isRegistered());
    service.registerService("\"/opt/zelvo client/zelvo-service\" -e=test", "zelvo-service-test");
    ASSERT_TRUE(service.isRegistered());
    EXPECT_EQ(units + "/zelvo-service-test.service", service.unitPath());

    const std::string unit = readText(service.unitPath());
    // The line breaks on both sides pin the whole line: the quotes around the path with a blank
    // stay, and nothing is added after the arguments.
    EXPECT_NE(std::string::npos, unit.find("\nExecStart=\"/opt/zelvo client/zelvo-service\" -e=test\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("\nType=notify\n"));
    EXPECT_NE(std::string::npos, unit.find("Description=zelvo-service-test\n"));
    EXPECT_NE(std::string::npos, unit.find("\"ZELVO_ROOT=" + root.path() + "\""));
    struct stat status
    {};
    ASSERT_EQ(0, ::stat(service.unitPath().c_str(), &status));
    EXPECT_EQ(0644u, status.st_mode & 0777);
    // Registering alone reloads systemd and makes no enable call; that one comes with setStartup.
    EXPECT_EQ((std::vector<std::string>{"daemon-reload"}), calls());
}

TEST_F(FakeSystemctlTest, SpecifiersAndVariablesStandForThemselvesAndLineBreaksAreRefused)
{
    platform::ServiceControl service("zelvo-service");
    service.registerService("/opt/100%/$HOME/zelvo-service", "100% zelvo");
    const std::string unit = readText(service.unitPath());
    // systemd expands "%" specifiers and "$" variables in a command line, and a doubled sign
    // stands for the sign itself: "100%/$HOME" has to be written as "100%%/$$HOME".
    EXPECT_NE(std::string::npos, unit.find("ExecStart=/opt/100%%/$$HOME/zelvo-service\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("Description=100%% zelvo\n"));

    // Written as it is, the text after the line break would become a directive of its own in the
    // unit.
    EXPECT_THROW(service.registerService("/opt/x\nExecStartPre=/bin/evil", "zelvo"), Poco::InvalidArgumentException);
    EXPECT_THROW(service.setDescription("two\nlines"), Poco::InvalidArgumentException);
    // The name becomes part of the unit's file name, so a "/" could lead out of the unit folder;
    // the constructor refuses it before there is an object to use.
    EXPECT_THROW(platform::ServiceControl("../evil"), Poco::InvalidArgumentException);
    EXPECT_THROW(platform::ServiceControl(""), Poco::InvalidArgumentException);
}

TEST_F(FakeSystemctlTest, DescriptionStartupAndRestartsRewriteTheUnitKeepingItsCommandLine)
{
    platform::ServiceControl service("zelvo-service");
    service.registerService("/opt/zelvo/zelvo-service", "zelvo-service");
    service.setDescription("Responsible for installing games");
    service.setStartup(platform::ServiceControl::SVC_AUTO_START);
    service.setFailureActions(2, 10, 30);

    // Read once after all three setters, so it also shows that a later rewrite keeps what an
    // earlier one wrote.
    const std::string unit = readText(service.unitPath());
    EXPECT_NE(std::string::npos, unit.find("ExecStart=/opt/zelvo/zelvo-service\n"));
    EXPECT_NE(std::string::npos, unit.find("Description=Responsible for installing games\n"));
    EXPECT_NE(std::string::npos, unit.find("Restart=on-failure\nRestartSec=10ms\n")) << unit;
    // systemd counts the first start as well: 2 restarts plus 1 start give a burst of 3 within 30
    // seconds.
    EXPECT_NE(std::string::npos, unit.find("StartLimitIntervalSec=30\nStartLimitBurst=3\n"));
    EXPECT_EQ(
        (std::vector<std::string>{"daemon-reload", "daemon-reload", "enable zelvo-service.service", "daemon-reload"}),
        calls());

    // A later change keeps the restarts.
    service.setDescription("again");
    // The object holds nothing but its name, so the restart settings must have been read back from
    // the unit file.
    EXPECT_NE(std::string::npos, readText(service.unitPath()).find("RestartSec=10ms\n"));
}

TEST_F(FakeSystemctlTest, StartStopAndStateGoThroughSystemctl)
{
    platform::ServiceControl service("zelvo-service");
    // No state file exists yet, so the script answers is-active with exit code 1.
    EXPECT_FALSE(service.isRunning());
    setState("active");
    EXPECT_TRUE(service.isRunning());
    service.start();
    service.stop();
    EXPECT_EQ(
        (std::vector<std::string>{"is-active --quiet zelvo-service.service", "is-active --quiet zelvo-service.service",
                                  "start --no-ask-password zelvo-service.service", "stop zelvo-service.service"}),
        calls());
}

TEST_F(FakeSystemctlTest, UnregisteringDisablesAndRemovesTheUnit)
{
    platform::ServiceControl service("zelvo-service");
    service.registerService("/opt/zelvo/zelvo-service", "zelvo-service");
    service.unregisterService();
    EXPECT_FALSE(service.isRegistered());
    EXPECT_FALSE(std::filesystem::exists(service.unitPath()));
    // The second reload follows the removal, so that systemd forgets the unit.
    EXPECT_EQ((std::vector<std::string>{"daemon-reload", "disable zelvo-service.service", "daemon-reload"}), calls());
}

TEST_F(FakeSystemctlTest, AFailingOrMissingSystemctlIsAnError)
{
    platform::ServiceControl service("zelvo-service");
    setState("fail");
    EXPECT_THROW(service.start(), Poco::SystemException);
    // Set after the object was built: the program is looked up at the call, not in the
    // constructor.
    root.set("ZELVO_SYSTEMCTL", root.path() + "/no-such-program");
    EXPECT_THROW(service.stop(), Poco::SystemException);
    // No unit was ever written here, so there is no command line to keep and nothing to rewrite.
    EXPECT_THROW(service.setDescription("not registered"), Poco::SystemException);
}

} // namespace

TEST_F(FakeSystemctlTest, TheStartRuleLetsLocalUsersStartOnlyThisUnit)
{
    platform::ServiceControl service("zelvo-service");
    service.allowLocalUsersToStart();
    const std::string rule = readText(service.startRulePath());
    // The fixture leaves the rule folder setting alone, so this is the default place below the
    // machine root.
    EXPECT_EQ(root.path() + "/etc/polkit-1/rules.d/50-zelvo-service.rules", service.startRulePath());
    // The rule is checked as text only; no polkit evaluates it here. Unit and verb must both be
    // compared, or the rule would also cover other units or stopping this one.
    EXPECT_NE(std::string::npos, rule.find("action.lookup(\"unit\") == \"zelvo-service.service\""));
    EXPECT_NE(std::string::npos, rule.find("action.lookup(\"verb\") == \"start\""));
    EXPECT_NE(std::string::npos, rule.find("subject.local"));
    struct stat info
    {};
    ASSERT_EQ(0, ::stat(service.startRulePath().c_str(), &info));
    EXPECT_EQ(0644u, info.st_mode & 07777);
    service.removeStartRule();
    EXPECT_FALSE(std::filesystem::exists(service.startRulePath()));
    // The file is already gone, and a second removal must still succeed.
    EXPECT_NO_THROW(service.removeStartRule());
}
