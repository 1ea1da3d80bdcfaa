// Process launch with real programs: the session user named by ZELVO_SESSION_USER (an
// unprivileged user when run as root), the launcher and launch-report beside this program.
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "platform/ModulePath.h"
#include "platform/Paths.h"
#include "platform/ProcessStart.h"
#include "platform/Session.h"
#include "service/games/ProcessLaunch.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// Every program started is one a walk judged.
Utilities::JudgedProgram judged(const std::string& path)
{
    // An empty result becomes an exception that carries the path, so a start never goes on with a
    // program that was not judged.
    std::optional<Utilities::JudgedProgram> program = Helper::JudgeProgram(path);
    if (!program)
        throw std::runtime_error("not judged: " + path);
    return *program;
}

using namespace std::chrono_literals;

// Only a wait that fails uses this up; a passing one goes on as soon as its event comes.
constexpr auto kGenerous = 120s;
// The same bound for calls that take milliseconds: 120 s gives 120000.
constexpr std::uint32_t kEndWaitMs = std::chrono::milliseconds(kGenerous).count();

// Sets an environment variable for the life of the object and then puts the former state back. The
// optional keeps "was unset" apart from "was set to an empty text", since the two are restored
// differently.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name))
            saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // The pointer is kept, not the text, so the name must outlive the object; the callers here
    // pass literals.
    const char* name_;
    std::optional<std::string> saved_;
};

// One report as written by a started program: lines with the prefix "env:" go to environment,
// other key=value lines to values.
struct Report
{
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> environment;

    std::string operator[](const std::string& key) const
    {
        // A missing key becomes a visible text, so a comparison fails with a readable message
        // instead of an exception.
        const auto found = values.find(key);
        return found == values.end() ? std::string("<missing>") : found->second;
    }
    std::vector<std::string> arguments() const
    {
        // Collects arg0, arg1 and so on up to the first number that is absent. The test is on the
        // key, so an empty argument still counts.
        std::vector<std::string> result;
        for (int i = 0; values.count("arg" + std::to_string(i)) != 0; ++i)
            result.push_back(values.at("arg" + std::to_string(i)));
        return result;
    }
};

std::optional<Report> readReport(const std::string& path)
{
    std::ifstream in(path);
    // No file means no report yet, or a program that never ran; an empty file would give an empty
    // Report instead.
    if (!in)
        return std::nullopt;
    Report report;
    std::string line;
    while (std::getline(in, line))
    {
        if (line.compare(0, 4, "env:") == 0)
        {
            // The first equals sign after the prefix splits the line, so a value may hold more of
            // them. For "env:HOME=/home/a" it is at 8: the name is the 4 characters from 4, the
            // value starts at 9.
            const std::size_t equals = line.find('=', 4);
            report.environment[line.substr(4, equals - 4)] = line.substr(equals + 1);
        }
        else if (const std::size_t equals = line.find('='); equals != std::string::npos)
        {
            report.values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return report;
}

// Polls until the report appears (the program keeps running after writing it).
std::optional<Report> awaitReport(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // The report is taken as soon as its file can be opened.
        if (std::optional<Report> report = readReport(path))
            return report;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::string folderOf(const std::string& path)
{
    // The result has no trailing slash. A path without any slash comes back whole, because rfind
    // then gives npos.
    return path.substr(0, path.rfind('/'));
}

// Calls visit with the state and parent pid of the processes listed in /proc. Links such as
// /proc/self show this process again, which changes no count below, since the callers count only
// its children.
template<class Visit>
void forEachProcess(Visit visit)
{
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* entry = ::readdir(proc.get()))
    {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        // Skips entries that are not processes, and processes that ended since the folder was
        // read.
        if (!std::getline(stat, line))
            continue;
        // The program's name stands in parentheses and may itself hold spaces or a ")", so the
        // last one is searched. In "12 (a) b) S 7" the text two characters after it starts with "S
        // 7".
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &parent) == 2)
            visit(state, parent);
    }
}

int zombieChildren()
{
    // A zombie is a child that ended but has not been waited for, so this counts the children
    // nobody has reaped.
    int zombies = 0;
    forEachProcess([&zombies](char state, int parent) {
        if (state == 'Z' && parent == ::getpid())
            ++zombies;
    });
    return zombies;
}

// Children of ours, running or zombies.
int childProcesses()
{
    int children = 0;
    forEachProcess([&children](char, int parent) {
        if (parent == ::getpid())
            ++children;
    });
    return children;
}

