#include "updatemodule/FileSteps.h"

#include "updatemodule/DecoderProcess.h"
#include "updatemodule/FileMd5.h"
#include "updatemodule/ModuleText.h"
#include "updatemodule/testing/TestPeer.h"

#include "platform/Process.h"
#include "platform/testing/Tracer.h"
#include "updatemodule/testing/RunningFlag.h"

#include <gtest/gtest.h>

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using updatemodule::GameFolder;
using updatemodule::utf8ToWide;
using updatemoduletest::peer;

using moduletest::kRunning;

// An LZMA-alone file with its size in the header, made by liblzma.
std::string lzmaKnownSize(const std::string& data)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(LZMA_OK, lzma_alone_encoder(&stream, &options));
    std::string out(data.size() + data.size() / 2 + 1024, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    stream.avail_in = data.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(&out[0]);
    stream.avail_out = out.size();
    EXPECT_EQ(LZMA_STREAM_END, lzma_code(&stream, LZMA_FINISH));
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    // The encoder writes an unknown size; the header's size field is set by hand.
    for (int i = 0; i < 8; ++i)
        out[5 + i] = static_cast<char>((static_cast<std::uint64_t>(data.size()) >> (8 * i)) & 0xFF);
    return out;
}

TEST(LzmaStepTest, DecodesXzAndLiblzmaStreamsAndAShortOneLeavesTheTargetAlone)
{
    testsupport::TempFolder work;
    const std::string data = testsupport::patternBytes(300000) + std::string(200000, 'z');
    work.write("plain", data);
    peer(work, {"lzma", work.file("plain"), work.file("xz.zqiv")});
    const std::string xz = work.read("xz.zqiv");
    ASSERT_EQ(std::string(8, '\xFF'), xz.substr(5, 8)) << "xz writes an unknown size and an end marker";
    work.write("known.zqiv", lzmaKnownSize(data));
    work.write("short.zqiv", xz.substr(0, xz.size() / 2));
    work.write("L", "the user's file");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(work.path())));

    for (const char* source : {"xz.zqiv", "known.zqiv"})
    {
        std::string text;
        EXPECT_EQ(0, updatemodule::runDecodeLZMA_W(folder, utf8ToWide(source), L"L.tqiv", &text, kRunning)) << source;
        EXPECT_EQ(data, work.read("L.tqiv")) << source;
        EXPECT_EQ(0u, text.rfind("SE ", 0));
    }
    EXPECT_EQ(1, updatemodule::runDecodeLZMA_W(folder, L"short.zqiv", L"L.tqiv", nullptr, kRunning));
    EXPECT_EQ(1, updatemodule::runDecodeLZMA_W(folder, L"plain", L"L.tqiv", nullptr, kRunning));
    const std::atomic<bool> stopped{false};
    EXPECT_EQ(1, updatemodule::runDecodeLZMA_W(folder, L"xz.zqiv", L"L.tqiv", nullptr, stopped));
    EXPECT_EQ(10001, updatemodule::runDecodeLZMA_W(folder, L"missing.zqiv", L"L.tqiv", nullptr, kRunning));
    EXPECT_EQ(10002, updatemodule::runDecodeLZMA_W(folder, L"xz.zqiv", L"nofolder\\L.tqiv", nullptr, kRunning));
    EXPECT_EQ("the user's file", work.read("L"));
}

