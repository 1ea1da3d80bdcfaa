#include "platform/ProcessStart.h"
#include "platform/testing/Tracer.h"

#include "platform/Folders.h"
#include "platform/Paths.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kGenerous = 60s;

class TempFolder
{
public:
    TempFolder()
    {
        char pattern[] = "/tmp/zelvo-process-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() { Poco::File(path_).remove(true); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

platform::ProcessStartOptions command(std::vector<std::string> arguments)
{
    platform::ProcessStartOptions options;
    options.program = arguments.front();
    options.arguments = std::move(arguments);
    return options;
}

// Starts the command and waits for its exit code.
std::uint32_t run(const platform::ProcessStartOptions& options)
{
    platform::ProcessStartResult started = platform::startProcess(options);
    EXPECT_EQ(0, started.error) << options.program;
    EXPECT_TRUE(started.process.valid());
    std::uint32_t code = 999;
    EXPECT_TRUE(started.process.wait(kGenerous, code));
    return code;
}

struct ExitCase
{
    const char* name;
    std::vector<std::string> arguments;
    std::uint32_t code;
};

void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExitCodeTest : public ::testing::TestWithParam<ExitCase>
{};

TEST_P(ExitCodeTest, WaitGivesTheExitStatus)
{
    EXPECT_EQ(GetParam().code, run(command(GetParam().arguments)));
}

TEST(ProcessTest, AnExitCodeAbove128IsNoSignal)
{
    platform::ProcessStartResult started = platform::startProcess(command({"/bin/sh", "-c", "exit 137"}));
    ASSERT_TRUE(started.process.valid());
    std::uint32_t code = 0;
    ASSERT_TRUE(started.process.wait(kGenerous, code));
    EXPECT_EQ(137u, code);
    EXPECT_EQ(0, started.process.endSignal());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ExitCodeTest,
    ::testing::Values(ExitCase{"success", {"/bin/true"}, 0u}, ExitCase{"failure", {"/bin/false"}, 1u},
                      ExitCase{"arguments reach the program", {"/bin/ls", "/nonexistent-zelvo"}, 2u},
                      ExitCase{"an argument with blanks stays one", {"/usr/bin/test", "a b", "=", "a b"}, 0u}));

struct StartFailureCase
{
    const char* name;
    std::string program;
    std::string workingFolder;
    int error;
};

void PrintTo(const StartFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartFailureTest : public ::testing::TestWithParam<StartFailureCase>
{};

TEST_P(StartFailureTest, ReportsWhyAndLeavesNoProcess)
{
    TempFolder folder;
    const std::string plainFile = folder.path() + "/not-a-program";
    std::ofstream(plainFile) << "text";
    platform::ProcessStartOptions options;
    options.program = GetParam().program == "<plain file>" ? plainFile : GetParam().program;
    options.workingFolder = GetParam().workingFolder;
    platform::ProcessStartResult started = platform::startProcess(options);
    EXPECT_EQ(GetParam().error, started.error);
    EXPECT_FALSE(started.process.valid());
}

INSTANTIATE_TEST_SUITE_P(Failures, StartFailureTest,
                         ::testing::Values(StartFailureCase{"missing program", "/nonexistent-zelvo/prog", "", ENOENT},
                                           StartFailureCase{"not executable", "<plain file>", "", EACCES},
                                           StartFailureCase{"relative program", "bin/true", "", EINVAL},
                                           StartFailureCase{"empty program", "", "", EINVAL},
                                           StartFailureCase{"missing working folder", "/bin/true", "/nonexistent-zelvo",
                                                            ENOENT}));

TEST(ProcessStartTest, RunsInTheWorkingFolderWithTheGivenEnvironment)
{
    TempFolder folder;
    platform::ProcessStartOptions touch = command({"/usr/bin/touch", "made here"});
    touch.workingFolder = folder.path();
    EXPECT_EQ(0u, run(touch));
    EXPECT_TRUE(Poco::File(folder.path() + "/made here").exists());

    platform::ProcessStartOptions given = command({"/usr/bin/printenv", "ZELVO_PROBE"});
    given.environment = std::vector<std::string>{"ZELVO_PROBE=1"};
    EXPECT_EQ(0u, run(given));
    given.environment = std::vector<std::string>{};
    EXPECT_EQ(1u, run(given)) << "an empty environment holds nothing";

    ::setenv("ZELVO_PROBE", "inherited", 1);
    EXPECT_EQ(0u, run(command({"/usr/bin/printenv", "ZELVO_PROBE"})));
    ::unsetenv("ZELVO_PROBE");
}

TEST(ProcessStartTest, TheChildGetsNoDescriptorOfOurs)
{
    // Deliberately without O_CLOEXEC: the lowest free number and one far above the others.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    const int high = ::dup2(inheritable, 900);
    ASSERT_EQ(900, high);
    for (const int fd : {inheritable, high})
    {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        EXPECT_EQ(2u, run(command({"/bin/ls", path}))) << "ls finds no descriptor " << fd;
    }
    // ls lists its own descriptors: the standard streams and the listing's own, 3.
    TempFolder folder;
    const platform::Descriptor output(
        ::open((folder.path() + "/listed").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(output.get(), 0);
    platform::ProcessStartOptions list = command({"/bin/ls", "/proc/self/fd"});
    list.streams = platform::StandardStreams::Descriptor;
    list.output = output.get();
    EXPECT_EQ(0u, run(list));
    std::ifstream listed(folder.path() + "/listed");
    EXPECT_EQ("0\n1\n2\n3\n", std::string(std::istreambuf_iterator<char>(listed), {}));
    ::close(high);
    ::close(inheritable);
}

TEST(ProcessStartTest, StandardStreamsAreOnDevNull)
{
    for (const char* stream : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"})
        EXPECT_EQ(0u, run(command({"/usr/bin/test", stream, "-ef", "/dev/null"}))) << stream;
}

TEST(ProcessStartTest, OutputAndErrorGoToTheGivenDescriptorAndInputToDevNull)
{
    TempFolder folder;
    const std::string path = folder.path() + "/output";
    // Descriptor 1 or 2 of ours must reach the child as its output, not be covered by /dev/null.
    for (const int given : {-1, 1, 2})
    {
        SCOPED_TRACE(given);
        const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 3);
        const int saved = given < 0 ? -1 : ::dup(given);
        const bool placed = given < 0 || ::dup2(file, given) == given;
        platform::ProcessStartOptions options =
            command({"/bin/sh", "-c", "echo out; echo err >&2; test /proc/self/fd/0 -ef /dev/null"});
        options.streams = platform::StandardStreams::Descriptor;
        options.output = given < 0 ? file : given;
        platform::ProcessStartResult started = platform::startProcess(options);
        std::uint32_t code = 999;
        const bool ended = started.process.wait(kGenerous, code);
        if (given >= 0)
        {
            ::dup2(saved, given);
            ::close(saved);
        }
        ::close(file);
        ASSERT_TRUE(placed);
        EXPECT_EQ(0, started.error);
        EXPECT_TRUE(ended);
        EXPECT_EQ(0u, code);
        std::ifstream written(path);
        EXPECT_EQ("out\nerr\n", std::string(std::istreambuf_iterator<char>(written), {}));
    }

    platform::ProcessStartOptions closed = command({"/bin/true"});
    closed.streams = platform::StandardStreams::Descriptor;
    EXPECT_EQ(EBADF, platform::startProcess(closed).error) << "no descriptor given";
}

TEST(ProcessStartTest, EachStreamGoesToItsOwnDescriptor)
{
    int input[2], output[2], errors[2];
    ASSERT_EQ(0, ::pipe2(input, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(output, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(errors, O_CLOEXEC));
    platform::Descriptor ours[] = {platform::Descriptor(input[1]), platform::Descriptor(output[0]),
                                   platform::Descriptor(errors[0])};
    platform::Descriptor childs[] = {platform::Descriptor(input[0]), platform::Descriptor(output[1]),
                                     platform::Descriptor(errors[1])};
    // The listing shows that the child holds its three streams and nothing else of ours.
    platform::ProcessStartOptions options =
        command({"/bin/sh", "-c", "read line; echo \"out $line\"; echo \"err $line\" >&2; exec ls /proc/self/fd"});
    options.streams = platform::StandardStreams::Separate;
    options.input = childs[0].get();
    options.output = childs[1].get();
    options.errors = childs[2].get();
    platform::ProcessStartResult started = platform::startProcess(options);
    ASSERT_EQ(0, started.error);
    for (platform::Descriptor& end : childs)
        end.reset();
    ASSERT_EQ(5, ::write(ours[0].get(), "line\n", 5));
    ours[0].reset();
    std::uint32_t code = 999;
    ASSERT_TRUE(started.process.wait(kGenerous, code));
    EXPECT_EQ(0u, code);
    const auto readAll = [](int from) {
        std::string text;
        char chunk[256];
        for (ssize_t got; (got = ::read(from, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<std::size_t>(got));
        return text;
    };
    EXPECT_EQ("out line\n0\n1\n2\n3\n", readAll(ours[1].get()));
    EXPECT_EQ("err line\n", readAll(ours[2].get()));

    options.errors = -1;
    EXPECT_EQ(EBADF, platform::startProcess(options).error) << "no descriptor given";
}

// Collects every child of the process as it ends, the way a browser that hosts us may.
class CollectorOfEveryChild
{
public:
    CollectorOfEveryChild()
        : thread_([this] {
            while (!stop_)
            {
                siginfo_t info{};
                if (::waitid(P_ALL, 0, &info, WEXITED) < 0)
                    std::this_thread::sleep_for(1ms);
            }
        })
    {
    }
    ~CollectorOfEveryChild()
    {
        stop_ = true;
        // A child of its own that ends wakes the wait.
        const pid_t wakeUp = ::fork();
        if (wakeUp == 0)
            ::_exit(0);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whatever else collects our children, a record holds its child by a pidfd from before the
// child could end: the child collected elsewhere counts as ended and no signal of the record
// can reach a pid given again.
TEST(ProcessTest, AChildCollectedByOtherCodeCountsAsEndedAndIsNeverSignalled)
{
    CollectorOfEveryChild collector;
    for (int round = 0; round < 300; ++round)
    {
        platform::ForkedChild forked = platform::forkWithSignalsBlocked(::geteuid());
        if (forked.inChild)
            ::_exit(3);
        ASSERT_EQ(0, forked.error);
        ASSERT_TRUE(forked.process.heldByDescriptor()) << "round " << round;
        std::uint32_t code = 0;
        ASSERT_TRUE(forked.process.wait(kGenerous, code)) << "round " << round;
        EXPECT_FALSE(forked.process.kill(SIGTERM)) << "round " << round;
    }
    platform::ProcessStartResult started = platform::startProcess(command({"/bin/true"}));
    ASSERT_EQ(0, started.error);
    EXPECT_TRUE(started.process.heldByDescriptor());
    std::uint32_t code = 0;
    EXPECT_TRUE(started.process.wait(kGenerous, code));
    EXPECT_FALSE(started.process.kill(SIGTERM));
}

TEST(ProcessStartTest, BlockedSignalsOfTheCallerDoNotReachTheChild)
{
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &term, &previous));
    platform::ProcessStartResult started = platform::startProcess(command({"/bin/sleep", "600"}));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(started.process.valid());

    ASSERT_TRUE(started.process.kill(SIGTERM));
    std::uint32_t code = 0;
    const bool ended = started.process.wait(kGenerous, code);
    if (!ended)
    {
        started.process.kill(SIGKILL);
        started.process.wait(kGenerous, code);
    }
    ASSERT_TRUE(ended) << "SIGTERM was left blocked in the child";
    EXPECT_EQ(128u + SIGTERM, code);
}

// grep reads its own status, so what it reports is the mask and the ignored signals it was
// started with: the program changes neither before that.
const char* const kOwnSignals[] = {"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status", nullptr};

std::string readBackAll(int fd)
{
    std::string text;
    char chunk[256];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

// The exit code of the child, whose output went to the anonymous file output.
using SignalReportStart = std::uint32_t (*)(int output);

std::uint32_t reportByStartProcess(int output)
{
    platform::ProcessStartOptions options = command(std::vector<std::string>(kOwnSignals, kOwnSignals + 4));
    options.streams = platform::StandardStreams::Descriptor;
    options.output = output;
    return run(options);
}

std::uint32_t reportByOwnFork(int output)
{
    platform::ForkedChild forked = platform::forkWithSignalsBlocked(::geteuid());
    if (forked.inChild)
    {
        const int kept[] = {output, output, output}; // grep reads no input
        if (!platform::keepOnlyDescriptorsInChild(kept, 3))
            ::_exit(126);
        platform::defaultSignalsInChild();
        ::execv(kOwnSignals[0], const_cast<char* const*>(kOwnSignals));
        ::_exit(127);
    }
    EXPECT_EQ(0, forked.error);
    std::uint32_t code = 999;
    EXPECT_TRUE(forked.process.wait(kGenerous, code));
    return code;
}

class ChildSignalsTest : public ::testing::TestWithParam<std::pair<const char*, SignalReportStart>>
{};

// Started from several threads at once, each with a signal blocked, while SIGPIPE is ignored:
// every child runs with no signal blocked or ignored, however the starts interleave.
TEST_P(ChildSignalsTest, EveryChildStartsWithNoSignalBlockedOrIgnored)
{
    struct sigaction ignore
    {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction savedPipe
    {};
    ASSERT_EQ(0, ::sigaction(SIGPIPE, &ignore, &savedPipe));
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<std::string> failures[kThreads];
    const SignalReportStart start = GetParam().second;
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t)
        starters.emplace_back([t, start, &failures] {
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
            for (int round = 0; round < kRounds; ++round)
            {
                const platform::Descriptor output(::memfd_create("signals", MFD_CLOEXEC));
                const std::uint32_t code = start(output.get());
                const std::string report = readBackAll(output.get());
                if (code != 0 || report != "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n")
                    failures[t].push_back("code " + std::to_string(code) + ":\n" + report);
            }
        });
    for (std::thread& starter : starters)
        starter.join();
    ::sigaction(SIGPIPE, &savedPipe, nullptr);
    for (const std::vector<std::string>& failed : failures)
        EXPECT_TRUE(failed.empty()) << failed.size() << " children, the first: " << failed.front();
}

INSTANTIATE_TEST_SUITE_P(Starts, ChildSignalsTest,
                         ::testing::Values(std::make_pair("startProcess", &reportByStartProcess),
                                           std::make_pair("forkWithSignalsBlocked", &reportByOwnFork)),
                         [](const auto& named) { return std::string(named.param.first); });

TEST(ProcessTest, WaitTimesOutKillEndsAndTheCodeStays)
{
    platform::ProcessStartResult started = platform::startProcess(command({"/bin/sleep", "600"}));
    platform::Process& process = started.process;
    ASSERT_TRUE(process.valid());
    std::uint32_t code = 77;
    EXPECT_FALSE(process.wait(0ms, code));
    EXPECT_FALSE(process.wait(20ms, code));
    EXPECT_EQ(77u, code) << "a time-out leaves the code alone";

    EXPECT_EQ(0, process.endSignal());
    ASSERT_TRUE(process.kill(SIGKILL));
    ASSERT_TRUE(process.wait(kGenerous, code));
    EXPECT_EQ(128u + SIGKILL, code);
    EXPECT_EQ(SIGKILL, process.endSignal());
    code = 0;
    EXPECT_TRUE(process.wait(0ms, code));
    EXPECT_EQ(128u + SIGKILL, code);
    EXPECT_FALSE(process.kill(SIGKILL)) << "a reaped process is never signalled";
    EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(process.id()) + "/stat").good());

    platform::Process empty;
    EXPECT_FALSE(empty.wait(0ms, code));
    EXPECT_FALSE(empty.kill(SIGKILL));
}

// A child let run on is collected by the keeper once it ends, nobody's zombie meanwhile; until
// then its whole group can be ended, and never after.
TEST(ProcessTest, AGroupKillEndsTheLeaderLetRunOnAndWhatItStartedUntilTheKeeperCollectsIt)
{
    platform::ProcessStartOptions options = command({"/bin/sh", "-c", "/bin/sleep 600 & echo $! > \"$0\"; wait", ""});
    TempFolder folder;
    const std::string noted = folder.path() + "/child";
    options.arguments.back() = noted;
    options.newSession = true;
    platform::ProcessStartResult started = platform::startProcess(options);
    ASSERT_TRUE(started.process.valid());
    pid_t child = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + kGenerous;
         child == 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
        std::ifstream(noted) >> child;
    ASSERT_GT(child, 0);
    const pid_t leader = started.process.id();

    const platform::KeptChild kept = started.process.letRunOn();
    ASSERT_EQ(leader, kept.pid);
    ASSERT_NE(0u, kept.serial);
    ASSERT_TRUE(platform::killKeptGroup(kept, SIGKILL));
    const auto goneWithin = [](pid_t pid) {
        bool gone = false;
        for (const auto deadline = std::chrono::steady_clock::now() + kGenerous;
             !gone && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
        {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
        }
        return gone;
    };
    EXPECT_TRUE(goneWithin(child)) << "what the leader started runs on";
    bool collected = false;
    for (const auto deadline = std::chrono::steady_clock::now() + kGenerous;
         !collected && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
        collected = !std::ifstream("/proc/" + std::to_string(leader) + "/stat").good();
    EXPECT_TRUE(collected) << "the keeper left the leader a zombie";
    EXPECT_FALSE(platform::killKeptGroup(kept, 0)) << "a collected leader's group is signalled";

    // A record whose child it collected itself names no child to signal.
    platform::ProcessStartResult ended = platform::startProcess(command({"/bin/true"}));
    ASSERT_TRUE(ended.process.valid());
    std::uint32_t code = 0;
    ASSERT_TRUE(ended.process.wait(kGenerous, code));
    const platform::KeptChild none = ended.process.letRunOn();
    EXPECT_EQ(0u, none.serial);
    EXPECT_FALSE(platform::killKeptGroup(none, 0));

    // A name kept from a child collected since reaches no later child, whatever its pid.
    platform::ProcessStartOptions sleeping = command({"/bin/sleep", "600"});
    sleeping.newSession = true;
    platform::ProcessStartResult later = platform::startProcess(sleeping);
    ASSERT_TRUE(later.process.valid());
    const platform::KeptChild running = later.process.letRunOn();
    EXPECT_FALSE(platform::killKeptGroup(platform::KeptChild{running.pid, running.identity, kept.serial}, 0));
    EXPECT_TRUE(platform::killKeptGroup(running, SIGKILL));
}

// True while pid is a zombie child of ours.
bool isOurZombie(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size())
        return false;
    char state = 0;
    int parent = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &parent);
    return state == 'Z' && parent == ::getpid();
}

TEST(ProcessTest, AWaitOnAnEndATracerHoldsKeepsItsBound)
{
    platform::ProcessStartResult started = platform::startProcess(command({"/bin/sleep", "0.3"}));
    ASSERT_TRUE(started.process.valid());
    platform::testing::Tracer tracer(started.process.id());
    ASSERT_TRUE(tracer.seized());
    std::uint32_t code = 99;
    // Past its end, which the tracer holds: the wait answers at its bound.
    std::this_thread::sleep_for(600ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(started.process.wait(500ms, code));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    tracer.letGo();
    ASSERT_TRUE(started.process.wait(kGenerous, code));
    EXPECT_EQ(0u, code);
}

TEST(ProcessTest, ADroppedRecordLeavesNoZombie)
{
    pid_t pid = 0;
    {
        platform::ProcessStartResult started = platform::startProcess(command({"/bin/sleep", "0.2"}));
        ASSERT_TRUE(started.process.valid());
        pid = started.process.id();
    }
    // The reaper runs on its own thread: give it ample time, stop as soon as it is done.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(300ms);
        if (!isOurZombie(pid) && !std::ifstream("/proc/" + std::to_string(pid) + "/stat").good())
        {
            reaped = true;
            break;
        }
    }
    EXPECT_TRUE(reaped);
}

// The descriptors this process holds now (the listing's own counted alike each time).
std::size_t openDescriptors()
{
    std::size_t count = 0;
    if (DIR* listing = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(listing))
            count += entry->d_name[0] != '.';
        ::closedir(listing);
    }
    return count;
}

// Waits (within kGenerous) until the keeper remembers no more than count children of identity.
bool keeperDownTo(uid_t identity, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (platform::keptChildren(identity) > count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return platform::keptChildren(identity) <= count;
}

// A killed child whose end its tracer holds costs its caller about a second and nothing more:
// ended for every purpose, no descriptor of it left, remembered by the keeper until the tracer
// goes and then collected.
TEST(ProcessTest, AnEndATracerHoldsIsGivenUpAndCollectedOnceTheTracerGoes)
{
    const uid_t identity = ::geteuid();
    const std::size_t keptBefore = platform::keptChildren(identity);
    const std::size_t descriptorsBefore = openDescriptors();
    platform::ProcessStartResult started = platform::startProcess(command({"/bin/sleep", "600"}));
    platform::Process& process = started.process;
    ASSERT_TRUE(process.valid());
    const pid_t pid = process.id();
    platform::testing::Tracer tracer(pid);
    ASSERT_TRUE(tracer.seized());

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(128u + SIGKILL, process.end());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "end waits about a second at most";
    EXPECT_TRUE(process.givenUp());
    std::uint32_t code = 0;
    EXPECT_TRUE(process.wait(0ms, code));
    EXPECT_EQ(128u + SIGKILL, code);
    EXPECT_EQ(SIGKILL, process.endSignal());
    EXPECT_FALSE(process.kill(SIGKILL)) << "a given-up child is never signalled";
    EXPECT_EQ(descriptorsBefore, openDescriptors()) << "the record keeps no descriptor of it";
    EXPECT_EQ(keptBefore + 1, platform::keptChildren(identity));
    EXPECT_TRUE(isOurZombie(pid)) << "its tracer holds its end";

    tracer.letGo();
    EXPECT_TRUE(keeperDownTo(identity, keptBefore));
    EXPECT_FALSE(isOurZombie(pid));
    process = platform::Process();
    EXPECT_EQ(keptBefore, platform::keptChildren(identity)) << "the dropped record hands nothing on again";
}

// A child of the identity, seized by the tracer, killed and its record dropped: the keeper
// remembers it.
void holdOne(uid_t identity, platform::testing::Tracer& tracer)
{
    platform::ForkedChild forked = platform::forkWithSignalsBlocked(identity);
    ASSERT_EQ(0, forked.error);
    if (forked.inChild)
    {
        ::sleep(60);
        ::_exit(0);
    }
    ASSERT_TRUE(tracer.seize(forked.process.id()));
    ASSERT_TRUE(forked.process.kill(SIGKILL));
}

// What a fork as the identity answers; a child forked ends at once and is collected.
int forkAs(uid_t identity)
{
    platform::ForkedChild forked = platform::forkWithSignalsBlocked(identity);
    if (forked.inChild)
        ::_exit(0);
    std::uint32_t code = 99;
    if (forked.error == 0 && (!forked.process.wait(kGenerous, code) || code != 0))
        return -1;
    return forked.error;
}

TEST(ProcessTest, PastTheBoundOfKeptChildrenNothingStartsAsThatIdentityWhileOthersDo)
{
    const uid_t held = ::geteuid();
    const uid_t other = held + 1;
    ASSERT_EQ(0u, platform::keptChildren(held));
    platform::testing::Tracer tracer;
    for (std::size_t i = 0; i + 1 < platform::kKeptChildrenPerIdentity; ++i)
        ASSERT_NO_FATAL_FAILURE(holdOne(held, tracer));
    EXPECT_EQ(0u, run(command({"/bin/true"}))) << "one below the bound";
    ASSERT_NO_FATAL_FAILURE(holdOne(held, tracer));
    EXPECT_EQ(platform::kKeptChildrenPerIdentity, platform::keptChildren(held));

    EXPECT_EQ(EAGAIN, platform::mayStartAs(held));
    EXPECT_EQ(EAGAIN, forkAs(held));
    platform::ProcessStartResult refused = platform::startProcess(command({"/bin/true"}));
    EXPECT_EQ(EAGAIN, refused.error);
    EXPECT_FALSE(refused.process.valid());
    EXPECT_EQ(0, forkAs(other)) << "another identity";
    if (::geteuid() == 0)
    {
        platform::ProcessStartOptions asNobody = command({"/bin/true"});
        asNobody.user = platform::lookupUser("nobody");
        ASSERT_TRUE(asNobody.user);
        EXPECT_EQ(0u, run(asNobody)) << "another user";
    }

    tracer.letGo();
    EXPECT_TRUE(keeperDownTo(held, 0));
    EXPECT_EQ(0, forkAs(held));
    EXPECT_EQ(0u, run(command({"/bin/true"})));
}

// A child of the identity whose record is dropped at once while it runs on, as a game's is: its
// pid (0 when none was forked).
pid_t dropOneRunning(uid_t identity)
{
    platform::ForkedChild forked = platform::forkWithSignalsBlocked(identity);
    if (forked.inChild)
    {
        ::sleep(60);
        ::_exit(0);
    }
    EXPECT_EQ(0, forked.error);
    return forked.process.id();
}

// True once the child a pidfd refers to is collected: a signal reaches it while it runs and while
// it is a zombie, never after.
bool collectedChild(const platform::Descriptor& end)
{
    return ::syscall(SYS_pidfd_send_signal, end.get(), 0, nullptr, 0) != 0 && errno == ESRCH;
}

// Children that run on after their records were dropped never count against the bound, however
// many; one whose end its tracer holds counts from then on, as the given-up ones do; every
// dropped child is collected once it ends.
TEST(ProcessTest, OnlyGivenUpChildrenCountAgainstTheBoundNeverOnesThatRunOn)
{
    const uid_t identity = ::geteuid();
    std::vector<pid_t> running;
    for (std::size_t i = 0; i < platform::kKeptChildrenPerIdentity + 6; ++i)
        running.push_back(dropOneRunning(identity));
    ASSERT_EQ(running.end(), std::find(running.begin(), running.end(), 0));
    EXPECT_EQ(0u, platform::keptChildren(identity));
    EXPECT_EQ(0, platform::mayStartAs(identity));
    EXPECT_EQ(0u, run(command({"/bin/true"}))) << "more children run than the bound";

    platform::testing::Tracer tracer;
    ASSERT_TRUE(tracer.seize(running.front()));
    ASSERT_EQ(0, ::kill(running.front(), SIGKILL)) << "its user ends it; the tracer holds its end";
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (platform::keptChildren(identity) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(1u, platform::keptChildren(identity)) << "a dropped child whose end is held counts";
    for (std::size_t i = 1; i < platform::kKeptChildrenPerIdentity; ++i)
        ASSERT_NO_FATAL_FAILURE(holdOne(identity, tracer));
    EXPECT_EQ(platform::kKeptChildrenPerIdentity, platform::keptChildren(identity));
    EXPECT_EQ(EAGAIN, platform::mayStartAs(identity));

    // Held by pidfds of the test's own: "not a zombie" holds before a child dies as well, while
    // "gone" holds only once it has died and been collected.
    std::vector<platform::Descriptor> ends;
    for (const pid_t pid : running)
        ends.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(std::all_of(ends.begin(), ends.end(), [](const platform::Descriptor& end) { return end.get() >= 0; }));
    for (const pid_t pid : running)
        ::kill(pid, SIGKILL);
    tracer.letGo();
    EXPECT_TRUE(keeperDownTo(identity, 0));
    const auto collected = [&ends] { return std::all_of(ends.begin(), ends.end(), collectedChild); };
    const auto collectedBy = std::chrono::steady_clock::now() + kGenerous;
    while (!collected() && std::chrono::steady_clock::now() < collectedBy)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(collected()) << "every dropped child is collected once it ends";
    EXPECT_EQ(0u, run(command({"/bin/true"})));
}

// A child that forked off with the write end of a close-on-exec report pipe, as startProcess
// makes one, and then takes one of these steps.
enum class ChildStep
{
    Exec,         // reaches exec: the pipe closes unwritten
    Fail,         // reports an errno and exits
    FailThenStop, // reports an errno and is stopped before it exits
    Stop,         // is stopped before exec, as its user may do
};

struct ReportCase
{
    const char* name;
    ChildStep step;
    int answer;
    int endSignal;
};

void PrintTo(const ReportCase& c, std::ostream* os)
{
    *os << c.name;
}

class AwaitExecReportTest : public ::testing::TestWithParam<ReportCase>
{};

// The start's wait ends within its bound whatever the child does, and leaves no child running.
TEST_P(AwaitExecReportTest, AnswersWithinTheBoundAndLeavesNoChildRunning)
{
    int report[2];
    ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
    const platform::Descriptor reading(report[0]);
    platform::ForkedChild forked = platform::forkWithSignalsBlocked(::geteuid());
    ASSERT_EQ(0, forked.error);
    if (forked.inChild)
    {
        const int error = ENOENT;
        switch (GetParam().step)
        {
        case ChildStep::Exec:
            ::execl("/bin/true", "true", nullptr);
            break;
        case ChildStep::Fail:
        case ChildStep::FailThenStop:
            if (::write(report[1], &error, sizeof error) != sizeof error)
                _exit(2);
            if (GetParam().step == ChildStep::Fail)
                _exit(127);
            break;
        case ChildStep::Stop:
            break;
        }
        ::raise(SIGSTOP);
        _exit(3);
    }
    ::close(report[1]);
    platform::Process child = std::move(forked.process);

    EXPECT_EQ(GetParam().answer, platform::awaitExecReport(reading.get(), child, 300ms));
    if (GetParam().answer == 0)
        child.kill(SIGKILL); // the caller's now; ends it if the stop came first
    std::uint32_t code = 0;
    EXPECT_TRUE(child.wait(kGenerous, code));
    if (GetParam().answer != 0)
    {
        EXPECT_EQ(GetParam().endSignal, child.endSignal());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Children, AwaitExecReportTest,
    ::testing::Values(ReportCase{"exec", ChildStep::Exec, 0, 0}, ReportCase{"failure", ChildStep::Fail, ENOENT, 0},
                      ReportCase{"failure, then stopped", ChildStep::FailThenStop, ENOENT, SIGKILL},
                      ReportCase{"stopped before exec", ChildStep::Stop, ETIMEDOUT, SIGKILL}));

TEST(ProcessStartTest, RootDropsToTheUserAndItsGroups)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::optional<platform::SessionUser> nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const std::string owned = folder.path() + "/owned";
    const std::string rootOnly = folder.path() + "/root-only";
    std::ofstream(owned) << "x";
    std::ofstream(rootOnly) << "x";
    ASSERT_EQ(0, ::chown(owned.c_str(), nobody->uid, nobody->gid));
    ::chmod(rootOnly.c_str(), 0660);

    struct Check
    {
        std::vector<std::string> arguments;
        std::uint32_t asUser;
    };
    for (const Check& check : {Check{{"/usr/bin/test", "-O", owned}, 0u}, // owned by the euid
                               Check{{"/usr/bin/test", "-G", owned}, 0u}, // owned by the egid
                               Check{{"/usr/bin/test", "-r", rootOnly}, 1u}})
    {
        platform::ProcessStartOptions options = command(check.arguments);
        options.user = nobody;
        options.workingFolder = folder.path();
        EXPECT_EQ(check.asUser, run(options)) << check.arguments[1];
    }
}

TEST(ProcessStartTest, WithoutRootAnotherUserIsRefused)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may switch";
    platform::ProcessStartOptions options = command({"/bin/true"});
    options.user = platform::lookupUser(::getuid() == 0 ? "nobody" : "root");
    ASSERT_TRUE(options.user);
    platform::ProcessStartResult started = platform::startProcess(options);
    EXPECT_EQ(EPERM, started.error);
    EXPECT_FALSE(started.process.valid());

    options.user = platform::lookupUser(::getuid());
    EXPECT_EQ(0u, run(options)) << "the caller itself needs no switch";
}

// Folders below a 0755 temporary folder, each with its owner (the root or the user in
// question) and mode; the answers of accessAsUser for writing in them.
struct AccessCase
{
    const char* folder;
    bool ownedByUser;
    unsigned mode;
    int answer;
};

const AccessCase kAccessCases[] = {
    {"own", true, 0755, 0},          {"own-read-only", true, 0555, EACCES},
    {"others", false, 0755, EACCES}, {"shared", false, 0777, 0},
    {"closed", false, 0700, EACCES}, {"closed/shared", false, 0777, EACCES}, // the way there counts
    {"missing", false, 0, ENOENT},
};

void makeAccessFolders(const std::string& base, unsigned uid, unsigned gid)
{
    ::chmod(base.c_str(), 0755);
    for (const AccessCase& c : kAccessCases)
    {
        if (c.mode == 0)
            continue;
        const std::string path = base + "/" + c.folder;
        ASSERT_EQ(0, ::mkdir(path.c_str(), c.mode)) << path;
        ASSERT_EQ(0, ::chmod(path.c_str(), c.mode)) << path;
        if (c.ownedByUser)
        {
            ASSERT_EQ(0, ::chown(path.c_str(), uid, gid)) << path;
        }
    }
    // "closed/shared" was made while its parent was still open.
    ::chmod((base + "/closed").c_str(), 0700);
}

// The calling thread's fsuid, as the kernel shows it.
unsigned threadFsUid()
{
    std::ifstream status("/proc/thread-self/status");
    std::string key;
    unsigned real = 0, effective = 0, saved = 0, fs = 999;
    while (status >> key)
    {
        if (key == "Uid:")
        {
            status >> real >> effective >> saved >> fs;
            break;
        }
    }
    return fs;
}

TEST(AccessAsUserTest, RootAsksAsTheUserWithEveryFolderOnTheWay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::optional<platform::SessionUser> nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    TempFolder folder;
    makeAccessFolders(folder.path(), nobody->uid, nobody->gid);
    for (const AccessCase& c : kAccessCases)
    {
        const std::string path = folder.path() + "/" + c.folder;
        EXPECT_EQ(c.answer, platform::accessAsUser(path, W_OK | X_OK, nobody)) << c.folder;
        EXPECT_EQ(c.mode == 0 ? ENOENT : 0, platform::accessAsUser(path, W_OK | X_OK, std::nullopt))
            << c.folder << ": root itself";
    }
    EXPECT_EQ(0u, threadFsUid()) << "the thread is root again";
}

// An access control list that names the user opens root's closed folder to the user alone.
TEST(AccessAsUserTest, AnAclNamingTheUserCounts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::optional<platform::SessionUser> nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const std::string listed = folder.path() + "/listed";
    ASSERT_EQ(0, ::mkdir(listed.c_str(), 0700));
    ASSERT_EQ(0u, run(command({"/usr/bin/setfacl", "-m", "u:" + std::to_string(nobody->uid) + ":rwx", listed})))
        << "setfacl (Debian package acl) is needed";
    EXPECT_EQ(0, platform::accessAsUser(listed, W_OK | X_OK, nobody));
    ASSERT_EQ(0u, run(command({"/usr/bin/setfacl", "-b", listed})));
    EXPECT_EQ(EACCES, platform::accessAsUser(listed, W_OK | X_OK, nobody)) << "the list removed";
}

// A caller that is not root (here a child that dropped to nobody when the test runs as root).
TEST(AccessAsUserTest, ACallerThatIsNotRootAsksForItself)
{
    TempFolder folder;
    const bool asRoot = ::geteuid() == 0;
    const std::optional<platform::SessionUser> self =
        asRoot ? platform::lookupUser("nobody") : platform::lookupUser(::getuid());
    ASSERT_TRUE(self);
    std::optional<platform::SessionUser> other = platform::lookupUser(asRoot || ::getuid() != 0 ? "root" : "nobody");
    ASSERT_TRUE(other);
    makeAccessFolders(folder.path(), self->uid, self->gid);

    // The cases whose answer is the same whoever owns the others' folders.
    auto failures = [&]() {
        int count = 0;
        for (const AccessCase& c : kAccessCases)
        {
            if (!c.ownedByUser && c.mode != 0 && std::string(c.folder) != "shared")
                continue;
            const std::string path = folder.path() + "/" + c.folder;
            count += platform::accessAsUser(path, W_OK | X_OK, std::nullopt) != c.answer;
            count += platform::accessAsUser(path, W_OK | X_OK, self) != c.answer;
        }
        return count + (platform::accessAsUser(folder.path() + "/shared", W_OK, other) != EPERM);
    };
    if (!asRoot)
    {
        EXPECT_EQ(0, failures());
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::setgid(self->gid) != 0 || ::setuid(self->uid) != 0)
            _exit(255);
        _exit(failures() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// Root makes a folder and a file in each of the access cases' folders as nobody, through the
// folder's descriptor: only where nobody may write, the made ones nobody's from their making
// with their modes exactly, whatever the umask. The way to the folder does not count (the
// descriptor was opened by root): "closed/shared" takes them.
TEST(MakeAsUserTest, RootMakesAsTheUserWhereTheUserMayWrite)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::optional<platform::SessionUser> nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    TempFolder folder;
    makeAccessFolders(folder.path(), nobody->uid, nobody->gid);
    const mode_t saved = ::umask(0077);
    for (const AccessCase& c : kAccessCases)
    {
        if (c.mode == 0)
            continue;
        const std::string path = folder.path() + "/" + c.folder;
        const int expected = std::string(c.folder) == "closed/shared" ? 0 : c.answer;
        const platform::Descriptor held(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(expected, platform::makeFolderAsUser(held.get(), "made", 0755, nobody)) << c.folder;
        const platform::Descriptor file(platform::createFileAsUser(held.get(), "file", 0640, nobody));
        EXPECT_EQ(expected, file.get() < 0 ? errno : 0) << c.folder;
        struct stat info
        {};
        if (expected != 0)
        {
            EXPECT_NE(0, ::lstat((path + "/made").c_str(), &info)) << c.folder;
            EXPECT_NE(0, ::lstat((path + "/file").c_str(), &info)) << c.folder;
            continue;
        }
        ASSERT_EQ(0, ::lstat((path + "/made").c_str(), &info)) << c.folder;
        EXPECT_EQ(std::make_tuple(nobody->uid, nobody->gid, 040755u),
                  std::make_tuple(info.st_uid, info.st_gid, static_cast<unsigned>(info.st_mode)))
            << c.folder;
        ASSERT_EQ(0, ::fstat(file.get(), &info)) << c.folder;
        EXPECT_EQ(std::make_tuple(nobody->uid, 0100640u),
                  std::make_tuple(info.st_uid, static_cast<unsigned>(info.st_mode)))
            << c.folder;
        EXPECT_EQ(1, ::write(file.get(), "x", 1)) << c.folder;
        // Whatever is at the name stays: a folder, a file, a link (never followed).
        ASSERT_EQ(0, ::symlinkat("made", held.get(), "link"));
        EXPECT_EQ(EEXIST, platform::makeFolderAsUser(held.get(), "made", 0755, nobody)) << c.folder;
        for (const char* taken : {"file", "link"})
        {
            EXPECT_EQ(-1, platform::createFileAsUser(held.get(), taken, 0640, nobody)) << c.folder;
            EXPECT_EQ(EEXIST, errno) << c.folder << " " << taken;
        }
    }
    EXPECT_EQ(0u, threadFsUid()) << "the thread is root again";
    // Root itself, for no user: root's.
    const platform::Descriptor own(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(0, platform::makeFolderAsUser(own.get(), "roots", 0700, std::nullopt));
    const platform::Descriptor file(platform::createFileAsUser(own.get(), "roots.txt", 0600, std::nullopt));
    ::umask(saved);
    ASSERT_GE(file.get(), 0);
    struct stat info
    {};
    ASSERT_EQ(0, ::stat((folder.path() + "/roots").c_str(), &info));
    EXPECT_EQ(std::make_tuple(0u, 040700u), std::make_tuple(info.st_uid, static_cast<unsigned>(info.st_mode)));
    ASSERT_EQ(0, ::fstat(file.get(), &info));
    EXPECT_EQ(std::make_tuple(0u, 0100600u), std::make_tuple(info.st_uid, static_cast<unsigned>(info.st_mode)));
}

TEST(ProgramHostPathTest, FindsOurProgramsWithoutTheWindowsSuffix)
{
    TempFolder folder;
    const std::string& dir = folder.path();
    std::ofstream(dir + "/tool") << "";
    std::ofstream(dir + "/both") << "";
    std::ofstream(dir + "/both.exe") << "";
    EXPECT_EQ(dir + "/tool", platform::programHostPath(dir + "/tool.exe"));
    EXPECT_EQ(dir + "/tool", platform::programHostPath(platform::windowsPath(dir) + "\\TOOL.EXE"))
        << "Windows names match in any case";
    EXPECT_EQ(dir + "/tool", platform::programHostPath(dir + "/tool"));
    EXPECT_EQ(dir + "/both.exe", platform::programHostPath(dir + "/both.exe"));
    EXPECT_EQ(dir + "/missing.exe", platform::programHostPath(dir + "/missing.exe"));
}

} // namespace