// The descriptors open in this process, each with what it refers to.
std::map<int, std::string> openDescriptors()
{
    std::map<int, std::string> open;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("/proc/self/fd"), ::closedir);
    while (const dirent* entry = ::readdir(folder.get()))
    {
        // Leaves out "." and "..", on which stoi would throw, and the descriptor of this very
        // listing, which is closed on return.
        if (entry->d_name[0] == '.' || std::stoi(entry->d_name) == ::dirfd(folder.get()))
            continue;
        // readlink writes no terminator. The buffer is zeroed and one byte is held back, so the
        // text always ends.
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0)
            continue;
        // The same open file once another process removed it (ctest's own log, inherited).
        std::string text = target;
        const std::string deleted = " (deleted)";
        if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
            text.resize(text.size() - deleted.size());
        open[std::stoi(entry->d_name)] = text;
    }
    return open;
}

int openPidfds()
{
    int count = 0;
    // Looks at what a descriptor refers to, because its number says nothing about its kind.
    for (const auto& [fd, target] : openDescriptors())
        count += target.find("pidfd") != std::string::npos ? 1 : 0;
    return count;
}

std::set<std::string> groupsOf(const platform::SessionUser& user)
{
    std::vector<gid_t> ids(256);
    // Goes in as the room in the list, 256, and comes back as the number of groups found, the
    // primary one included.
    int count = static_cast<int>(ids.size());
    ::getgrouplist(user.name.c_str(), user.gid, ids.data(), &count);
    // The entries are numeric ids as text, the form the report uses. A set, because the order of
    // groups has no meaning.
    std::set<std::string> names;
    for (int i = 0; i < count; ++i)
        names.insert(std::to_string(ids[static_cast<std::size_t>(i)]));
    return names;
}

std::set<std::string> splitList(const std::string& list)
{
    // "4,24,4" gives the two items 4 and 24; an empty list gives an empty set.
    std::set<std::string> items;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        items.insert(item);
    return items;
}

// Gives each test a report folder the session user can write to, the paths of the programs beside
// this one, and the variables that tell the next report program where to write and how to end.
class LaunchIntegrationTest : public ::testing::Test
{
protected:
    LaunchIntegrationTest()
    {
        // An array and not a literal, because mkdtemp writes the chosen name into it. The folder
        // it makes is open to its owner only, hence the chown.
        char pattern[] = "/tmp/zelvo-reports-XXXXXX";
        reports_ = ::mkdtemp(pattern);
        // The programs write their reports as the session user.
        if (::chown(reports_.c_str(), user_.uid, user_.gid) != 0)
            ADD_FAILURE() << "chown " << reports_;
    }
    ~LaunchIntegrationTest() override { Poco::File(reports_).remove(true); }

    // Static because it initializes user_ while the fixture is still being built. Without a valid
    // user it throws, so no test runs under a wrong account.
    static platform::SessionUser sessionUser()
    {
        const char* name = std::getenv("ZELVO_SESSION_USER");
        std::optional<platform::SessionUser> user = platform::lookupUser(name != nullptr ? name : "");
        if (!user)
            throw std::runtime_error("ZELVO_SESSION_USER must name a user");
        return *user;
    }

    std::string reportPath(const std::string& name) const { return reports_ + "/" + name; }

    // Where the next report goes, and how the next report program ends.
    void expectReport(const std::string& name, const std::string& mode = "")
    {
        // Has to come before the start: a program takes its environment when it is started.
        reportVariable_ = std::make_unique<ScopedVariable>("ZELVO_TEST_REPORT", reportPath(name));
        modeVariable_ = std::make_unique<ScopedVariable>("ZELVO_TEST_REPORT_MODE", mode);
    }

    TestMachineRoot root_;
    LogCapture quiet_{Poco::Logger::root(), Poco::Message::PRIO_FATAL};
    // Must be set before the constructor's body runs, which hands the report folder to this user.
    platform::SessionUser user_ = sessionUser();
    std::string programs_ = folderOf(platform::getModuleHostPath());
    std::string report_ = programs_ + "/launch-report";
    std::string launcher_ = programs_ + "/zelvo-launcher";
    std::string reports_;
    std::unique_ptr<ScopedVariable> reportVariable_;
    std::unique_ptr<ScopedVariable> modeVariable_;
};