std::string le32(std::uint32_t v)
{
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

std::string le64(std::uint64_t v)
{
    return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}

std::string utf16le(const std::string& ascii)
{
    std::string out;
    for (char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

std::string entry(const std::string& name, std::uint64_t size)
{
    return le32(static_cast<std::uint32_t>(12 + 2 * name.size())) + le64(size) + utf16le(name);
}

std::string package(const std::vector<std::string>& entries, std::uint32_t count, const std::string& data)
{
    std::string table;
    for (const std::string& e : entries)
        table += e;
    return le32(static_cast<std::uint32_t>(8 + table.size())) + le32(count) + table + data;
}

struct PackageCase
{
    const char* name;
    std::string decoded;
    int result;
    std::vector<std::string> written;
};

class PackageStepTest : public ::testing::TestWithParam<PackageCase>
{};

TEST_P(PackageStepTest, ChecksTheLayoutBeforeWriting)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("raw", GetParam().decoded);
    peer(work, {"lzma", work.file("raw"), work.file("game/pack.zqiv")});
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game)));
    EXPECT_EQ(GetParam().result, updatemodule::run_multi_decode_lzma_w(folder, kRunning, L"pack.zqiv"))
        << GetParam().name;
    std::vector<std::string> written;
    for (const char* name : {"a.bin", "Sub/b.bin", "evil.bin"})
        if (work.exists("game/" + std::string(name)))
            written.push_back(name);
    EXPECT_EQ(GetParam().written, written) << GetParam().name;
    EXPECT_FALSE(work.exists("game/_multi_file_lzma_tmp__.tqiv"));
    EXPECT_FALSE(work.exists("evil.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Packages, PackageStepTest,
    ::testing::Values(
        PackageCase{
            "two files", package({entry("a.bin", 3), entry("Sub\\b.bin", 2)}, 2, "aaabb"), 0, {"a.bin", "Sub/b.bin"}},
        PackageCase{"empty entry", package({entry("a.bin", 0)}, 1, ""), 0, {"a.bin"}},
        PackageCase{"count 3, table of 2", package({entry("a.bin", 3), entry("Sub\\b.bin", 2)}, 3, "aaabb"), 1252, {}},
        PackageCase{"traversal name", package({entry("a.bin", 3), entry("..\\evil.bin", 2)}, 2, "aaabb"), 1250, {}},
        PackageCase{"absolute name", package({entry("a.bin", 3), entry("\\evil.bin", 2)}, 2, "aaabb"), 1250, {}},
        PackageCase{"name too long", package({entry(std::string(1501, 'n'), 1)}, 1, "x"), 1250, {}},
        PackageCase{"header below 9", le32(8) + le32(0), 1245, {}}, PackageCase{"no header", "ab", 1245, {}},
        PackageCase{"no count", le32(9), 1246, {}},
        PackageCase{"header beyond the file", le32(0xFFFFFFF0u) + le32(1) + entry("a.bin", 1), 1247, {}},
        PackageCase{"entry length 12", le32(8 + 12) + le32(1) + le32(12) + le64(0), 1248, {}},
        PackageCase{"entry size missing", le32(8 + 6) + le32(1) + le32(20) + "ab", 1249, {}},
        PackageCase{"entry beyond the data", package({entry("a.bin", 0xFFFFFFFFFFFFull)}, 1, "aaa"), 1254, {}},
        PackageCase{"data short", package({entry("a.bin", 3), entry("Sub\\b.bin", 5)}, 2, "aaabb"), 1254, {}}));

TEST(PackageStepTest, AFileWhereAFolderMustBeGivesWayAndAStopKeepsWhatWasWritten)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("game/Sub", "a file in the way");
    std::string data = "f";
    std::vector<std::string> entries = {entry("first.bin", 1), entry("Sub\\b.bin", 2)};
    data += "bb";
    for (int i = 0; i < 40; ++i)
    {
        entries.push_back(entry("big" + std::to_string(i) + ".bin", 1u << 20));
        data += std::string(1u << 20, char('a' + i % 26));
    }
    entries.push_back(entry("last.bin", 1));
    data += "l";
    work.write("raw", package(entries, static_cast<std::uint32_t>(entries.size()), data));
    peer(work, {"lzma", work.file("raw"), work.file("game/pack.zqiv")});
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game)));

    std::atomic<bool> running{true};
    std::thread watcher([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!work.exists("game/big1.bin") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running = false;
    });
    const int result = updatemodule::run_multi_decode_lzma_w(folder, running, L"pack.zqiv");
    watcher.join();
    EXPECT_EQ(1300, result);
    EXPECT_EQ("f", work.read("game/first.bin"));
    EXPECT_EQ("bb", work.read("game/Sub/b.bin"));
    EXPECT_FALSE(work.exists("game/last.bin"));
}

// A stand-in decoder that writes its pid and then hangs, to stop it in the middle.
const char* const kHangingDecoder = "#!/usr/bin/python3\n"
                                    "import os, sys, time\n"
                                    "sys.stdout.write('%d ' % os.getpid()); sys.stdout.flush(); time.sleep(60)\n";
// One that writes its pid and ends at once.
const char* const kEndingDecoder = "#!/usr/bin/python3\n"
                                   "import os, sys\n"
                                   "sys.stdout.write('%d ' % os.getpid())\n";

class PatchStepTest : public ::testing::Test
{
protected:
    void TearDown() override { updatemodule::setPatchProgram("/usr/bin/xdelta3"); }

    // The stand-in as the decoder, a game folder with a source L and a patch L.pqiv.
    void useDecoder(const char* script)
    {
        game_ = work_.folder("game");
        ASSERT_EQ(0, ::chmod(work_.path().c_str(), 0755));
        work_.write("decoder", script);
        ::chmod(work_.file("decoder").c_str(), 0755);
        updatemodule::setPatchProgram(work_.file("decoder"));
        work_.write("game/L", "the user's file");
        work_.write("game/L.pqiv", "patch");
    }

    testsupport::TempFolder work_;
    std::string game_;
};

TEST_F(PatchStepTest, AnXdelta3PatchGivesTheNewFileAndAWrongSourceFails)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    std::string oldData = testsupport::patternBytes(3000000, 3);
    std::string newData = oldData.substr(1000) + testsupport::patternBytes(50000, 4);
    newData.replace(100000, 10, "0123456789");
    work.write("old", oldData);
    work.write("new", newData);
    peer(work, {"patch", work.file("old"), work.file("new"), work.file("game/L.pqiv")});
    work.write("game/L", oldData);
    work.write("game/W", newData);
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game)));

    EXPECT_EQ(0, updatemodule::runPatchDecodeW(folder, L"L.tqiv", L"L.pqiv", L"L", kRunning));
    EXPECT_EQ(updatemoduletest::md5sum(work, work.file("new")),
              updatemodule::file_md5(folder, L"L.tqiv", nullptr, kRunning));
    EXPECT_NE(0, updatemodule::runPatchDecodeW(folder, L"W.tqiv", L"L.pqiv", L"W", kRunning));
    EXPECT_FALSE(work.exists("game/W.tqiv")) << "a failed decode names nothing";
    EXPECT_EQ(1, updatemodule::runPatchDecodeW(folder, L"L.tqiv", L"missing.pqiv", L"L", kRunning));
    EXPECT_EQ(2, updatemodule::runPatchDecodeW(folder, L"L.tqiv", L"L.pqiv", L"missing", kRunning));
    EXPECT_EQ(oldData, work.read("game/L"));
}

