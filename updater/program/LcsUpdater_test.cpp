/*
 * Runs real python scripts as adapters under a POSIX system and checks what the updater sends them
 * and how it ends them. A fixture writes the script into a temporary game folder, the test sends
 * texts through LcsUpdater or directly through AdapterChannel, and the script leaves what it read
 * in frames.txt. The script reads its input to the end before it writes that file, so a test must
 * destroy the updater or call finish before it calls frames. The held-end tests add a time limit
 * and a list of pids, so that an adapter that won't end can't hang the run.
 */
#include "updater/program/LcsUpdater.h"

#include "common/InterruptionToken.h"
#include "common/PlatformUtilities.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "updater/program/AdapterChannel.h"
#include "updater/program/EventMessages.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace Patcher {
namespace {

// A scripted adapter: records every frame of its standard input, one text per line, into
// "frames.txt" beside itself; its behaviour is given by a few lines of python.
std::string adapterScript(const std::string& before, const std::string& after)
{
    // A frame is a two-byte length, low byte first, then the text: 5, 0 and "after" give n = 5,
    // and the loop moves on by 7 bytes. The before lines run ahead of any reading, the after lines
    // once frames.txt is closed.
    return "#!/usr/bin/python3\n"
           "import os, sys\n"
           "here = os.path.dirname(os.path.abspath(sys.argv[0]))\n"
           + before
           + "out = open(os.path.join(here, 'frames.txt'), 'w')\n"
             "data = sys.stdin.buffer.read()\n"
             "while len(data) >= 2:\n"
             "    n = data[0] | (data[1] << 8)\n"
             "    out.write(data[2:2 + n].decode() + '\\n')\n"
             "    data = data[2 + n:]\n"
             "out.close()\n"
           + after;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LcsUpdaterTest : public ::testing::Test
{
protected:
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default kills the whole
    // test program. Ignored, it turns into a failed write that the channel can report.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

    // The adapter as the engine keeps it: <game>/<metadata folder>/<name>.
    std::string writeAdapter(const std::string& script)
    {
        folder.folder("game/meta");
        return folder.write("game/meta/adapter-demo.exe", script);
    }

    std::vector<std::string> frames() { return linesOf(folder.read("game/meta/frames.txt")); }

    TestMachineRoot root;
    testsupport::TempFolder folder{"zelvo-adapter"};
};

TEST_F(LcsUpdaterTest, SingleStagedDistributionStartsNothing)
{
    // An empty path means no adapter; the event sent below only has to pass without an exception.
    LcsUpdater updater(nullptr, "");
    EXPECT_EQ(1u, updater.firstStageNumber());
    EXPECT_EQ(1u, updater.lastStageNumber());
    TotalProgressEvent event;
    updater.onTotalProgress(event);
}

TEST_F(LcsUpdaterTest, StagesOfTheItemsWidenTheRange)
{
    ControlFile::Entries entries;
    for (int stage : {2, 1, 3})
    {
        auto entry = std::make_shared<ControlEntry>();
        entry->stage = stage;
        entries[stage] = entry;
    }
    LcsUpdater updater(nullptr, "");
    // Stages 1 to 3 must give the range 1 to 3, where an updater without items stays at 1 to 1.
    updater.setStages(entries);
    EXPECT_EQ(1u, updater.firstStageNumber());
    EXPECT_EQ(3u, updater.lastStageNumber());
}

TEST_F(LcsUpdaterTest, AdapterGetsTheSetupThenEveryProgressEventInOrder)
{
    const std::string path = writeAdapter(adapterScript("", ""));
    TotalProgressEvent first;
    first.type = "Prepare";
    TotalProgressEvent second;
    second.type = "Download";
    second.item = "data\\a.pak";
    second.percent = 50;
    {
        // The inner scope destroys the updater, which ends the adapter, before frames.txt is read.
        LcsUpdater updater(nullptr, path);
        updater.onTotalProgress(first);
        updater.onTotalProgress(second);
    }
    // Cuts the last two levels but keeps the separator: ".../game/meta/adapter-demo.exe" becomes
    // ".../game/".
    const std::string game = path.substr(0, path.size() - std::string("meta/adapter-demo.exe").size());
    // The test sends only the two events, so the leading setup frame must come from the updater's
    // own start.
    EXPECT_EQ((std::vector<std::string>{setupMessage(game, "", common::getTempDir() + "adapter-demo.log"),
                                        progressMessage(first), progressMessage(second)}),
              frames());
}

TEST_F(LcsUpdaterTest, MessageTooLongForTheBufferIsSkippedAndTheNextIsSent)
{
    const std::string path = writeAdapter(adapterScript("", ""));
    LogCapture log;
    {
        LcsUpdater updater(nullptr, path);
        // The length takes two bytes of the buffer, so kBufferSize - 2 is the longest text that
        // fits and kBufferSize - 1 is the first that doesn't.
        updater.send(std::string(AdapterChannel::kBufferSize - 1, 'x'));
        updater.send(std::string(AdapterChannel::kBufferSize - 2, 'y'));
    }
    const std::vector<std::string> received = frames();
    // The two frames are the setup message and the y text. This is an ASSERT because received[1]
    // below would be out of range with fewer.
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(std::string(AdapterChannel::kBufferSize - 2, 'y'), received[1]);
    EXPECT_TRUE(log.texts(Poco::Message::PRIO_ERROR).empty());
}

TEST_F(LcsUpdaterTest, ATextThePackerRefusesIsTheAdaptersFirstErrorAndLaterTextsStillGo)
{
    const std::string path = writeAdapter(adapterScript("", "sys.stderr.write('later complaint')\n"));
    LogCapture log;
    {
        LcsUpdater updater(nullptr, path);
        // 65535 is the largest length two bytes can hold, so 65536 is the first the packer
        // refuses.
        updater.send(std::string(65536, 'x'));
        updater.send(std::string(70000, 'z'));
        updater.send("after");
    }
    EXPECT_EQ("after", frames().back());
    // Exactly one error is expected: neither the second refusal nor the adapter's own complaint
    // may be added to the first message.
    EXPECT_EQ(std::vector<std::string>{"Error in adapter: message size is too big for packing with single call"},
              log.texts(Poco::Message::PRIO_ERROR));
}

TEST_F(LcsUpdaterTest, ErrorOutputAndExitCodeAreLoggedAtTheEnd)
{
    const std::string path = writeAdapter(adapterScript("", "sys.stderr.write('disk on fire\\n')\nsys.exit(2)\n"));
    LogCapture log;
    {
        LcsUpdater updater(nullptr, path);
    }
    // The error text comes before the exit code and keeps its newline. An exit code of zero is not
    // logged, as the single entry expected in the test above shows.
    EXPECT_EQ((std::vector<std::string>{"Error in adapter: disk on fire\n", "Adapter exit code: 2"}),
              log.texts(Poco::Message::PRIO_ERROR));
}

TEST_F(LcsUpdaterTest, ChattyAdapterNeverStallsTheSenderAndOnlyTheFirstErrorsAreKept)
{
    // Writes far more than a pipe holds to both outputs before it reads anything.
    const std::string path = writeAdapter(adapterScript(
        "sys.stdout.write('o' * 1000000)\nsys.stdout.flush()\nsys.stderr.write('e' * 1000000)\nsys.stderr.flush()\n",
        ""));
    AdapterChannel channel;
    channel.launch(path, folder.path());
    // These 800,000 bytes also exceed what a pipe holds, and the adapter reads none of them until
    // both its outputs have been taken. The channel must therefore drain the outputs while it
    // sends, or each side would wait for the other forever.
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(channel.send(std::string(4000, 'p')));
    channel.finish();
    // Of the million bytes only the first kErrorTextLimit remain, and nothing from standard output
    // is mixed in.
    EXPECT_EQ(std::string(AdapterChannel::kErrorTextLimit, 'e'), channel.errorText());
    EXPECT_EQ(0u, channel.exitCode());
    // Exactly 200, because a bare channel sends no setup message of its own.
    EXPECT_EQ(200u, frames().size());
}

TEST_F(LcsUpdaterTest, AdapterThatEndsEarlyLeavesAnErrorAndTheUpdateGoesOn)
{
    const std::string path = writeAdapter("#!/usr/bin/python3\nimport sys\nsys.exit(0)\n");
    AdapterChannel channel;
    channel.launch(path, folder.path());
    // The first texts may still fit into the pipe before the adapter exits, so single results are
    // not checked. 800,000 bytes in all make sure that some write meets the closed end.
    for (int i = 0; i < 100; ++i)
        channel.send(std::string(8000, 'p'));
    channel.finish();
    // The script writes nothing and exits with 0, so this text can only come from the channel.
    EXPECT_FALSE(channel.errorText().empty());
}

// An adapter that holds the end of the update one way or another, and what the channel must
// then show: the end comes by the deadline whatever the adapter does.
struct HeldEndCase
{
    const char* name;
    const char* before; // python run before the adapter reads its input
    const char* after;  // python run once it has read it
    // An adapter ended by a signal is expected to report 128 plus the signal number, so SIGKILL
    // (9) gives 137.
    std::uint32_t exitCode;
    // Only a part of the channel's error text; the test searches for it.
    const char* errorText;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// HeldEndCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const HeldEndCase& c, std::ostream* os)
{
    *os << c.name;
}

// An adapter whose every process writes its pid down first, so that the test can end what
// the channel left.
class HeldAdapterTest : public LcsUpdaterTest
{
protected:
    std::string writeHeldAdapter(const std::string& before, const std::string& after)
    {
        // The adapter notes its own pid before the lines that may hold it run. The file is opened
        // for appending so that after can note a child as well.
        const std::string note = "def note(pid):\n"
                                 "    with open(os.path.join(here, 'pids.txt'), 'a') as f:\n"
                                 "        f.write(str(pid) + '\\n')\n"
                                 "note(os.getpid())\n";
        return writeAdapter(adapterScript(note + before, after));
    }

    // Runs ending on a thread of its own: true when it returned within limit (how long it took
    // in took). Otherwise the adapter's processes are killed, so that it returns, and false.
    bool endsWithin(std::chrono::seconds limit, const std::function<void()>& ending, std::chrono::nanoseconds& took)
    {
        std::promise<void> finished;
        std::future<void> done = finished.get_future();
        const auto started = std::chrono::steady_clock::now();
        // The ending may block without limit, so it runs on its own thread while this one waits on
        // the future.
        std::thread finishing([&] {
            ending();
            finished.set_value();
        });
        const bool inTime = done.wait_for(limit) == std::future_status::ready;
        took = std::chrono::steady_clock::now() - started;
        // Killing the processes lets a blocked ending return; otherwise the join below would never
        // finish.
        if (!inTime)
            killWhatIsLeft();
        finishing.join();
        // Needed after a timely end too, since a child of the adapter can outlive it.
        killWhatIsLeft();
        return inTime;
    }

private:
    void killWhatIsLeft()
    {
        for (const std::string& pid : linesOf(folder.read("game/meta/pids.txt")))
            ::kill(std::stoi(pid), SIGKILL);
    }
};

// Uses WithParamInterface because the base already derives from ::testing::Test, which
// TestWithParam would bring in a second time.
class AdapterHeldEndTest : public HeldAdapterTest, public ::testing::WithParamInterface<HeldEndCase>
{};

TEST_P(AdapterHeldEndTest, FinishEndsTheAdapterByTheDeadline)
{
    const std::string path = writeHeldAdapter(GetParam().before, GetParam().after);
    AdapterChannel channel;
    channel.launch(path, folder.path());
    EXPECT_TRUE(channel.send("setup"));
    // Let the adapter reach what holds the end.
    ::usleep(300 * 1000);

    std::chrono::nanoseconds took{};
    // finish gets 500 ms, the test accepts up to 3 s for a slow machine, and gives up at 10 s. It
    // stops there because the later checks would judge an adapter that the test itself had killed.
    ASSERT_TRUE(endsWithin(
        std::chrono::seconds(10), [&] { channel.finish(std::chrono::milliseconds(500)); }, took))
        << "finish waited for the adapter without a deadline";
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_FALSE(channel.running());
    EXPECT_EQ(GetParam().exitCode, channel.exitCode());
    EXPECT_NE(std::string::npos, channel.errorText().find(GetParam().errorText)) << channel.errorText();
}

// A stopped process acts on no signal but SIGKILL until it is continued, so a polite request would
// not end the second case. In the last case the adapter itself exits with 0, but its sleep child
// inherited the output pipes, so they never reach their end.
INSTANTIATE_TEST_SUITE_P(
    Holds, AdapterHeldEndTest,
    ::testing::Values(HeldEndCase{"never reads its input nor ends", "import time\ntime.sleep(600)\n", "", 128 + SIGKILL,
                                  "did not end within 0.5 s"},
                      HeldEndCase{"stopped by its user", "import signal\nos.kill(os.getpid(), signal.SIGSTOP)\n", "",
                                  128 + SIGKILL, "did not end within 0.5 s"},
                      HeldEndCase{"reads its input but never ends", "", "import time\ntime.sleep(600)\n", 128 + SIGKILL,
                                  "did not end within 0.5 s"},
                      HeldEndCase{"ends while a child of its own keeps its outputs", "",
                                  "import subprocess\n"
                                  "note(subprocess.Popen(['sleep', '600']).pid)\n",
                                  0u, "outputs stayed open"}));

TEST_F(HeldAdapterTest, TheAdapterOfAStoppedUpdateIsEndedAtOnce)
{
    const std::string path = writeHeldAdapter("", "import time\ntime.sleep(600)\n");
    InterruptionToken stop;
    LogCapture log;
    // Held by pointer so that the destructor, which is the ending under test, can run inside
    // endsWithin.
    auto updater = std::make_unique<LcsUpdater>(nullptr, path, &stop);
    stop.interrupt();
    std::chrono::nanoseconds took{};
    ASSERT_TRUE(endsWithin(
        std::chrono::seconds(10), [&] { updater.reset(); }, took))
        << "the end waited for the adapter without a deadline";
    EXPECT_LT(took, std::chrono::seconds(2));
    // Only the exit code, 137, is logged; an interrupted update adds no complaint about a missed
    // deadline.
    EXPECT_EQ(std::vector<std::string>{"Adapter exit code: " + std::to_string(128 + SIGKILL)},
              log.texts(Poco::Message::PRIO_ERROR));
}

TEST_F(LcsUpdaterTest, MissingAdapterFailsTheStart)
{
    // The exception must come from the constructor, so no updater exists afterwards.
    EXPECT_THROW(LcsUpdater(nullptr, folder.file("game/meta/missing.exe")), Poco::FileNotFoundException);
}

struct PathCase
{
    const char* adapter;
    const char* directory;
};

class GameDirectoryTest : public ::testing::TestWithParam<PathCase>
{};

TEST_P(GameDirectoryTest, IsTwoLevelsAboveTheAdapterWithItsSeparator)
{
    EXPECT_EQ(GetParam().directory, LcsUpdater::gameDirectoryOf(GetParam().adapter));
}

// Both kinds of separator must work on one platform. The last path has a single level above the
// file, so there is no game folder and the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Paths, GameDirectoryTest,
    ::testing::Values(PathCase{"C:\\Games\\Demo\\.qiv.meta.dir\\adapter-demo.exe", "C:\\Games\\Demo\\"},
                      PathCase{"/srv/games/demo/.meta/adapter", "/srv/games/demo/"}, PathCase{"C:\\adapter.exe", ""}));

} // namespace
} // namespace Patcher