std::uint32_t waitFor(Helper::ProcessInfo& info)
{
    // 999 is neither an exit status, which ends at 255, nor 128 plus a signal, so a failed wait
    // cannot pass for a real code.
    std::uint32_t code = 999;
    EXPECT_TRUE(Helper::WaitForProcess(info.processInformation, kEndWaitMs, code));
    return code;
}

TEST_F(LaunchIntegrationTest, AHiddenStartRunsAsTheSessionUserInTheProgramsFolder)
{
    expectReport("hidden");
    std::unique_ptr<Helper::ProcessInfo> info =
        Helper::LaunchProcessAsUser(judged(report_), R"(one "two words" "")", false);
    ASSERT_TRUE(info->started()) << info->lastError;
    // The wait also makes sure that the report is complete before it is read.
    EXPECT_EQ(0u, waitFor(*info));
    const std::optional<Report> report = readReport(reportPath("hidden"));
    ASSERT_TRUE(report);
    const Report& r = *report;
    EXPECT_EQ(std::to_string(user_.uid), r["uid"]);
    EXPECT_EQ(std::to_string(user_.uid), r["euid"]);
    EXPECT_EQ(std::to_string(user_.gid), r["gid"]);
    EXPECT_EQ(std::to_string(user_.gid), r["egid"]);
    // Compared as sets. Run as root, a start that kept our own groups would show extra ids here.
    EXPECT_EQ(groupsOf(user_), splitList(r["groups"])) << "the user's groups, none of ours";
    EXPECT_EQ(user_.home, r.environment.at("HOME"));
    EXPECT_EQ(user_.name, r.environment.at("USER"));
    EXPECT_EQ(0u, r.environment.count("ZELVO_TEMP"));
    EXPECT_EQ(programs_, r["cwd"]);
    // The quoted pair of words stays one argument and the empty quotes stay an empty one, so with
    // the program itself there are four.
    EXPECT_EQ((std::vector<std::string>{report_, "one", "two words", ""}), r.arguments());
    EXPECT_EQ("/dev/null", r["stdin"]);
    EXPECT_EQ("/dev/null", r["stdout"]);
    EXPECT_EQ("/dev/null", r["stderr"]);
    EXPECT_EQ("0,1,2", r["fds"]) << "no descriptor of ours reaches the user's program";
    EXPECT_EQ(std::to_string(::getpid()), r["ppid"]);
    // A process whose session id equals its pid leads a session of its own.
    EXPECT_EQ(r["pid"], r["sid"]) << "its own session, apart from ours";
}

// A game's parameters come quoted as one, as a shell's "open" gets them: the program's runtime
// splits them, and a value quoted inside them stays one argument.
TEST_F(LaunchIntegrationTest, AShownStartGoesThroughTheLauncherAndEndsWithTheProgramsCode)
{
    expectReport("shown", "exit:7");
    // The outer quotes make everything one parameter and the escaped ones survive inside it. It is
    // then split again into -login, demo, -password and Pw 47 11.
    std::unique_ptr<Helper::ProcessInfo> info =
        Helper::LaunchProcessAsUser(judged(report_), R"("-login demo -password \"Pw 47 11\"")", true);
    ASSERT_TRUE(info->started()) << info->lastError;
    EXPECT_EQ(Helper::ShowState::Normal, info->startupInfo.showWindow);
    EXPECT_EQ(7u, waitFor(*info)) << "waiting on the launcher waits on the program";
    const std::optional<Report> report = readReport(reportPath("shown"));
    ASSERT_TRUE(report);
    const Report& r = *report;
    // The process we hold is the launcher, and the program is its child. In the hidden start above
    // the parent is this test itself.
    EXPECT_EQ(std::to_string(info->processInformation.id()), r["ppid"]);
    EXPECT_EQ(launcher_, r["parentExe"]);
    EXPECT_EQ(std::to_string(user_.uid), r["uid"]);
    EXPECT_EQ(programs_, r["cwd"]);
    EXPECT_EQ((std::vector<std::string>{report_, "-login", "demo", "-password", "Pw 47 11"}), r.arguments());
}

TEST_F(LaunchIntegrationTest, TheUiProgramGetsItsMessageWhole)
{
    // Spaces, quotes, an escaped quote and a backslash before a closing quote: each would change
    // or split the message if quoting were undone once too often or too seldom.
    const std::string message =
        R"({"name": "browseDir", "data": {"path":"C:/Games","sessionId":3,"note":"a \"b\" c\\"}})";
    expectReport("ui");
    std::unique_ptr<Helper::ProcessInfo> info =
        Helper::LaunchProcessAsUser(judged(programs_ + "/zelvo-ui"), message, true);
    ASSERT_TRUE(info->started()) << info->lastError;
    EXPECT_EQ(0u, waitFor(*info));
    const std::optional<Report> report = readReport(reportPath("ui"));
    ASSERT_TRUE(report);
    EXPECT_EQ((std::vector<std::string>{programs_ + "/zelvo-ui", message}), report->arguments());
}