// The pid a stand-in decoder wrote first.
pid_t pidOf(const std::string& output)
{
    return static_cast<pid_t>(std::atoi(output.c_str()));
}

// Notes the stand-in decoder's pid from the first block it writes.
updatemodule::DecodedBlock notingDecoder(std::atomic<pid_t>& decoder)
{
    return [&decoder](const std::uint8_t* bytes, std::size_t count) {
        if (decoder == 0)
            decoder = pidOf(std::string(reinterpret_cast<const char*>(bytes), count));
    };
}

TEST_F(PatchStepTest, AStopKillsTheDecoderAndNamesNothing)
{
    useDecoder(kHangingDecoder);
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game_)));
    std::atomic<bool> running{true};
    // Stopped as soon as the decoder wrote.
    const updatemodule::DecodedBlock stop = [&](const std::uint8_t*, std::size_t) { running = false; };
    const platform::Descriptor output(folder.openPrivate());
    const platform::Descriptor patch(folder.openRead(L"L.pqiv"));
    EXPECT_EQ(1300, updatemodule::runPatchDecodeW(folder, output.get(), patch.get(), L"L", running, stop));
    EXPECT_EQ("the user's file", work_.read("game/L"));
    EXPECT_FALSE(work_.exists("game/L.tqiv"));
    EXPECT_EQ(0u, platform::keptChildren());
}

// The decoder runs as the user, who may feed its output: root writes no more than the list gives.
TEST_F(PatchStepTest, TheDecodersOutputStopsAtItsBound)
{
    useDecoder("#!/usr/bin/python3\n"
               "import sys\n"
               "while True: sys.stdout.buffer.write(b'x' * 65536)\n");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game_)));
    const platform::Descriptor output(folder.openPrivate());
    const platform::Descriptor patch(folder.openRead(L"L.pqiv"));
    constexpr std::uint64_t kMost = 100000;
    EXPECT_EQ(updatemodule::outputTooLong,
              updatemodule::runPatchDecodeW(folder, output.get(), patch.get(), L"L", kRunning, nullptr, kMost));
    struct stat written
    {};
    ASSERT_EQ(0, ::fstat(output.get(), &written));
    EXPECT_LE(static_cast<std::uint64_t>(written.st_size), kMost);
    EXPECT_EQ(0u, platform::keptChildren());
}

// The real user and group of a process, from its status.
bool waitFor(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

double threadSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A decoder that another process traces can hold its end from the service: the wait neither
// spins while the end is held, nor outlasts a stop by more than a short bound, and the
// decoder is reaped once the tracer lets it go.
TEST_F(PatchStepTest, ATracedDecoderNeitherHoldsAStopNorMakesTheWaitSpin)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test traces the decoder";
    useDecoder(kHangingDecoder);
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game_)));
    for (const bool endedFirst : {false, true})
    {
        SCOPED_TRACE(endedFirst ? "the decoder ended while traced" : "stopped while traced");
        std::atomic<bool> running{true};
        std::atomic<pid_t> decoder{0};
        const updatemodule::DecodedBlock seen = notingDecoder(decoder);
        std::atomic<int> result{-1};
        std::atomic<double> waitingSeconds{0};
        std::atomic<double> busySeconds{0};
        std::thread run([&] {
            const platform::Descriptor output(folder.openPrivate());
            const platform::Descriptor patch(folder.openRead(L"L.pqiv"));
            const double busy = threadSeconds();
            const auto started = std::chrono::steady_clock::now();
            result = updatemodule::runPatchDecodeW(folder, output.get(), patch.get(), L"L", running, seen);
            busySeconds = threadSeconds() - busy;
            waitingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        });
        if (!waitFor([&] { return decoder != 0; }))
        {
            running = false;
            run.join();
            FAIL() << "the decoder never wrote";
        }
        {
            platform::testing::Tracer tracer(decoder);
            EXPECT_TRUE(tracer.seized());
            if (endedFirst)
            {
                // Its end is the tracer's to collect first; the wait goes on without it.
                ::kill(decoder, SIGKILL);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            const auto stoppedAt = std::chrono::steady_clock::now();
            running = false;
            run.join();
            EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(5));
            EXPECT_EQ(1300, result);
            EXPECT_EQ(1u, platform::keptChildren()) << "the tracer holds the decoder's end";
        }
        EXPECT_TRUE(waitFor([] { return platform::keptChildren() == 0; }));
        EXPECT_LT(busySeconds, waitingSeconds / 4) << "the wait spun";
    }
}

