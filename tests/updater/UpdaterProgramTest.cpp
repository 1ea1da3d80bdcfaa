// zelvoupdater as a real process: its command line and exit codes, an install and an
// uninstall from nginx into a C: drive mapped to a temporary folder, the events link against
// a listener that records the link's bytes and sends commands, a console signal, and the
// adapter of a multi-staged distribution.
#include "tests/distribution/DistributionBuilder.h"
#include "tests/support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using distributiontest::DistributionBuilder;
using distributiontest::Item;
using testing::HasSubstr;

// The installed program, its properties file beside it.
std::string updaterProgram()
{
    // Without ZELVO_INSTALLED_DIR the program is taken from the working directory, as the relative
    // path ./zelvoupdater.
    const char* installed = std::getenv("ZELVO_INSTALLED_DIR");
    return std::string(installed != nullptr ? installed : ".") + "/zelvoupdater";
}

// The service's events listener as the updater sees it: accepts one connection, records
// every frame it receives, and lets the test answer with commands.
class RecordingListener
{
public:
    using Reaction = std::function<void(RecordingListener&, const std::string& frame)>;

    // Port 0 lets the system pick a free port, which port() then reports. The socket already
    // listens before the thread starts, so an updater may connect as soon as the constructor has
    // returned, even if serve() has not reached its accept yet.
    explicit RecordingListener(Reaction reaction = nullptr)
        : server_(Poco::Net::SocketAddress("127.0.0.1", 0))
        , reaction_(std::move(reaction))
    {
        thread_ = std::thread([this] { serve(); });
    }

    // Shutting the accepted connection down makes a blocked receiveBytes() in serve() return, so
    // that the join below can finish. connected_ tells a real connection from the default-made
    // peer_, which has nothing to shut down.
    ~RecordingListener()
    {
        server_.close();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connected_)
                peer_.shutdown();
        }
        // The thread uses the members, so it has to end before they are destroyed; a std::thread
        // destroyed while still joinable would also terminate the program.
        thread_.join();
    }

    std::uint16_t port() const { return server_.address().port(); }

    // Returns a copy made under the lock, because serve() may append a frame and move the vector's
    // storage while the test is reading.
    std::vector<std::string> frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

    // The raw bytes of the whole connection.
    std::string bytes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

    // Frames the command in the format serve() decodes: two length bytes, then the text. It writes
    // to peer_, so a connection must exist; a reaction may call it because serve() has set peer_
    // before the first frame is read.
    void sendCommand(const std::string& name)
    {
        const std::string text = "{\"name\":\"" + name + "\"}";
        std::string frame;
        // Low byte first: the 15 characters of {"name":"stop"} go out behind the bytes 0x0f 0x00.
        // Two bytes hold lengths up to 65535; a longer text would lose the upper bits of its
        // length here.
        frame += static_cast<char>(text.size() & 0xff);
        frame += static_cast<char>(text.size() >> 8);
        frame += text;
        peer_.sendBytes(frame.data(), static_cast<int>(frame.size()));
    }

    bool accepted() const { return accepted_; }

private:
    // Runs on thread_ for the one connection it accepts. TCP keeps no frame borders, so the
    // received bytes gather in pending and are cut into frames there: one chunk may hold half a
    // frame or several. The loop ends when the updater closes the connection or the destructor
    // shuts it down.
    void serve()
    {
        try
        {
            Poco::Net::StreamSocket peer = server_.acceptConnection();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Poco sockets are handles to a shared implementation, so peer and peer_ are the
                // same connection. The flag changes under the same lock, so the destructor sees
                // both or neither.
                peer_ = peer;
                connected_ = true;
            }
            accepted_ = true;
            char chunk[4096];
            std::string pending;
            int n = 0;
            while ((n = peer_.receiveBytes(chunk, sizeof chunk)) > 0)
            {
                pending.append(chunk, static_cast<std::size_t>(n));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Stored before any frame is cut out, so bytes_ also holds what never became a
                    // whole frame. The test of the events link compares it with frames_ to find
                    // stray bytes.
                    bytes_.append(chunk, static_cast<std::size_t>(n));
                }
                while (pending.size() >= 2)
                {
                    // Low byte first: 0x0f 0x01 gives 15 + 256 = 271. The casts to unsigned char
                    // matter for bytes above 0x7f, which a signed char would extend to a negative
                    // number and so to a huge length.
                    const std::size_t length =
                        static_cast<unsigned char>(pending[0]) | (static_cast<unsigned char>(pending[1]) << 8);
                    // The rest of the frame is still on its way. Its length bytes stay in pending
                    // and are read again after the next chunk.
                    if (pending.size() < length + 2)
                        break;
                    const std::string frame = pending.substr(2, length);
                    pending.erase(0, length + 2);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        frames_.push_back(frame);
                    }
                    // Called without the lock, since a reaction may call frames() or bytes(),
                    // which take the same non-recursive mutex. Nothing more is read until the
                    // reaction returns, so reactions run one at a time and in frame order.
                    if (reaction_)
                        reaction_(*this, frame);
                }
            }
        }
        catch (const std::exception&)
        {
        }
    }

    Poco::Net::ServerSocket server_;
    Reaction reaction_;
    // Guards frames_ and bytes_, and the hand-over of peer_ and connected_ to the destructor;
    // mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    Poco::Net::StreamSocket peer_;
    bool connected_ = false;
    std::atomic<bool> accepted_{false};
    std::vector<std::string> frames_;
    std::string bytes_;
    std::thread thread_;
};