TEST_F(LaunchIntegrationTest, WaitingKillingAndReapingLeaveNoZombie)
{
    expectReport("running", "wait");
    std::unique_ptr<Helper::ProcessInfo> info = Helper::LaunchProcessAsUser(judged(report_), "", false);
    ASSERT_TRUE(info->started());
    // A failed ASSERT returns from the test at once, and the destructor then ends the child that
    // would otherwise keep waiting. It refers into info, so it is declared after it and destroyed
    // before it.
    struct KillOnFailure
    {
        platform::Process& process;
        ~KillOnFailure() { process.kill(SIGKILL); } // no effect once reaped
    } guard{info->processInformation};
    // The report proves that the program is up, so the waits below run against a living process.
    ASSERT_TRUE(awaitReport(reportPath("running")));
    // An arbitrary start value: waits that time out must leave it untouched, which is checked
    // after two of them.
    std::uint32_t code = 5;
    // A wait of 0 ms only asks whether the process has ended.
    EXPECT_FALSE(Helper::WaitForProcess(info->processInformation, 0, code));
    EXPECT_FALSE(Helper::WaitForProcess(info->processInformation, 100, code));
    EXPECT_EQ(5u, code);
    ASSERT_TRUE(info->processInformation.kill(SIGKILL));
    EXPECT_TRUE(Helper::WaitForProcess(info->processInformation, kEndWaitMs, code));
    // An end by signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(128u + SIGKILL, code);
    // The successful wait must also have reaped the child.
    EXPECT_EQ(0, zombieChildren());
}

// What happens to the record of a started process: it is waited for, or destroyed without a wait,
// which leaves the reaping to others.
enum class Ending
{
    Waited,
    Dropped
};

class StartsAndReapsTest : public LaunchIntegrationTest, public ::testing::WithParamInterface<Ending>
{};

// Hands the reaper a child that runs until it is killed: the reaper starts with the first record
// dropped while its child runs and keeps a descriptor of its own from then on. A child that ended
// before its record was dropped is reaped at once and starts no reaper.
void dropARunningChild()
{
    // 600 seconds is far beyond the 120 of the waits here, so the child cannot end by itself
    // before its record is dropped.
    std::unique_ptr<Helper::ProcessInfo> info = Helper::LaunchProcessAsUser(judged("/usr/bin/sleep"), "600", false);
    ASSERT_TRUE(info->started()) << info->lastError;
    // Copied now, because the record is gone when the signal is sent.
    const pid_t pid = info->processInformation.id();
    info.reset();
    // Not reaped before it ends, so the pid is still this child's.
    EXPECT_EQ(0, ::kill(pid, SIGKILL));
}

// Waits until every child is reaped and every pidfd closed: the reaper's work, however slow.
void awaitReaped()
{
    // Does not fail when time runs out; the caller's own checks then show what is left.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < deadline && (childProcesses() != 0 || openPidfds() != 0))
        std::this_thread::sleep_for(50ms);
}

std::string describe(const std::map<int, std::string>& descriptors)
{
    std::string text;
    for (const auto& [fd, target] : descriptors)
        text += " " + std::to_string(fd) + "->" + target;
    return text;
}

TEST_P(StartsAndReapsTest, AThousandStartsLeakNoDescriptorAndNoZombie)
{
    // A lambda, so that a failed ASSERT leaves only this one start. In the Dropped case info goes
    // out of scope without a wait.
    auto startOne = [this] {
        std::unique_ptr<Helper::ProcessInfo> info = Helper::LaunchProcessAsUser(judged("/usr/bin/true"), "", false);
        ASSERT_TRUE(info->started()) << info->lastError;
        if (GetParam() == Ending::Waited)
        {
            EXPECT_EQ(0u, waitFor(*info));
        }
    };
    startOne(); // what a first start loads once
    // Brings the reaper up before the baseline is taken, so the descriptor it keeps is not
    // mistaken for a leak.
    if (GetParam() == Ending::Dropped)
        dropARunningChild();
    awaitReaped();
    // Taken only after the first children are reaped, or their pidfds would count as open before
    // the test.
    const std::map<int, std::string> baseline = openDescriptors();
    for (int i = 0; i < 1000; ++i)
        startOne();
    awaitReaped();
    EXPECT_EQ(0, childProcesses()) << "every child reaped";
    const std::map<int, std::string> after = openDescriptors();
    std::map<int, std::string> added;
    // Reports a descriptor that is new or refers to something else than before. One that has been
    // closed since the baseline is no leak and is not looked for.
    for (const auto& [fd, target] : after)
    {
        const auto before = baseline.find(fd);
        if (before == baseline.end() || before->second != target)
            added.emplace(fd, target);
    }
    EXPECT_TRUE(added.empty()) << "left open:" << describe(added) << "; before:" << describe(baseline);
}