// A decoder that closed its output has told its end: one that then does not end is waited
// for about a second, not until a stop, whether it simply runs on or its tracer holds it.
// It is ended (given up to the keeper while its tracer holds its end) and the patch fails.
TEST_F(PatchStepTest, ADecoderThatClosedItsOutputAndRunsOnIsEndedWithinSeconds)
{
    useDecoder("#!/usr/bin/python3\n"
               "import os, sys, time\n"
               "sys.stdout.write('%d ' % os.getpid()); sys.stdout.flush(); os.close(1); time.sleep(60)\n");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game_)));
    for (const bool traced : {false, true})
    {
        if (traced && ::geteuid() != 0)
            continue; // tracing another user's decoder needs root
        SCOPED_TRACE(traced ? "held by its tracer" : "running on");
        std::atomic<bool> running{true};
        std::unique_ptr<platform::testing::Tracer> tracer;
        const updatemodule::DecodedBlock seen = [&](const std::uint8_t* bytes, std::size_t count) {
            if (traced && !tracer)
                tracer = std::make_unique<platform::testing::Tracer>(
                    pidOf(std::string(reinterpret_cast<const char*>(bytes), count)));
        };
        // Bounds the test on a wait that would last until the decoder's own end.
        std::thread stopper([&] {
            waitFor([&] { return !running; });
            running = false;
        });
        const platform::Descriptor output(folder.openPrivate());
        const platform::Descriptor patch(folder.openRead(L"L.pqiv"));
        const auto started = std::chrono::steady_clock::now();
        const int result = updatemodule::runPatchDecodeW(folder, output.get(), patch.get(), L"L", running, seen);
        const auto waited = std::chrono::steady_clock::now() - started;
        running = false;
        stopper.join();
        EXPECT_EQ(128 + SIGKILL, result);
        EXPECT_LT(waited, std::chrono::seconds(10));
        if (traced)
        {
            EXPECT_TRUE(tracer && tracer->seized());
            EXPECT_EQ(1u, platform::keptChildren()) << "given up: the tracer holds its end";
            tracer.reset();
        }
        EXPECT_TRUE(waitFor([] { return platform::keptChildren() == 0; }));
    }
}

// A stand-in decoder that says what it was given: its open descriptors, its blocked signals
// and whether SIGUSR2 is ignored.
const char* const kInheritanceDecoder = "#!/usr/bin/python3\n"
                                        "import os, sys\n"
                                        "fds = []\n"
                                        "for fd in range(256):\n"
                                        "    try:\n"
                                        "        os.fstat(fd); fds.append(fd)\n"
                                        "    except OSError:\n"
                                        "        pass\n"
                                        "status = dict(line.split(':', 1) for line in open('/proc/self/status'))\n"
                                        "sys.stdout.write('%s %s %s' % (fds, status['SigBlk'].strip(),\n"
                                        "                 bool(int(status['SigIgn'], 16) & (1 << 11))))\n";

// Nothing of the service's reaches the decoder: not a descriptor left open across exec, not
// the signals it blocks, not one it ignores.
TEST_F(PatchStepTest, TheDecoderInheritsNoDescriptorAndNoSignalState)
{
    useDecoder(kInheritanceDecoder);
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game_)));
    const platform::Descriptor leaked(::open("/dev/null", O_RDONLY));
    struct sigaction ignore
    {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before
    {};
    ASSERT_EQ(0, ::sigaction(SIGUSR2, &ignore, &before));
    sigset_t blocked, mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask);
    const int result = updatemodule::runPatchDecodeW(folder, L"L.tqiv", L"L.pqiv", L"L", kRunning);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGUSR2, &before, nullptr);
    EXPECT_EQ(0, result);
    EXPECT_EQ("[0, 1, 2, 3] 0000000000000000 False", work_.read("game/L.tqiv"));
}

// A decoder that cannot start is reported as such (3, errno why), never as a decoder that ran
// and ended with 127.
TEST_F(PatchStepTest, ADecoderThatCannotStartIsReportedAsNotStarted)
{
    useDecoder(kEndingDecoder);
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game_)));
    updatemodule::setPatchProgram(work_.file("missing-decoder"));
    errno = 0;
    EXPECT_EQ(3, updatemodule::runPatchDecodeW(folder, L"L.tqiv", L"L.pqiv", L"L", kRunning));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(work_.exists("game/L.tqiv"));
    if (::geteuid() != 0)
        return;
    // Root's game, and the one id of the decoder's range is a process's already.
    updatemodule::setPatchProgram(work_.file("decoder"));
    const updatemoduletest::ProcessAs holder(2147483000u);
    ::setenv("ZELVO_QIV_DECODER_ID_FIRST", "2147483000", 1);
    ::setenv("ZELVO_QIV_DECODER_ID_COUNT", "1", 1);
    const int result = updatemodule::runPatchDecodeW(folder, L"L.tqiv", L"L.pqiv", L"L", kRunning);
    ::unsetenv("ZELVO_QIV_DECODER_ID_FIRST");
    ::unsetenv("ZELVO_QIV_DECODER_ID_COUNT");
    EXPECT_EQ(3, result);
    EXPECT_FALSE(work_.exists("game/L.tqiv"));
}