// Gives each test its own folders: work holds the updater's machine root, C: drive, logs and
// output, and served holds what the web server offers. A plain install calls serve(), startNginx()
// and run() in that order, because url() needs the server that startNginx() makes.
class UpdaterProgramTest : public ::testing::Test
{
protected:
    UpdaterProgramTest()
    {
        served.folder("www");
        // The Linux folder behind C:, so that what the updater installs as
        // C:\Games\Demo\readme.txt is checked as drive + "/Games/Demo/readme.txt".
        drive = work.folder("drive_c");
        work.folder("root");
        work.folder("logs");
    }

    // The environment of a run: a private machine root, C: on a temporary folder.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> entries = {"ZELVO_ROOT=" + work.file("root"), "ZELVO_DRIVES=C=" + drive,
                                            "ADAPTER_RECORD=" + work.file("adapter-frames.txt")};
        // What a single test needs on top, such as ZELVO_UPDATER_TOKEN. The runs that pass no
        // token expect a registration frame with the id alone.
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    }

    std::vector<std::string> command(const std::vector<std::string>& options) const
    {
        // log() depends on these two options: the name run in the logs folder becomes the
        // logs/run.log that it reads.
        std::vector<std::string> argv = {updaterProgram(), "--log-dir=" + work.file("logs"), "--log-file=run"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    // Runs the updater to its end, with a limit of 300 s, and hands back its exit status and both
    // outputs. Runs within one test share the machine root, the drive and the log folder, so a
    // second run finds what the first installed; the uninstall and the rerun tests build on that.
    testsupport::ProgramResult run(const std::vector<std::string>& options, const std::vector<std::string>& extra = {})
    {
        return testsupport::runProgram(command(options), work.folder("out"), 300s, environment(extra));
    }

    std::string log() const { return work.read(work.file("logs/run.log")); }

    // A distribution of the game served at /game/<version>/; slow makes nginx send it at
    // 256 KB/s so that a run lasts a few seconds.
    void serve(const std::vector<Item>& items, const std::string& adapter = std::string())
    {
        // The folder below www is also the URL path: www is the root of nginx, so www/game/1.0.5
        // answers at the /game/1.0.5/ that url() names. The empty list is the items to delete,
        // which the deletion test fills with data\a.bin.
        DistributionBuilder(served, "www/game/1.0.5").write("1.0.5", items, "full", "live", {}, std::string(), adapter);
    }

    void startNginx(bool slow)
    {
        testsupport::NginxOptions options;
        options.root = served.file("www");
        // nginx applies limit_rate to each response. At 256 KB/s the 2,500,000 bytes of slowGame()
        // take about 9.5 s over one connection, which leaves time for commands and signals; a
        // client with two connections would get twice the rate.
        if (slow)
            options.serverDirectives = "limit_rate 256k;";
        nginx = std::make_unique<testsupport::NginxServer>(options, work.folder("nginx"));
    }

    // Needs startNginx() first, as nginx is null until then.
    std::string url() const { return "--url=" + nginx->httpUrl("/game/1.0.5/"); }

    static Item item(const std::string& path, const std::string& content, bool compressed)
    {
        Item made;
        made.path = path;
        made.content = content;
        made.compressed = compressed;
        return made;
    }

    // Covers a short text, a compressed file and an uncompressed binary. patternBytes() gives the
    // same bytes for the same arguments, so a test rebuilds the expected content by repeating
    // them, such as 300000 and 2 for a.bin.
    static std::vector<Item> smallGame()
    {
        return {item("readme.txt", "hello", false), item("data\\a.bin", testsupport::patternBytes(300000, 2), true),
                item("data\\b.bin", testsupport::patternBytes(70000, 3), false)};
    }

    // Stored uncompressed, so that all 2,500,000 bytes cross the slow connection.
    static std::vector<Item> slowGame()
    {
        return {item("data\\big.bin", testsupport::patternBytes(2500000, 4), false)};
    }

    testsupport::TempFolder work{"zelvo-updater"};
    testsupport::TempFolder served{"zelvo-served"};
    std::string drive;
    // Declared after the folders, so it is destroyed before them and the server does not outlive
    // the files it serves.
    std::unique_ptr<testsupport::NginxServer> nginx;
};

// ---- command line ----

struct CommandLineCase
{
    // Becomes part of the test's name, so it has to be unique in its suite and made of letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> options;
    int status; // -1: accepted, whatever the work's outcome
};

class CommandLineTest : public UpdaterProgramTest, public ::testing::WithParamInterface<CommandLineCase>
{};

TEST_P(CommandLineTest, ExitsWithTheDocumentedCode)
{
    // The options of the case are the whole command line here; command() would add the two log
    // options to it.
    std::vector<std::string> argv = {updaterProgram()};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    const testsupport::ProgramResult result = testsupport::runProgram(argv, work.folder("out"), 120s, environment());
    // A case with -1 only asks that its options were accepted, which means any code but 78, the
    // one the refused command lines expect. The work itself may still fail, as it does with 70 in
    // workFails.
    if (GetParam().status < 0)
        EXPECT_NE(78, result.status) << result.output << result.errors;
    else
        EXPECT_EQ(GetParam().status, result.status) << result.output << result.errors;
}

// unknownOption gives both --url and --dest, so a missing option cannot be the reason for its 78.
// uninstallAndFullWithoutArgument leaves out the arguments of --full and -U, which are optional.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(CommandLineCase{"helpAlone", {"--help"}, 0}, CommandLineCase{"helpShort", {"-h"}, 0},
                      CommandLineCase{"missingUrl", {"--dest=C:\\Games\\Demo"}, 78},
                      CommandLineCase{"missingDest", {"--url=http://127.0.0.1:1/"}, 78},
                      CommandLineCase{"unknownOption", {"--url=x", "--dest=C:\\Games\\Demo", "--bogus=1"}, 78},
                      CommandLineCase{"missingArgument", {"--url", "--dest=C:\\Games\\Demo"}, 78},
                      // A source that does not exist: accepted options, failed work.
                      CommandLineCase{"uninstallAndFullWithoutArgument",
                                      {"--url=C:\\nowhere", "--dest=C:\\Games\\None", "--full", "-U"},
                                      -1},
                      CommandLineCase{"workFails", {"--url=C:\\nowhere", "--dest=C:\\Games\\None"}, 70}),
    [](const ::testing::TestParamInfo<CommandLineCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(UpdaterProgramTest, HelpListsEveryOptionOnStandardOutput)
{
    const testsupport::ProgramResult result =
        testsupport::runProgram({updaterProgram(), "--help"}, work.folder("out"), 120s, environment());
    ASSERT_EQ(0, result.status);
    // The searched text includes the form of the argument: =value where it must be given, [=value]
    // where it may be left out. An option that changes from one form to the other fails here too.
    for (const char* option : {"--help", "--progress=value", "--log-dir=value", "--log-file=value", "--game-id=value",
                               "--server-port=value", "--progress-update-freq=value", "--url=value", "--dest=value",
                               "--uninstall[=value]", "--full[=value]", "--name=value", "--handle=value"})
        EXPECT_THAT(result.output, HasSubstr(option));
    EXPECT_THAT(result.output, HasSubstr("usage: zelvoupdater [options] ..."));
}

// ---- install and uninstall ----

TEST_F(UpdaterProgramTest, InstallsFromNginxIntoTheMappedDriveAndUninstalls)
{
    serve(smallGame());
    startNginx(false);
    const testsupport::ProgramResult installed = run({url(), "--dest=C:\\Games\\Demo"});
    ASSERT_EQ(0, installed.status) << installed.output << installed.errors << log();
    EXPECT_EQ("hello", work.read(drive + "/Games/Demo/readme.txt"));
    // This item is served compressed, so the file on disk has to be the decoded content. The
    // backslash in its path has become a folder border: data\a.bin is data/a.bin below the drive.
    EXPECT_EQ(testsupport::patternBytes(300000, 2), work.read(drive + "/Games/Demo/data/a.bin"));
    EXPECT_EQ(testsupport::patternBytes(70000, 3), work.read(drive + "/Games/Demo/data/b.bin"));
    EXPECT_THAT(log(), HasSubstr("Updating from: " + nginx->httpUrl("/game/1.0.5/")));

    const testsupport::ProgramResult removed = run({url(), "--dest=C:\\Games\\Demo", "--uninstall"});
    ASSERT_EQ(0, removed.status) << removed.output << removed.errors << log();
    EXPECT_FALSE(work.exists(drive + "/Games/Demo/readme.txt"));
    EXPECT_FALSE(work.exists(drive + "/Games/Demo/data/a.bin"));
    EXPECT_THAT(log(), HasSubstr("Uninstalling from: C:\\Games\\Demo"));
}

// ---- events link ----

const std::regex progressPattern(
    R"(\{"name": "progress", "percent": "[0-9]+\.[0-9]{2}", "stage": [0-9]+, "proc_vol": [0-9]+, "totl_vol": [0-9]+, )"
    R"("ci_proc_vol": [0-9]+, "ci_tot_vol": [0-9]+, "speed": [0-9]+, "eta": -?[0-9]+, "type": "[A-Za-z0-9]+", )"
    R"("item": "[^"]*", "stages": \[(\{"stageSize": [0-9]+, "updateDownloaded": [0-9]+, "updateSize": [0-9]+\}(, )?)*\]\})");

// A successful run talks to its service in a fixed order: one registration, then progress events,
// then one exit event. The test checks both ends first, then everything between them, then the raw
// bytes.
TEST_F(UpdaterProgramTest, EventsLinkCarriesRegistrationProgressAndExitInOrder)
{
    serve(smallGame());
    startNginx(false);
    RecordingListener listener;
    const testsupport::ProgramResult result =
        run({url(), "--dest=C:\\Games\\Demo", "--game-id=7", "--server-port=" + std::to_string(listener.port()),
             "--progress=brief", "--progress-update-freq=50"},
            {"ZELVO_UPDATER_TOKEN=run-token-1"});
    ASSERT_EQ(0, result.status) << result.output << result.errors << log();
    const std::vector<std::string> frames = listener.frames();
    // Registration, at least one progress event and exit; front(), back() and the loop below rely
    // on these.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(R"({"registration_id": 7, "registration_token": "run-token-1"})", frames.front());
    EXPECT_EQ(R"({"name": "exit", "code": 0})", frames.back());
    bool calculationFinished = false;
    // Skips the first and the last frame, checked above: with 5 frames it visits 1 to 3. Each of
    // them has to match the progress pattern, so an error event in a successful run fails here.
    for (std::size_t i = 1; i + 1 < frames.size(); ++i)
    {
        EXPECT_TRUE(std::regex_match(frames[i], progressPattern)) << frames[i];
        calculationFinished |= frames[i].find("\"type\": \"CalculationFinished\"") != std::string::npos;
    }
    EXPECT_TRUE(calculationFinished);
    // The bytes on the wire are the frames, nothing else: two length bytes before each text.
    std::string expected;
    // Bytes after the exit frame that make no whole frame would stay in serve()'s pending and show
    // only in bytes(). The braces build a string of two characters; parentheses would make
    // std::string read them as a count and a fill character.
    for (const std::string& frame : frames)
        expected += std::string{static_cast<char>(frame.size() & 0xff), static_cast<char>(frame.size() >> 8)} + frame;
    EXPECT_EQ(expected, listener.bytes());
    // The token never reaches the log.
    EXPECT_THAT(log(), testing::Not(HasSubstr("run-token-1")));
}

struct CommandScriptCase
{
    const char* name;
    std::vector<std::string> commands; // sent one by one, each after the next "Download" progress
    int status;
};

class EventsCommandTest : public UpdaterProgramTest, public ::testing::WithParamInterface<CommandScriptCase>
{};

// The script is timed by the run's own events instead of by sleeps: the listener's reaction sends
// the next command when a Download event arrives, and the slow server keeps such events coming.
TEST_P(EventsCommandTest, CommandsReachTheRunThroughTheInterruptionToken)
{
    serve(slowGame());
    startNginx(true);
    std::vector<std::string> commands = GetParam().commands;
    std::size_t next = 0;
    int downloadsSinceLast = 0;
    // The reaction runs on the listener's thread and holds references to commands, next and
    // downloadsSinceLast. They are declared before the listener, so its destructor joins the
    // thread while they still exist.
    RecordingListener listener([&](RecordingListener& self, const std::string& frame) {
        if (next >= commands.size() || frame.find("\"type\": \"Download\"") == std::string::npos)
            return;
        // Waits until the download has moved at all. The quote before proc_vol keeps "ci_proc_vol"
        // from matching, and the comma makes the number exactly 0.
        if (frame.find("\"proc_vol\": 0,") != std::string::npos)
            return;
        // A few events between commands, so the run sees each one in its own state.
        if (next > 0 && ++downloadsSinceLast < 3)
            return;
        // In pauseThenResume, pause leaves with the first event that counts, the next two raise
        // the counter to 1 and 2, and the third makes it 3 and sends resume. A paused run
        // therefore has to go on sending Download events, or the second command would not leave.
        downloadsSinceLast = 0;
        self.sendCommand(commands[next++]);
    });
    const testsupport::ProgramResult result =
        run({url(), "--dest=C:\\Games\\Demo", "--game-id=9", "--server-port=" + std::to_string(listener.port()),
             "--progress=brief", "--progress-update-freq=100"});
    EXPECT_EQ(GetParam().status, result.status) << result.output << result.errors << log();
    // A run that ended before the whole script was sent fails here, even if its exit code is the
    // expected one.
    EXPECT_EQ(commands.size(), next);
    const std::vector<std::string> frames = listener.frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(R"({"registration_id": 9})", frames.front());
    EXPECT_EQ("{\"name\": \"exit\", \"code\": " + std::to_string(GetParam().status) + "}", frames.back());
    if (GetParam().status == 70)
    {
        // The error event comes directly before the exit event. The two matchers below fix its
        // start and its end and leave the rest of the description open.
        const std::string& error = frames[frames.size() - 2];
        EXPECT_THAT(error, testing::StartsWith(
                               R"({"name": "error", "type": "class Interrupted", "desc": "Interruption exception)"));
        EXPECT_THAT(error, testing::EndsWith(R"(, "code": 1})"));
        EXPECT_THAT(log(), HasSubstr("Updater has been stopped by user."));
    }
    else
    {
        // Pausing and resuming must neither lose nor repeat a part of the file, so the whole
        // content is compared.
        EXPECT_EQ(testsupport::patternBytes(2500000, 4), work.read(drive + "/Games/Demo/data/big.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, EventsCommandTest,
                         ::testing::Values(CommandScriptCase{"stop", {"stop"}, 70},
                                           CommandScriptCase{"pauseThenStop", {"pause", "stop"}, 70},
                                           CommandScriptCase{"pauseThenResume", {"pause", "resume"}, 0}),
                         [](const ::testing::TestParamInfo<CommandScriptCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// An updater given an id and a port does not work on without its service: a refused link ends the
// run with 70 before readme.txt is installed.
TEST_F(UpdaterProgramTest, RefusedConnectionStopsTheRunAndSendsNothing)
{
    serve(smallGame());
    startNginx(false);
    std::uint16_t closedPort = testsupport::freePort();
    const testsupport::ProgramResult result = run({url(), "--dest=C:\\Games\\Demo", "--game-id=7",
                                                   "--server-port=" + std::to_string(closedPort), "--progress=brief"});
    EXPECT_EQ(70, result.status);
    EXPECT_THAT(log(), HasSubstr("ERROR: Connect failed: "));
    EXPECT_THAT(log(), HasSubstr("Failed to connect through IPC with ID: 7"));
    EXPECT_FALSE(work.exists(drive + "/Games/Demo/readme.txt"));
}

// ---- a volume without room ----

// Whatever step runs out of room, the service hears one failure for it: the disk is full (the
// error event's code 112), never a stop, and the run ends with 70.
Item plainItem(const std::string& path, const std::string& content, bool compressed)
{
    // Builds the same as the fixture's item(), which is a protected member and so out of reach for
    // the table of cases below, outside any test class.
    Item made;
    made.path = path;
    made.content = content;
    made.compressed = compressed;
    return made;
}

// The item and the volume are chosen together, so that the step the case is named after is the one
// that runs out of room.
struct NoRoomCase
{
    const char* name;
    Item item;
    const char* volume;  // the size of the tmpfs C:\Games is on
    const char* failure; // what the failed step says
};

// Found by GoogleTest when it prints the parameter; without it the message would show the raw
// bytes of the struct.
void PrintTo(const NoRoomCase& c, std::ostream* os)
{
    *os << c.name;
}

class NoRoomTest : public UpdaterProgramTest, public ::testing::WithParamInterface<NoRoomCase>
{};

TEST_P(NoRoomTest, ReportsTheDiskFullAndExits70)
{
    const std::string games = work.folder("drive_c/Games");
    const std::vector<std::string> mount = {
        "/usr/bin/mount", "-t", "tmpfs", "-o", std::string("size=") + GetParam().volume, "tmpfs", games};
    // The user is checked first, so mount is not even tried without root. A mount that root is
    // refused, as may happen in a container, skips the test as well.
    if (::geteuid() != 0 || testsupport::runProgram(mount, work.path()).status != 0)
        GTEST_SKIP() << "needs root: the game folder is on a small tmpfs of its own";
    // Its destructor unmounts on every way out of the test, a failed ASSERT included, and before
    // the fixture's folders are destroyed. The -l detaches the volume even if something still has
    // a file open on it.
    struct Unmount
    {
        const testsupport::TempFolder& folder;
        std::string path;
        ~Unmount() { testsupport::runProgram({"/usr/bin/umount", "-l", path}, folder.path()); }
    } unmount{work, games};
    // The one item alone: no other download runs beside the step that fails.
    serve({GetParam().item});
    startNginx(false);
    RecordingListener listener;
    const testsupport::ProgramResult result =
        run({url(), "--dest=C:\\Games\\Demo", "--game-id=7", "--server-port=" + std::to_string(listener.port())});
    EXPECT_EQ(70, result.status) << result.output << result.errors << log();
    const std::vector<std::string> frames = listener.frames();
    ASSERT_GE(frames.size(), 3u) << log();
    EXPECT_THAT(frames[frames.size() - 2],
                testing::StartsWith(R"({"name": "error", "type": "class DiskFullError", "desc": "Disk full error: )"));
    EXPECT_THAT(frames[frames.size() - 2], HasSubstr(GetParam().failure));
    EXPECT_THAT(frames[frames.size() - 2], testing::EndsWith(R"(, "code": 112})"));
    EXPECT_EQ(R"({"name": "exit", "code": 70})", frames.back());
    // A retry would log how many tries are left. With a full disk the first failure has to be the
    // final one.
    EXPECT_THAT(log(), testing::Not(HasSubstr("tries left"))) << "a download was tried again";
}

// Download: 400000 bytes exceed the 262144 of a 256k volume. Decoding: 400000 equal letters
// compress to very little, so the download fits and the decoded file does not. Copy: 200000 bytes
// fit once into the 307200 of 300k, but the container and the copy beside it would need 400000.
INSTANTIATE_TEST_SUITE_P(
    Steps, NoRoomTest,
    ::testing::Values(
        // The download of a file that does not fit.
        NoRoomCase{"Download", plainItem("data\\big.bin", testsupport::patternBytes(400000, 6), false), "256k",
                   "Failed to set end of file"},
        // A small download whose LZMA decoding does not fit.
        NoRoomCase{"Decoding", plainItem("data\\zeros.bin", std::string(400000, 'z'), true), "256k", "SZ_ERROR_WRITE"},
        // A download that fits, but not its copy out of the container beside it.
        NoRoomCase{"Copy", plainItem("data\\big.bin", testsupport::patternBytes(200000, 7), false), "300k",
                   "Failed to write into file"}),
    [](const ::testing::TestParamInfo<NoRoomCase>& paramInfo) { return std::string(paramInfo.param.name); });

// ---- console signal ----

TEST_F(UpdaterProgramTest, CtrlCStopsTheRunWithExitCode70)
{
    serve(slowGame());
    startNginx(true);
    // A ChildProcess instead of run(), which would return only after the updater has ended, too
    // late for a signal.
    testsupport::ChildProcess updater(command({url(), "--dest=C:\\Games\\Demo"}), work.folder("out"), environment());
    // Once the run has started, the signal arrives in the middle of the slow download.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log().find("Updating from:") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // Half a second at 256 KB/s is about 128 KB of the 2,500,000 bytes, so the download is far
    // from finished when the signal comes.
    std::this_thread::sleep_for(500ms);
    updater.signal(SIGINT);
    const std::optional<int> status = updater.wait(120s);
    // Empty if the updater is still running after 120 s; the status is dereferenced next.
    ASSERT_TRUE(status.has_value());
    // A SIGINT that nobody handles would end the process by the signal itself; the 70 shows that
    // the updater caught it and left by its own exit.
    EXPECT_EQ(70, *status) << updater.output() << updater.errors();
    EXPECT_THAT(log(), HasSubstr("Updater has been stopped by user."));
    EXPECT_THAT(log(), HasSubstr("INTERRUPTED: "));
}

// ---- a kill before the deleted items ----

// Serves the files under www and holds back the deleted-items list until released.
class HoldingServer
{
public:
    explicit HoldingServer(const testsupport::TempFolder& served)
        : served_(served)
        , server_([this](const testsupport::ScriptedServer::Request& request) { return answer(request); })
    {
    }

    // Lets go of a handler still waiting in answer() before server_ is destroyed; otherwise that
    // thread would wait for a release that nobody can give any more.
    ~HoldingServer() { release(); }

    std::string url(const std::string& path) const { return server_.url(path); }

    // Returns false after 120 s without the request. asked_ stays set, so a request that came
    // before this call counts as well.
    bool waitUntilListAsked()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 120s, [this] { return asked_; });
    }

    // Stays in force: later requests for the list pass straight through, which the rerun after the
    // kill relies on.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    testsupport::ScriptedServer::Reply answer(const testsupport::ScriptedServer::Request& request)
    {
        // Cuts off a query string. Without a question mark find() gives npos, and substr() then
        // keeps the whole target.
        const std::string target = request.target.substr(0, request.target.find('?'));
        if (target.find("/delete.txt") != std::string::npos)
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Announced before the wait. The wait gives the mutex up while it sleeps, so the test
            // can see asked_ and later call release().
            asked_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        const std::string file = served_.file("www" + target);
        if (target.find("..") != std::string::npos || !served_.exists(file))
            return testsupport::ScriptedServer::Reply::with(
                testsupport::response(404, "Not Found", {{"Content-Length", "0"}}, ""));
        testsupport::Blob blob;
        blob.bytes = served_.read(file);
        return testsupport::ScriptedServer::Reply::with(testsupport::serveBlob(request, blob));
    }

    const testsupport::TempFolder& served_;
    std::mutex mutex_;
    // Used in both directions, asked_ for the test and released_ for the handler, hence
    // notify_all() and a predicate at each wait.
    std::condition_variable changed_;
    bool asked_ = false;
    bool released_ = false;
    testsupport::ScriptedServer server_; // last: its threads use the members above
};

// Installs 1.0.4, then kills the update to 1.0.5 while its request for the deleted-items list is
// held back. The rerun has to accept the new files as they are, delete a.bin and record 1.0.5.
TEST_F(UpdaterProgramTest, ARunKilledBeforeItsDeletionsLeavesThemToTheRerunBeforeTheVersionIsRecorded)
{
    const std::vector<Item> old = smallGame();
    DistributionBuilder(served, "www/game/1.0.4").write("1.0.4", old);
    // readme.txt stays as it was, b.bin gets new content, and a.bin is left out here and named in
    // the list of deletions below.
    const std::vector<Item> next = {old[0], item("data\\b.bin", "a new b.bin", false)};
    DistributionBuilder(served, "www/game/1.0.5").write("1.0.5", next, "full", "live", {"data\\a.bin"});
    startNginx(false);
    const testsupport::ProgramResult installed =
        run({"--url=" + nginx->httpUrl("/game/1.0.4/"), "--dest=C:\\Games\\Demo"});
    ASSERT_EQ(0, installed.status) << installed.output << installed.errors << log();
    const std::string game = drive + "/Games/Demo";
    const std::string version = game + "/.qiv.meta.dir/.qiv.installed.control.txt";
    // The cache knows files by their modification time in whole seconds: the update's files
    // must not share the installed ones' second, or the rerun takes them for the old content.
    std::this_thread::sleep_for(1100ms);

    HoldingServer server(served);
    const std::string update = "--url=" + server.url("/game/1.0.5/");
    {
        testsupport::ChildProcess updater(command({update, "--dest=C:\\Games\\Demo"}), work.folder("out"),
                                          environment());
        ASSERT_TRUE(server.waitUntilListAsked()) << log();
        updater.signal(SIGKILL);
        // The process has to be gone before the list is released; an updater still alive could
        // read the answer and carry out the deletion.
        ASSERT_TRUE(updater.wait(30s).has_value());
    }
    server.release();
    // The kill came between the new files and the deletions.
    ASSERT_EQ("a new b.bin", work.read(game + "/data/b.bin"));
    ASSERT_TRUE(work.exists(game + "/data/a.bin"));
    // The version is recorded after the deletions, so a run killed before them still leaves the
    // old one in place.
    ASSERT_EQ("1.0.4", work.read(version));

    // log() reads one file for the whole test. Without the earlier log, the checks below can match
    // only what the rerun writes.
    std::remove(work.file("logs/run.log").c_str());
    const testsupport::ProgramResult rerun = run({update, "--dest=C:\\Games\\Demo"});
    ASSERT_EQ(0, rerun.status) << rerun.output << rerun.errors << log();
    // The files already match 1.0.5, yet this run still has the deletion and the version to
    // finish, as the checks below show.
    EXPECT_THAT(log(), HasSubstr("Distribution is up-to date"));
    EXPECT_THAT(log(), testing::Not(HasSubstr("Distribution is out-dated"))) << "the rerun finds the files up to date";
    EXPECT_FALSE(work.exists(game + "/data/a.bin"));
    EXPECT_EQ("hello", work.read(game + "/readme.txt"));
    EXPECT_EQ("a new b.bin", work.read(game + "/data/b.bin"));
    EXPECT_EQ("1.0.5", work.read(version));
}

// ---- multi-staged distribution ----

TEST_F(UpdaterProgramTest, AdapterReceivesTheSetupAndProgressFramesOnItsInput)
{
    // This adapter notes the token it sees, or the word absent, then reads its input to the end.
    // It splits the input by the same two length bytes as the events link, low byte first, and
    // writes one frame per line. The read returns only once the input is closed, so frames are
    // recorded after the last one was sent.
    const std::string adapter = "#!/usr/bin/python3\n"
                                "import os, sys\n"
                                "open(os.environ['ADAPTER_RECORD'] + '.token', 'w').write(\n"
                                "    os.environ.get('ZELVO_UPDATER_TOKEN', 'absent'))\n"
                                "out = open(os.environ['ADAPTER_RECORD'], 'w')\n"
                                "data = sys.stdin.buffer.read()\n"
                                "while len(data) >= 2:\n"
                                "    n = data[0] | (data[1] << 8)\n"
                                "    out.write(data[2:2 + n].decode() + '\\n')\n"
                                "    data = data[2 + n:]\n";
    std::vector<Item> items = smallGame();
    // One item in stage 2 is what gives the two stages reported in the log below.
    items[1].stage = 2;
    serve(items, adapter);
    startNginx(false);
    const testsupport::ProgramResult result =
        run({url(), "--dest=C:\\Games\\Demo", "--progress=brief", "--progress-update-freq=50"},
            {"ZELVO_UPDATER_TOKEN=secret-of-the-run"});
    ASSERT_EQ(0, result.status) << result.output << result.errors << log();
    // The run's registration token is the updater's alone: the programs it starts never see it.
    EXPECT_EQ("absent", work.read(work.file("adapter-frames.txt.token")));
    std::istringstream recorded(work.read(work.file("adapter-frames.txt")));
    std::vector<std::string> frames;
    for (std::string line; std::getline(recorded, line);)
        frames.push_back(line);
    ASSERT_GE(frames.size(), 2u) << log();
    EXPECT_THAT(frames.front(),
                testing::StartsWith(R"({"name": "setup", "directory": "C:\\Games\\Demo\\", "exe": "", "lf_name": ")"));
    EXPECT_THAT(frames.front(), testing::EndsWith(R"(adapter-demo.log"})"));
    // The adapter gets its progress in the same form as the service, so the pattern of the events
    // link is used again.
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_TRUE(std::regex_match(frames[i], progressPattern)) << frames[i];
    EXPECT_THAT(log(), HasSubstr("Multi-staged distribution. Stages: 2"));
    EXPECT_EQ("hello", work.read(drive + "/Games/Demo/readme.txt"));
}

} // namespace
