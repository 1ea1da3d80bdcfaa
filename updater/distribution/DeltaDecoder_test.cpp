/*
 * Runs decodeXD3 against small shell scripts that take the place of xdelta3, and checks what the
 * decoder inherits, how its errors and start failures are reported, and that it ends with a stop
 * or with its updater. A script reports back through files at or beside the result path: a listing
 * of its own process state, or its pid. The tests then watch that pid through /proc, so they need
 * Linux. Where a process must be in a certain state, the test waits for that state before it acts.
 */
#include "updater/distribution/DeltaDecoder.h"

#include "common/InterruptionToken.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace distributiontest;
using Patcher::DecodeResult;
using Patcher::decodeXD3;

// Generous: the conditions are met at once unless something is broken.
constexpr auto kPatience = std::chrono::seconds(60);

template<typename Condition>
bool waitUntil(Condition condition)
{
    // The condition is tried before the clock is read, so one that already holds costs no sleep.
    // The steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The state letter of a process ('T' stopped, 'Z' a zombie), or 0 when it is gone.
char processState(pid_t pid)
{
    std::istringstream stat(readHostFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string skipped;
    char state = 0;
    // "<pid> (<name>) <state> ...": the name holds no blank here.
    stat >> skipped >> skipped >> state;
    // Still its initial 0 when there was no text to read a letter from.
    return state;
}

pid_t readPid(const std::string& path)
{
    // Empty text gives 0, which is why callers take only a pid above 0 as written.
    return static_cast<pid_t>(std::atoi(readHostFile(path).c_str()));
}

// Stand-in decoders: shell scripts in the game folder. Their arguments are the decoder's,
// so "$8" is the result path.
class DeltaDecoderTest : public ::testing::Test
{
protected:
    // The kernel starts /bin/sh for the script and passes the decoder's arguments on: $1 to $5 are
    // the options -D -R -f -d -s, $6 the base, $7 the delta and $8 the result. The environment is
    // empty, so the scripts name external commands by absolute path.
    std::string standIn(const std::string& name, const std::string& body)
    {
        const std::string path = game_.host(name);
        writeHostFile(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::string result() const { return game_.host("result.bin"); }

    DecodeResult decode(const std::string& program, const InterruptionToken* stop = nullptr)
    {
        // The base and delta files are not created: decodeXD3 only passes their paths on, and the
        // scripts do not open them.
        return decodeXD3(program, game_.host("base.bin"), game_.host("delta.vcdiff"), result(), stop);
    }

    GameFolder game_;
};

TEST_F(DeltaDecoderTest, TheDecoderGetsNoDescriptorSignalActionOrMaskOfTheUpdater)
{
    // The updater's link socket and any file it holds open without close-on-exec, an ignored
    // SIGPIPE (as the updater has it) and a blocked signal in the starting thread.
    const std::string marker = game_.host("held-open.txt");
    writeHostFile(marker, "held");
    const int heldFile = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(heldFile, 0);
    // F_DUPFD takes the lowest free descriptor from 200 up and leaves close-on-exec off, so the
    // copy would survive into the decoder unless the child closes it. The high number is easy to
    // find in the listing.
    const int file = ::fcntl(heldFile, F_DUPFD, 200);
    int sockets[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
    const int socket = ::fcntl(sockets[0], F_DUPFD, 201);
    ASSERT_GE(file, 200);
    ASSERT_GE(socket, 201);
    struct sigaction ignore
    {};
    // An ignored signal stays ignored across exec, unlike one with a handler, so the child has to
    // reset it itself.
    ignore.sa_handler = SIG_IGN;
    struct sigaction savedPipe
    {};
    ::sigaction(SIGPIPE, &ignore, &savedPipe);
    // The blocked mask is inherited through both fork and exec, so a signal blocked here would
    // stay blocked in the decoder.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t savedMask;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask);

    // The shell's mask is read with its builtins before it starts any command: around each
    // command it starts it blocks every signal itself, and clears its mask after. Its own
    // descriptors are listed as they are when it starts its first command.
    const DecodeResult decoded =
        decode(standIn("lister.sh", "while IFS= read -r line; do case $line in Sig[BI]*) echo \"$line\";; esac;\n"
                                    "done < /proc/$$/status > \"$8\"\n"
                                    "/bin/ls -l /proc/$$/fd/ >> \"$8\"\n"));

    ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    ::sigaction(SIGPIPE, &savedPipe, nullptr);
    for (int fd : {heldFile, file, sockets[0], sockets[1], socket})
        ::close(fd);

    // Asserted only after mask, signal action and descriptors are restored: a failed ASSERT leaves
    // the test at once, and later tests would run with the changed state.
    ASSERT_EQ(DecodeResult::Outcome::decoded, decoded.outcome) << decoded.errors;
    const std::string report = readHostFile(result());
    EXPECT_EQ(std::string::npos, report.find("held-open.txt")) << report;
    EXPECT_EQ(std::string::npos, report.find("socket:")) << report;
    EXPECT_EQ(std::string::npos, report.find(" 200 -> ")) << report;
    EXPECT_EQ(std::string::npos, report.find(" 201 -> ")) << report;
    // This line must be present, which also proves that the listing was written; without it the
    // absences checked above would mean nothing.
    EXPECT_NE(std::string::npos, report.find(" 0 -> /dev/null")) << report;
    // Bit n-1 stands for signal n. On x86 and ARM an inherited SIGUSR1 (10) would show as 200 at
    // the end of this mask, and an ignored SIGPIPE (13) as 1000 in the next.
    EXPECT_NE(std::string::npos, report.find("SigBlk:\t0000000000000000")) << report;
    EXPECT_NE(std::string::npos, report.find("SigIgn:\t0000000000000000")) << report;
}

TEST_F(DeltaDecoderTest, TheErrorOutputIsKeptAndNothingIsLeftBesideTheResult)
{
    // Exit code 1 with a text that does not mention a full disc is a plain failure. The line end
    // that echo adds is trimmed from the kept text.
    const DecodeResult decoded = decode(standIn("complains.sh", "echo 'xdelta3: target window checksum mismatch' >&2\n"
                                                                "exit 1\n"));
    EXPECT_EQ(DecodeResult::Outcome::failed, decoded.outcome);
    EXPECT_EQ(1, decoded.exitCode);
    EXPECT_EQ("xdelta3: target window checksum mismatch", decoded.errors);
    EXPECT_FALSE(hostExists(result() + ".errors"));
}

struct StartFailureCase
{
    const char* label;
    const char* name; // in the game folder
    mode_t mode;      // 0: not made
    int error;
};
DISTRIBUTION_TEST_PRINTS_LABEL(StartFailureCase)

class DecoderStartFailureTest : public DeltaDecoderTest, public ::testing::WithParamInterface<StartFailureCase>
{};

// The child's execve fails, its errno comes back through the status pipe and is reported before
// the exit status 127 is judged. A start that succeeds closes the pipe at exec, which reads as no
// error.
TEST_P(DecoderStartFailureTest, IsReportedWithTheSystemsReason)
{
    const std::string program = game_.host(GetParam().name);
    if (GetParam().mode != 0)
    {
        writeHostFile(program, "#!/bin/sh\nexit 0\n");
        ::chmod(program.c_str(), GetParam().mode);
    }
    const DecodeResult decoded = decode(program);
    EXPECT_EQ(DecodeResult::Outcome::notStarted, decoded.outcome);
    EXPECT_EQ(GetParam().error, decoded.exitCode);
    EXPECT_EQ("Failed to start " + program + ": " + std::strerror(GetParam().error), decoded.errors);
}

// Mode 0 leaves the file out, so execve finds nothing; with 0644 it exists, but no execute bit is
// set, which is refused even to root.
INSTANTIATE_TEST_SUITE_P(Programs, DecoderStartFailureTest,
                         ::testing::Values(StartFailureCase{"Missing", "none", 0, ENOENT},
                                           StartFailureCase{"NotExecutable", "plain.sh", 0644, EACCES}),
                         [](const ::testing::TestParamInfo<StartFailureCase>& paramInfo) {
                             return paramInfo.param.label;
                         });

TEST_F(DeltaDecoderTest, AStopOfTheRunKillsAndReapsAStoppedDecoder)
{
    // The script would exit with 0 if it were merely continued, so the outcome killed shows that
    // SIGKILL ended it while stopped.
    const std::string program = standIn("stops.sh", "echo $$ > \"$8.pid\"\nkill -STOP $$\nexit 0\n");
    InterruptionToken stop;
    DecodeResult decoded;
    // decode blocks until the decoder ends, so it needs a thread of its own while this one watches
    // and interrupts. The result may be read only after the join.
    std::thread decoding([&] { decoded = decode(program, &stop); });
    pid_t decoder = 0;
    const bool stopped = waitUntil([&] {
        decoder = readPid(result() + ".pid");
        return decoder > 0 && processState(decoder) == 'T';
    });
    if (stopped)
        stop.interrupt();
    else
        ::kill(decoder, SIGKILL);
    decoding.join();
    ASSERT_TRUE(stopped) << "the stand-in decoder never stopped itself";

    EXPECT_EQ(DecodeResult::Outcome::killed, decoded.outcome);
    EXPECT_EQ(128 + SIGKILL, decoded.exitCode);
    // Signal 0 only probes. A zombie would still be found, so ESRCH shows that the decoder was
    // reaped and not just killed.
    EXPECT_EQ(-1, ::kill(decoder, 0)) << "the decoder is left behind";
    EXPECT_EQ(ESRCH, errno);
}

TEST_F(DeltaDecoderTest, TheDecoderDiesWithAKilledUpdater)
{
    // exec keeps the pid, so the one in the file becomes that of sleep, and the death signal set
    // before the decoder's start stays in force.
    const std::string program = standIn("waits.sh", "echo $$ > \"$8.pid\"\nexec /bin/sleep 600\n");
    const pid_t updater = ::fork();
    ASSERT_GE(updater, 0);
    if (updater == 0)
    {
        // Reached only if decode returns; _exit then keeps this copy of the test from running the
        // fixture's teardown and the test report a second time.
        decode(program);
        ::_exit(0);
    }
    pid_t decoder = 0;
    const bool running = waitUntil([&] {
        decoder = readPid(result() + ".pid");
        // "sleep" appears in the command line only after the script's exec, so the updater is not
        // killed while the decoder is still starting.
        return decoder > 0
               && readHostFile("/proc/" + std::to_string(decoder) + "/cmdline").find("sleep") != std::string::npos;
    });
    ::kill(updater, SIGKILL);
    ::waitpid(updater, nullptr, 0);
    ASSERT_TRUE(running) << "the stand-in decoder never ran";

    // Gone, or a zombie where nobody reaps orphans.
    const bool ended = waitUntil([&] { return processState(decoder) == 0 || processState(decoder) == 'Z'; });
    // Keeps a surviving decoder from sleeping on for ten minutes after the failed test.
    if (!ended)
        ::kill(decoder, SIGKILL);
    EXPECT_TRUE(ended) << "the decoder outlives its updater";
}

} // namespace