// A stand-in decoder that writes who it runs as: user, group and other groups.
const char* const kIdentityDecoder = "#!/usr/bin/python3\n"
                                     "import os, sys\n"
                                     "sys.stdout.write('%d %d %s' % (os.getuid(), os.getgid(), os.getgroups()))\n";

// Under root the decoder never runs as root: as the user the game folder was judged for, or as
// an id kept for the decoder where that is root itself, without root's groups.
TEST_F(PatchStepTest, TheDecoderRunsAsTheGameFoldersUserNeverAsRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the decoder's identity is dropped from root's";
    struct Case
    {
        const char* sessionUser; // nullptr: none, the walk judges for root itself
        unsigned owner;          // of the game folder and its files
        const char* identity;    // "kept": an id of the decoder's range
    };
    for (const Case& c : {Case{nullptr, 0, "kept"}, Case{"daemon", 1, "1 1 []"}})
    {
        SCOPED_TRACE(c.identity);
        testsupport::TempFolder work;
        const std::string game = work.folder("game");
        work.write("decoder", kIdentityDecoder);
        ::chmod(work.file("decoder").c_str(), 0755);
        updatemodule::setPatchProgram(work.file("decoder"));
        work.write("game/L", "source");
        work.write("game/L.pqiv", "patch");
        for (const char* name : {"game", "game/L", "game/L.pqiv"})
        {
            ASSERT_EQ(0, ::chown(work.file(name).c_str(), c.owner, c.owner));
        }
        std::unique_ptr<updatemoduletest::SessionUserSetting> user;
        if (c.sessionUser)
            user = std::make_unique<updatemoduletest::SessionUserSetting>(c.sessionUser);
        GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game)));
        ASSERT_TRUE(folder.isOpen());
        EXPECT_EQ(0, updatemodule::runPatchDecodeW(folder, L"L.tqiv", L"L.pqiv", L"L", kRunning));
        const std::string identity = work.read("game/L.tqiv");
        if (std::string(c.identity) != "kept")
        {
            EXPECT_EQ(c.identity, identity);
            continue;
        }
        // Root's game: an id of the decoder's own range, as user and group.
        unsigned uid = 0, gid = 0;
        char groups[8] = {};
        ASSERT_EQ(3, std::sscanf(identity.c_str(), "%u %u %7s", &uid, &gid, groups)) << identity;
        const updatemodule::DecoderIdRange range;
        EXPECT_GE(uid, range.first);
        EXPECT_LT(uid - range.first, range.count);
        EXPECT_EQ(uid, gid);
        EXPECT_STREQ("[]", groups);
    }
}

// The download is hashed into a copy of the module's own, and the copy is what is decoded: the
// user rewriting or replacing the file at its name afterwards changes nothing decoded.
TEST_F(PatchStepTest, WhatIsDecodedIsTheCopyThatWasHashed)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    const std::string oldData = testsupport::patternBytes(200000, 5);
    std::string newData = oldData;
    newData.replace(1000, 10, "0123456789");
    work.write("old", oldData);
    work.write("new", newData);
    work.write("other", "other bytes");
    peer(work, {"patch", work.file("old"), work.file("new"), work.file("game/L.pqiv")});
    peer(work, {"lzma", work.file("new"), work.file("game/Z.zqiv")});
    peer(work, {"lzma", work.file("other"), work.file("game/evil.zqiv")});
    work.write("game/L", oldData);
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game)));
    const std::string wanted = updatemoduletest::md5sum(work, work.file("new"));

    updatemodule::HashedCopy patch =
        updatemodule::hashed_copy(folder, L"L.pqiv", work.read("game/L.pqiv").size(), nullptr, kRunning);
    updatemodule::HashedCopy packed =
        updatemodule::hashed_copy(folder, L"Z.zqiv", work.read("game/Z.zqiv").size(), nullptr, kRunning);
    EXPECT_EQ(updatemoduletest::md5sum(work, work.file("game/L.pqiv")), patch.md5.text);
    EXPECT_EQ(updatemoduletest::md5sum(work, work.file("game/Z.zqiv")), packed.md5.text);
    struct stat info;
    ASSERT_EQ(0, ::fstat(patch.file.get(), &info));
    EXPECT_EQ(0u, info.st_nlink) << "the copy has no name anyone could open";
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ(::geteuid(), info.st_uid);

    // Rewritten in place (the user's own file), and replaced by a rename.
    work.write("game/L.pqiv", "not a patch");
    ASSERT_EQ(0, ::rename(work.file("game/evil.zqiv").c_str(), work.file("game/Z.zqiv").c_str()));
    EXPECT_EQ(0, updatemodule::runPatchDecodeW(folder, L"L.tqiv", patch.file.get(), L"L", kRunning));
    EXPECT_EQ(wanted, updatemodule::file_md5(folder, L"L.tqiv", nullptr, kRunning));
    EXPECT_EQ(0, updatemodule::runDecodeLZMA_W(folder, packed.file.get(), L"Z.tqiv", nullptr, kRunning));
    EXPECT_EQ(wanted, updatemodule::file_md5(folder, L"Z.tqiv", nullptr, kRunning));
    EXPECT_EQ("", updatemodule::hashed_copy(folder, L"missing", 0, nullptr, kRunning).md5.text);
}