INSTANTIATE_TEST_SUITE_P(Endings, StartsAndReapsTest, ::testing::Values(Ending::Waited, Ending::Dropped),
                         [](const ::testing::TestParamInfo<Ending>& paramInfo) {
                             return paramInfo.param == Ending::Waited ? "Waited" : "Dropped";
                         });

// One run of the launcher: what it is told to start, how that program ends, the exit code expected
// of the launcher, and whether the program runs at all and so leaves a report.
struct LauncherCase
{
    const char* name;
    std::string target; // "{report}", "{ui}" or a path
    std::string arguments;
    std::string mode;
    int exitCode;
    bool started;
};

void PrintTo(const LauncherCase& c, std::ostream* os)
{
    *os << c.name;
}

class LauncherProgramTest : public LaunchIntegrationTest, public ::testing::WithParamInterface<LauncherCase>
{};

TEST_P(LauncherProgramTest, EndsWithTheProgramsCodeOrItsOwn)
{
    const LauncherCase& c = GetParam();
    // Builds the command line the launcher gets as a single argument: the quoted target, a space,
    // then the arguments. "{report}" with "a" gives the quoted path of launch-report followed by
    // a. The unclosed case omits the second quote, so the line cannot be split.
    std::string raw;
    if (c.target == "{report}")
        raw = "\"" + report_ + "\" ";
    else if (c.target == "{windows report}")
        raw = "\"" + platform::windowsPath(report_) + ".exe\" ";
    else if (c.target == "{unclosed ui}")
        raw = "\"" + programs_ + "/zelvo-ui";
    else
        raw = "\"" + c.target + "\" ";
    raw += c.arguments;
    expectReport("launcher", c.mode);

    platform::ProcessStartOptions options;
    options.program = launcher_;
    // The first entry is the program's own name by convention; the launcher's real input is the
    // second.
    options.arguments = {launcher_, raw};
    // Differs from the programs' folder on purpose: the report's cwd can match only if the
    // launcher changed to the folder of its target.
    options.workingFolder = "/";
    options.streams = platform::StandardStreams::Inherit;
    platform::ProcessStartResult started = platform::startProcess(options);
    ASSERT_EQ(0, started.error);
    std::uint32_t code = 999;
    ASSERT_TRUE(started.process.wait(kGenerous, code));
    EXPECT_EQ(static_cast<std::uint32_t>(c.exitCode), code);

    const std::optional<Report> report = readReport(reportPath("launcher"));
    // A report without a start, or a start without a report, fails here, before the optional is
    // used.
    ASSERT_EQ(c.started, report.has_value());
    if (report)
    {
        EXPECT_EQ(programs_, (*report)["cwd"]) << "the program's own folder";
        // The launcher stays the parent of the program, which is how it can end with that
        // program's code.
        EXPECT_EQ(std::to_string(started.process.id()), (*report)["ppid"]);
    }
}

// The launcher passes on an exit code, 3 for "exit:3", and turns a signal into 128 plus its
// number: 143 for 15 and 137 for 9. Its own results are 1 when nothing could be started and 0 for
// a line it cannot split.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LauncherProgramTest,
    ::testing::Values(LauncherCase{"exit code", "{report}", "a", "exit:3", 3, true},
                      LauncherCase{"Windows path with its suffix", "{windows report}", "", "", 0, true},
                      LauncherCase{"killed by a signal", "{report}", "", "signal:15", 128 + SIGTERM, true},
                      LauncherCase{"killed by SIGKILL", "{report}", "", "signal:9", 128 + SIGKILL, true},
                      LauncherCase{"nothing started", "/nonexistent-zelvo/program", "", "", 1, false},
                      LauncherCase{"command line cannot be split", "{unclosed ui}", "", "", 0, false}));

} // namespace