// The user may make its download any size once it is whole (a hole of 64 GiB costs it
// nothing): root's copy is never larger than the list gives, and a file of another size is no
// copy at all.
TEST(HashedCopyTest, TheCopyNeverExceedsTheListedSize)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    const std::string listed = testsupport::patternBytes(100000, 7);
    work.write("game/P.pqiv", listed);
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game)));
    const std::uint64_t size = listed.size();
    EXPECT_FALSE(updatemodule::hashed_copy(folder, L"P.pqiv", size, nullptr, kRunning).md5.text.empty());
    for (const std::uint64_t grown : {size - 1, size + 1, std::uint64_t(64) << 30})
    {
        ASSERT_EQ(0, ::truncate(work.file("game/P.pqiv").c_str(), static_cast<off_t>(grown)));
        const updatemodule::HashedCopy copy = updatemodule::hashed_copy(folder, L"P.pqiv", size, nullptr, kRunning);
        EXPECT_EQ("", copy.md5.text) << grown;
        EXPECT_LT(copy.file.get(), 0) << grown;
    }
    // Grown while it is read: the copy stops at the limit.
    const platform::Descriptor source(folder.openRead(L"P.pqiv"));
    const platform::Descriptor copy(folder.openPrivate());
    EXPECT_EQ("", updatemodule::md5OfDescriptor(source.get(), nullptr, kRunning, copy.get(), size).text);
    struct stat info;
    ASSERT_EQ(0, ::fstat(copy.get(), &info));
    EXPECT_LE(static_cast<std::uint64_t>(info.st_size), size);
}

TEST(LinkSafetyTest, LinksPlantedInTheGameFolderAreNeverFollowed)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    const std::string outside = work.write("outside/secret", "keep me");
    work.write("plain", "new content");
    peer(work, {"lzma", work.file("plain"), work.file("game/L.zqiv")});
    ASSERT_EQ(0, ::symlink(outside.c_str(), work.file("game/L.tqiv").c_str()));
    ASSERT_EQ(0, ::symlink(outside.c_str(), work.file("game/L").c_str()));
    ASSERT_EQ(0, ::symlink(work.file("outside").c_str(), work.file("game/Data").c_str()));
    work.write("raw", package({entry("Data\\secret", 3)}, 1, "bad"));
    peer(work, {"lzma", work.file("raw"), work.file("game/pack.zqiv")});
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game)));

    // The link at L.tqiv is replaced by a new file, not written through.
    EXPECT_EQ(0, updatemodule::runDecodeLZMA_W(folder, L"L.zqiv", L"L.tqiv", nullptr, kRunning));
    EXPECT_EQ("new content", work.read("game/L.tqiv"));
    // L as a link is neither hashed, patched from, nor decoded into a linked folder.
    EXPECT_EQ("", updatemodule::file_md5(folder, L"L", nullptr, kRunning));
    EXPECT_EQ(2, updatemodule::runPatchDecodeW(folder, L"x.tqiv", L"L.zqiv", L"L", kRunning));
    EXPECT_EQ(10002, updatemodule::runDecodeLZMA_W(folder, L"L.zqiv", L"Data\\secret", nullptr, kRunning));
    EXPECT_EQ(1253, updatemodule::run_multi_decode_lzma_w(folder, kRunning, L"pack.zqiv"));
    EXPECT_EQ(0, folder.removeFile(L"L"));
    EXPECT_EQ("keep me", work.read(outside));
    struct stat info;
    EXPECT_EQ(0, ::lstat(work.file("game/Data").c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(LinkSafetyTest, NewFilesTakeTheGameFoldersOwnerAndAPlantedFifoDoesNotBlock)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.write("plain", "content");
    peer(work, {"lzma", work.file("plain"), work.file("game/L.zqiv")});
    ASSERT_EQ(0, ::mkfifo(work.file("game/fifo").c_str(), 0666));
    const bool root = ::geteuid() == 0;
    if (root)
    {
        // The download is the user's, as the module leaves it.
        ASSERT_EQ(0, ::chown(game.c_str(), 65534, 65534));
        ASSERT_EQ(0, ::chown(work.file("game/L.zqiv").c_str(), 65534, 65534));
    }
    const updatemoduletest::SessionUserSetting user("nobody");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game)));
    EXPECT_EQ(10002, updatemodule::runDecodeLZMA_W(folder, L"L.zqiv", L"Sub\\..\\x", nullptr, kRunning))
        << "a name leaving the folder is refused";
    ASSERT_EQ(0, folder.createParentFolders(L"Sub\\L.tqiv"));
    EXPECT_EQ(0, updatemodule::runDecodeLZMA_W(folder, L"L.zqiv", L"Sub\\L.tqiv", nullptr, kRunning));
    EXPECT_EQ(10001, updatemodule::runDecodeLZMA_W(folder, L"fifo", L"out", nullptr, kRunning));
    EXPECT_EQ("", updatemodule::file_md5(folder, L"fifo", nullptr, kRunning));
    if (root)
    {
        struct stat info;
        ASSERT_EQ(0, ::stat(work.file("game/Sub/L.tqiv").c_str(), &info));
        EXPECT_EQ(65534u, info.st_uid);
        ASSERT_EQ(0, ::stat(work.file("game/Sub").c_str(), &info));
        EXPECT_EQ(65534u, info.st_uid);
    }
}

TEST(LinkSafetyTest, EmptiedFoldersGoWithoutDescendingThroughLinks)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    work.folder("game/a/b/c");
    work.write("game/keep/file", "x");
    const std::string outside = work.write("outside/inner/file", "keep me");
    ASSERT_EQ(0, ::symlink(work.file("outside").c_str(), work.file("game/a/link").c_str()));
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game)));
    EXPECT_NE(0, folder.removeTree(L"", false));
    EXPECT_TRUE(work.exists("game/keep/file"));
    EXPECT_FALSE(work.exists("game/a/b"));
    EXPECT_EQ("keep me", work.read(outside));
    EXPECT_EQ(0, folder.removeTree(L"a", true));
    EXPECT_FALSE(work.exists("game/a"));
    EXPECT_EQ("keep me", work.read(outside));
}

// The descriptors of the process that name regular files and are open for writing (as its
// fdinfo gives their flags); regular counts the regular files it holds.
std::vector<std::string> regularFilesOpenForWriting(pid_t pid, int& regular)
{
    std::vector<std::string> writable;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
    {
        struct stat info;
        if (::stat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        ++regular;
        const std::string fd = entry.path().filename().string();
        std::ifstream fdinfo(proc + "/fdinfo/" + fd);
        std::string key;
        unsigned long flags = O_WRONLY;
        while (fdinfo >> key)
            if (key == "flags:")
            {
                fdinfo >> std::oct >> flags;
                break;
            }
        if ((flags & O_ACCMODE) != O_RDONLY)
            writable.push_back(fd + " -> " + std::filesystem::read_symlink(entry.path()).string());
    }
    return writable;
}

// The decoder's user, tracing it, has what it holds: the patch is root's copy (open for
// writing where root made it) and the source the user's file, and neither may be written
// through the decoder.
TEST_F(PatchStepTest, ASeizedDecoderHoldsNoRegularFileOpenForWriting)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the decoder runs as another user, who traces it";
    useDecoder(kHangingDecoder);
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game_)));
    updatemodule::HashedCopy patch = updatemodule::hashed_copy(folder, L"L.pqiv", 5, nullptr, kRunning);
    ASSERT_GE(patch.file.get(), 0);
    ASSERT_EQ(O_RDWR, ::fcntl(patch.file.get(), F_GETFL) & O_ACCMODE) << "root's copy is written here";
    std::atomic<bool> running{true};
    std::atomic<pid_t> decoder{0};
    const updatemodule::DecodedBlock seen = notingDecoder(decoder);
    std::atomic<int> result{-1};
    std::thread run([&] {
        const platform::Descriptor output(folder.openPrivate());
        result = updatemodule::runPatchDecodeW(folder, output.get(), patch.file.get(), L"L", running, seen);
    });
    const bool started = waitFor([&] { return decoder != 0; });
    int regular = 0;
    std::vector<std::string> writable;
    if (started)
    {
        platform::testing::Tracer tracer(decoder, true);
        EXPECT_TRUE(tracer.seized());
        writable = regularFilesOpenForWriting(decoder, regular);
        running = false;
        run.join();
    }
    else
    {
        running = false;
        run.join();
        FAIL() << "the decoder never wrote";
    }
    EXPECT_EQ(1300, result);
    EXPECT_GE(regular, 2) << "the patch and the source";
    EXPECT_EQ(std::vector<std::string>(), writable);
    EXPECT_TRUE(waitFor([] { return platform::keptChildren() == 0; }));
}

std::size_t openDescriptors()
{
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
}

// Decoders whose users trace them and never let them go are given up when cancelled: the
// service keeps no descriptor for any of them, however many there are.
TEST_F(PatchStepTest, ManySeizedDecodersCancelledLeaveNoDescriptorEach)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the decoders run as other users, who trace them";
    constexpr int kDecoders = 30;
    // Lighter than the Python one: thirty start at once. exec keeps the pid it wrote.
    useDecoder("#!/bin/sh\necho $$\nexec sleep 60\n");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game_)));
    const std::size_t before = openDescriptors();
    std::atomic<bool> running{true};
    std::vector<std::atomic<pid_t>> decoders(kDecoders);
    std::vector<std::atomic<int>> results(kDecoders);
    std::vector<std::thread> runs;
    for (int i = 0; i < kDecoders; ++i)
    {
        decoders[i] = 0;
        results[i] = -1;
        runs.emplace_back([&, i] {
            const updatemodule::DecodedBlock seen = [&](const std::uint8_t* bytes, std::size_t count) {
                if (decoders[i] == 0)
                    decoders[i] = pidOf(std::string(reinterpret_cast<const char*>(bytes), count));
            };
            const platform::Descriptor output(folder.openPrivate());
            const platform::Descriptor patch(folder.openRead(L"L.pqiv"));
            results[i] = updatemodule::runPatchDecodeW(folder, output.get(), patch.get(), L"L", running, seen);
        });
    }
    const bool started = waitFor([&] {
        return std::all_of(decoders.begin(), decoders.end(), [](const std::atomic<pid_t>& pid) { return pid != 0; });
    });
    std::vector<std::unique_ptr<platform::testing::Tracer>> tracers;
    for (int i = 0; started && i < kDecoders; ++i)
    {
        tracers.push_back(std::make_unique<platform::testing::Tracer>(decoders[i], true));
        EXPECT_TRUE(tracers.back()->seized()) << i;
    }
    const auto stoppedAt = std::chrono::steady_clock::now();
    running = false;
    for (std::thread& run : runs)
        run.join();
    ASSERT_TRUE(started) << "not every decoder wrote";
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(10));
    for (int i = 0; i < kDecoders; ++i)
        EXPECT_EQ(1300, results[i]) << i;
    EXPECT_EQ(static_cast<std::size_t>(kDecoders), platform::keptChildren()) << "the tracers hold every end";
    EXPECT_LE(openDescriptors(), before + 3);
    tracers.clear();
    EXPECT_TRUE(waitFor([] { return platform::keptChildren() == 0; }));
}

// What root takes from a decoder or a package is no more than the list gives: an LZMA file or
// a package that decodes to more, or a package entry longer than its file is listed, is cut
// there, and fails as a wrong result does (the entry takes no name, nor is it checked).
TEST(OutputBoundTest, LzmaAndPackageOutputStopAtTheListedSize)
{
    testsupport::TempFolder work;
    const std::string game = work.folder("game");
    const std::string big(200000, 'b');
    const std::string raw = package({entry("a.bin", 3), entry("b.bin", big.size())}, 2, "aaa" + big);
    work.write("game/plain.zqiv", lzmaKnownSize(big));
    work.write("game/pack.zqiv", lzmaKnownSize(raw));
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game)));
    std::vector<std::wstring> checked;
    const updatemodule::EntryCheck check = [&](const std::wstring& name, const std::string&) {
        checked.push_back(name);
        return true;
    };
    struct Case
    {
        const char* name;
        std::uint64_t most;      // the listed size of the decoded file or package
        std::uint64_t entryMost; // of b.bin
        int result;
        std::vector<std::wstring> named; // the package entries named
    };
    const Case cases[] = {
        {"lzma as listed", big.size(), 0, 0, {}},
        {"lzma longer than listed", big.size() - 1, 0, updatemodule::outputTooLong, {}},
        {"package as listed", raw.size(), big.size(), 0, {L"a.bin", L"b.bin"}},
        {"package entry longer than listed", raw.size(), big.size() - 1, 0, {L"a.bin"}},
        {"package longer than listed", raw.size() - 1, big.size(), updatemodule::outputTooLong, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        checked.clear();
        ::unlink(work.file("game/a.bin").c_str());
        ::unlink(work.file("game/b.bin").c_str());
        if (std::string(c.name).rfind("lzma", 0) == 0)
        {
            const platform::Descriptor input(folder.openRead(L"plain.zqiv"));
            const platform::Descriptor output(folder.openPrivate());
            std::uint64_t seen = 0;
            const updatemodule::DecodedBlock count = [&](const std::uint8_t*, std::size_t n) { seen += n; };
            EXPECT_EQ(c.result,
                      updatemodule::runDecodeLZMA_W(input.get(), output.get(), nullptr, kRunning, count, c.most));
            struct stat info;
            ASSERT_EQ(0, ::fstat(output.get(), &info));
            EXPECT_LE(static_cast<std::uint64_t>(info.st_size), c.most);
            EXPECT_LE(seen, c.most);
            continue;
        }
        const platform::Descriptor input(folder.openRead(L"pack.zqiv"));
        const updatemodule::EntryBound bound = [&](const std::wstring& name) {
            return name == L"b.bin" ? c.entryMost : std::uint64_t(3);
        };
        EXPECT_EQ(c.result, updatemodule::run_multi_decode_lzma_w(folder, kRunning, input.get(), check, c.most, bound));
        EXPECT_EQ(c.named, checked);
        std::vector<std::wstring> named;
        for (const char* name : {"a.bin", "b.bin"})
            if (work.exists("game/" + std::string(name)))
                named.push_back(utf8ToWide(name));
        EXPECT_EQ(c.named, named);
    }
}

// A full volume is told from a bad file: the steps say so (1302), so that the run reports the
// lack of space, not a decoding error.
TEST_F(PatchStepTest, AFullVolumeIsReportedAsSuch)
{
    useDecoder("#!/usr/bin/python3\n"
               "import sys\n"
               "sys.stdout.buffer.write(b'x' * 1000)\n");
    work_.write("game/plain.zqiv", lzmaKnownSize(std::string(100000, 'p')));
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(game_)));
    // Every write to it fails with ENOSPC.
    const platform::Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.get(), 0);
    const platform::Descriptor input(folder.openRead(L"plain.zqiv"));
    EXPECT_EQ(updatemodule::outputNoSpace, updatemodule::runDecodeLZMA_W(input.get(), full.get(), nullptr, kRunning));
    const platform::Descriptor patch(folder.openRead(L"L.pqiv"));
    EXPECT_EQ(updatemodule::outputNoSpace,
              updatemodule::runPatchDecodeW(folder, full.get(), patch.get(), L"L", kRunning));
}

} // namespace
