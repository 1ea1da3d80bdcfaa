// libqivUpdater.so as its callers use it: loaded by absolute path, driven through the C
// header only (and once from a C program), against nginx serving what the update server peer
// publishes.
#include "updatemodule/qivUpdater.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tinyproxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string sourceDir()
{
    const char* dir = std::getenv("ZELVO_SOURCE_DIR");
    return dir ? dir : ZELVO_SOURCE_DIR_FALLBACK;
}

// Every export, bound by name with the header's own types.
struct Api
{
    decltype(&updater_create) create = nullptr;
    decltype(&updater_start) start = nullptr;
    decltype(&updater_get_status) status = nullptr;
    decltype(&updater_pause) pause = nullptr;
    decltype(&updater_resume) resume = nullptr;
    decltype(&updater_finish) finish = nullptr;
    decltype(&updater_abort) abort = nullptr;
    decltype(&updater_destroy) destroy = nullptr;
    decltype(&updater_set_on_finish_callback) setOnFinishCallback = nullptr;
    decltype(&updater_set_http_client_name) setHttpClientName = nullptr;
    decltype(&updater_set_connect_timeout) setConnectTimeout = nullptr;
    decltype(&updater_set_recv_timeout) setRecvTimeout = nullptr;
    decltype(&updater_get_max_speed) getMaxSpeed = nullptr;
    decltype(&updater_set_max_speed) setMaxSpeed = nullptr;
    decltype(&updater_get_current_speed) getCurrentSpeed = nullptr;
    decltype(&updater_get_total_max_speed) getTotalMaxSpeed = nullptr;
    decltype(&updater_set_total_max_speed) setTotalMaxSpeed = nullptr;
    decltype(&updater_get_max_speed_limit) getMaxSpeedLimit = nullptr;
    decltype(&updater_set_max_speed_limit) setMaxSpeedLimit = nullptr;
    decltype(&download_url_to_file1) downloadUrlToFile1 = nullptr;
    decltype(&download_url_to_file) downloadUrlToFile = nullptr;
    decltype(&get_error_list) getErrorList = nullptr;
    decltype(&get_error_msg_list) getErrorMsgList = nullptr;
    decltype(&delete_error_list) deleteErrorList = nullptr;
    decltype(&delete_error_msg_list) deleteErrorMsgList = nullptr;
};

template<typename Pointer>
void bind(void* library, Pointer& pointer, const char* name)
{
    pointer = reinterpret_cast<Pointer>(::dlsym(library, name));
    if (!pointer)
        throw std::runtime_error(std::string("missing export ") + name);
}

const Api& api()
{
    static const Api bound = [] {
        void* library = ::dlopen(QIV_UPDATER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library)
            throw std::runtime_error(std::string("cannot load the library: ") + ::dlerror());
        Api a;
        bind(library, a.create, "updater_create");
        bind(library, a.start, "updater_start");
        bind(library, a.status, "updater_get_status");
        bind(library, a.pause, "updater_pause");
        bind(library, a.resume, "updater_resume");
        bind(library, a.finish, "updater_finish");
        bind(library, a.abort, "updater_abort");
        bind(library, a.destroy, "updater_destroy");
        bind(library, a.setOnFinishCallback, "updater_set_on_finish_callback");
        bind(library, a.setHttpClientName, "updater_set_http_client_name");
        bind(library, a.setConnectTimeout, "updater_set_connect_timeout");
        bind(library, a.setRecvTimeout, "updater_set_recv_timeout");
        bind(library, a.getMaxSpeed, "updater_get_max_speed");
        bind(library, a.setMaxSpeed, "updater_set_max_speed");
        bind(library, a.getCurrentSpeed, "updater_get_current_speed");
        bind(library, a.getTotalMaxSpeed, "updater_get_total_max_speed");
        bind(library, a.setTotalMaxSpeed, "updater_set_total_max_speed");
        bind(library, a.getMaxSpeedLimit, "updater_get_max_speed_limit");
        bind(library, a.setMaxSpeedLimit, "updater_set_max_speed_limit");
        bind(library, a.downloadUrlToFile1, "download_url_to_file1");
        bind(library, a.downloadUrlToFile, "download_url_to_file");
        bind(library, a.getErrorList, "get_error_list");
        bind(library, a.getErrorMsgList, "get_error_msg_list");
        bind(library, a.deleteErrorList, "delete_error_list");
        bind(library, a.deleteErrorMsgList, "delete_error_msg_list");
        return a;
    }();
    return bound;
}

std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

struct Status
{
    int code = 0;
    bool running = true;
    float totalProgress = 0;
    std::uint64_t fileReceived = 0;
    std::wstring currentFile;
};

// Whether the status names a transfer of that file (the current file is the path downloaded to).
bool transfers(const Status& status, const std::wstring& name)
{
    const std::wstring& current = status.currentFile;
    return current.size() > name.size() && current.compare(current.size() - name.size(), name.size(), name) == 0;
}

Status statusOf(qiv_updater_handle updater)
{
    Status status;
    unsigned char running = 0;
    wchar_t file[1024] = {};
    status.code = api().status(updater, &running, nullptr, file, 1023, nullptr, nullptr, nullptr, &status.fileReceived,
                               &status.totalProgress, nullptr, nullptr, nullptr, nullptr);
    status.running = running != 0;
    status.currentFile = file;
    return status;
}

std::string errorList(qiv_updater_handle updater)
{
    char* text = api().getErrorList(updater);
    std::string copy = text ? text : "";
    api().deleteErrorList(text);
    return copy;
}

std::string errorMessages(qiv_updater_handle updater)
{
    wchar_t* text = api().getErrorMsgList(updater);
    std::wstring copy = text ? text : L"";
    api().deleteErrorMsgList(text);
    return std::string(copy.begin(), copy.end());
}

struct RunResult
{
    int code = -100;
    float progress = 0;
    std::string errors;
    std::string messages;
};

// Tries and pauses are lowered for the whole binary, before any updater is made.
class LowerRetries : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ::setenv("ZELVO_QIV_RETRY_LIMIT", "3", 1);
        ::setenv("ZELVO_QIV_RETRY_PAUSE_MS", "20", 1);
    }
};
const auto* const lowered = ::testing::AddGlobalTestEnvironment(new LowerRetries);

class QivUpdaterTest : public ::testing::Test
{
protected:
    std::string python() const { return "/usr/bin/python3"; }
    std::string peerScript() const { return sourceDir() + "/tests/peers/update_server.py"; }

    void peer(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {python(), peerScript()});
        const auto result = testsupport::runProgram(arguments, work.path());
        ASSERT_EQ(0, result.status) << result.errors;
    }

    // Publishes work/new (patches from work/old when asked) as the server's "game" folder.
    void publish(std::vector<std::string> extra = {}, bool withOld = false)
    {
        std::vector<std::string> arguments = {"publish", "--tree", work.file("new"), "--server",
                                              work.file("served/game")};
        if (withOld)
            arguments.insert(arguments.end(), {"--old", work.file("old")});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        peer(arguments);
    }

    void serve(const std::string& directives = "")
    {
        testsupport::NginxOptions options;
        options.root = work.file("served");
        options.serverDirectives = directives;
        nginx = std::make_unique<testsupport::NginxServer>(options, work.folder("nginx"));
    }

    std::wstring rootUrl() const { return wide(nginx->httpUrl("/game")); }
    std::string game() const { return work.file("game"); }
    std::string logFile() const { return work.file("logs/updater.log"); }
    std::string log() const { return work.read(logFile()); }

    qiv_updater_handle create(int type, const std::string& folder = "")
    {
        return api().create(rootUrl().c_str(), wide(folder.empty() ? game() : folder).c_str(), type, nullptr,
                            wide(logFile()).c_str(), "", 0, nullptr, nullptr);
    }

    // Polls every 50 ms (up to a minute) until the run ends; onPoll sees every status.
    RunResult run(int type, const std::function<void(qiv_updater_handle, const Status&)>& onPoll = {},
                  const std::string& folder = "")
    {
        RunResult result;
        qiv_updater_handle updater = create(type, folder);
        EXPECT_NE(nullptr, updater);
        if (!updater)
            return result;
        EXPECT_EQ(0, api().start(updater));
        const auto end = Clock::now() + std::chrono::seconds(60);
        Status status;
        while (Clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            status = statusOf(updater);
            if (!status.running)
                break;
            if (onPoll)
                onPoll(updater, status);
        }
        EXPECT_FALSE(status.running) << "the run did not end within a minute";
        if (status.running)
            api().finish(updater);
        result.code = status.code;
        result.progress = status.totalProgress;
        result.errors = errorList(updater);
        result.messages = errorMessages(updater);
        api().destroy(updater);
        return result;
    }

    // md5sum -c in the game folder against the checksums of the published tree.
    bool gameMatches(const std::string& tree = "new")
    {
        const auto sums =
            testsupport::runProgram({"/bin/sh", "-c", "cd \"$1\" && find . -type f -print0 | sort -z | xargs -0 md5sum",
                                     "sums", work.file(tree)},
                                    work.path());
        work.write("sums.md5", sums.output);
        const auto check = testsupport::runProgram(
            {"/bin/sh", "-c", "cd \"$1\" && md5sum -c --quiet \"$2\"", "check", game(), work.file("sums.md5")},
            work.path());
        return check.status == 0 && !sums.output.empty();
    }

    std::size_t fetched(const std::string& uri) const { return nginx->accessLog(uri).size(); }
    std::size_t requests() const { return nginx->accessLog().size(); }

    // A tmpfs of that size ("1m") at work/<name>, gone with the test; "" when none can be had.
    std::string smallVolume(const std::string& name, const std::string& size)
    {
        const std::string volume = work.folder(name);
        const std::string options = "size=" + size + ",mode=0755";
        const std::vector<std::string> mount = {"/usr/bin/mount", "-t", "tmpfs", "-o", options, "tmpfs", volume};
        if (::geteuid() != 0 || testsupport::runProgram(mount, work.path()).status != 0)
            return std::string();
        volumes.push_back(std::make_unique<Unmount>(work, volume));
        return volume;
    }

    testsupport::TempFolder work{"zelvo-qiv"};
    std::unique_ptr<testsupport::NginxServer> nginx;

private:
    struct Unmount
    {
        Unmount(const testsupport::TempFolder& folder, std::string mounted) : work(folder), path(std::move(mounted)) {}
        ~Unmount() { testsupport::runProgram({"/usr/bin/umount", "-l", path}, work.path()); }
        const testsupport::TempFolder& work;
        std::string path;
    };
    // Declared after work: unmounted while its folder is still there.
    std::vector<std::unique_ptr<Unmount>> volumes;
};

// A small game: folders, an empty file, a file of several hundred KiB.
void writeTree(const testsupport::TempFolder& work, const std::string& name, char variant = 'a')
{
    work.write(name + "/game.bin", testsupport::patternBytes(300000, 3) + std::string(1, variant));
    work.write(name + "/Data/level1.dat", std::string(20000, variant));
    work.write(name + "/Data/Text/readme.txt", "readme");
    work.write(name + "/empty.txt", "");
}

class InstallTypeTest : public QivUpdaterTest, public ::testing::WithParamInterface<int>
{};

TEST_P(InstallTypeTest, TheCDriverInstallsThenARerunFetchesOnlyTheListAndHashesNothing)
{
    writeTree(work, "new");
    publish();
    serve();
    const std::vector<std::string> drive = {ZELVO_QIV_DRIVE, QIV_UPDATER_LIBRARY,        nginx->httpUrl("/game"),
                                            game(),          std::to_string(GetParam()), logFile()};
    const auto installed = testsupport::runProgram(drive, work.path());
    EXPECT_EQ(0, installed.status) << installed.output << installed.errors;
    EXPECT_NE(std::string::npos, installed.output.find("result 0 progress 100.0")) << installed.output;
    EXPECT_TRUE(gameMatches());
    EXPECT_FALSE(work.exists("game/files.cqiv.zqiv"));

    const std::size_t before = requests();
    const std::string logBefore = log();
    const auto again = testsupport::runProgram(drive, work.path());
    EXPECT_EQ(0, again.status) << again.output;
    nginx->waitForEntries("/game/files.cqiv.zqiv", 2);
    EXPECT_EQ(before + 1, requests()) << "only the list is fetched again";
    const std::string rerun = log().substr(logBefore.size());
    EXPECT_EQ(std::string::npos, rerun.find("md5 calculated")) << rerun;
    EXPECT_TRUE(gameMatches());
}

INSTANTIATE_TEST_SUITE_P(FullAndMissingFiles, InstallTypeTest, ::testing::Values(0, 1));

TEST_F(QivUpdaterTest, ARepairFetchesOnlyTheDeletedFile)
{
    writeTree(work, "new");
    publish();
    serve();
    ASSERT_EQ(0, run(0).code);
    ASSERT_EQ(0, ::unlink(work.file("game/Data/level1.dat").c_str()));
    const std::size_t before = requests();

    const RunResult repaired = run(0);
    EXPECT_EQ(0, repaired.code) << repaired.messages;
    EXPECT_EQ(100, repaired.progress);
    EXPECT_TRUE(gameMatches());
    EXPECT_EQ(2u, fetched("/game/data/level1.dat.zqiv"));
    EXPECT_EQ(before + 2, requests()) << "the list and the deleted file only";
}

// A file listed with flag 1 whose local copy differs: a patch that fits is all that is
// fetched; a patch that does not fit the local bytes gives way to the whole compressed file.
class PatchTest : public QivUpdaterTest, public ::testing::WithParamInterface<bool>
{};

TEST_P(PatchTest, AChangedFileWithFlagOneComesAsItsPatchOrElseWhole)
{
    const bool fits = GetParam();
    writeTree(work, "old", 'o');
    writeTree(work, "new", 'n');
    writeTree(work, "game", 'o');
    publish({"--flag", "game.bin=1"}, true);
    if (!fits)
    {
        // The list names the local bytes as the patch's source, but the patch was made from others.
        work.write("game/game.bin", testsupport::patternBytes(300000, 4) + "o");
        std::string list = work.read("served/game/files.cqiv");
        const auto sum = [&](const std::string& path) {
            return testsupport::runProgram({"/usr/bin/md5sum", path}, work.path()).output.substr(0, 32);
        };
        const std::string from = sum(work.file("old/game.bin"));
        const std::string to = sum(work.file("game/game.bin"));
        std::string wideFrom, wideTo;
        for (std::size_t i = 0; i < 32; ++i)
        {
            wideFrom += std::string(1, from[i]) + '\0';
            wideTo += std::string(1, to[i]) + '\0';
        }
        const std::size_t at = list.find(wideFrom);
        ASSERT_NE(std::string::npos, at);
        list.replace(at, wideFrom.size(), wideTo);
        work.write("served/game/files.cqiv", list);
        peer({"lzma", work.file("served/game/files.cqiv"), work.file("served/game/files.cqiv.zqiv")});
    }
    serve();

    const RunResult result = run(1);
    EXPECT_EQ(0, result.code) << result.messages;
    EXPECT_EQ(100, result.progress);
    EXPECT_TRUE(work.read("new/game.bin") == work.read("game/game.bin"));
    EXPECT_TRUE(work.read("old/Data/level1.dat") == work.read("game/Data/level1.dat")) << "not taken without flag 1";
    EXPECT_EQ(1u, fetched("/game/game.bin.pqiv"));
    EXPECT_EQ(fits ? 0u : 1u, fetched("/game/game.bin.zqiv"));
    EXPECT_EQ(fits ? 2u : 3u, requests());
}

INSTANTIATE_TEST_SUITE_P(FittingOrNot, PatchTest, ::testing::Bool());

// A host unloads the library after one of its decoders was given up (the decoder's user holds
// its end), having finished and destroyed its updater or while the run goes on: no thread of
// the library is left to run into the unloaded code, the host lives on, and the decoder, a
// child of the host, is handed to the host's keeper, which collects it once it is let go.
class UnloadTest : public QivUpdaterTest, public ::testing::WithParamInterface<const char*>
{};

TEST_P(UnloadTest, AfterADecoderWasGivenUpTheLibraryLeavesNoThreadAndHandsTheDecoderOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test traces the decoder";
    writeTree(work, "old", 'o');
    writeTree(work, "new", 'n');
    writeTree(work, "game", 'o');
    publish({"--flag", "game.bin=1"}, true);
    serve();
    // The decoder runs as an id of its own: it must reach its program.
    ASSERT_EQ(0, ::chmod(work.path().c_str(), 0755));
    work.write("decoder", "#!/bin/sh\nexec /bin/sleep 60\n");
    ASSERT_EQ(0, ::chmod(work.file("decoder").c_str(), 0755));

    const auto unloaded = testsupport::runProgram({ZELVO_QIV_UNLOAD, QIV_UPDATER_LIBRARY, nginx->httpUrl("/game"),
                                                   game(), logFile(), work.file("decoder"), GetParam()},
                                                  work.path(), std::chrono::seconds(90));
    EXPECT_EQ(0, unloaded.status) << "the host did not survive the unload\n" << unloaded.output << unloaded.errors;
    EXPECT_NE(std::string::npos, unloaded.output.find("threads left 0")) << unloaded.output;
    const std::size_t at = unloaded.output.find(" (the decoder)");
    ASSERT_NE(std::string::npos, at) << "the given-up decoder was not handed to the host\n" << unloaded.output;
    const std::size_t start = unloaded.output.rfind(' ', at - 1) + 1;
    const std::string decoder = unloaded.output.substr(start, at - start);
    EXPECT_NE(std::string::npos, unloaded.output.find("collected " + decoder + "\n")) << unloaded.output;
}

INSTANTIATE_TEST_SUITE_P(FinishedOrRunning, UnloadTest, ::testing::Values("finish", "leave"));

// The members of a partition come as their package when it is cheaper than 1.25 times their
// own downloads, and one by one otherwise. The first file is served slowly so that the
// members find the download queue busy and are weighed together.
struct PackageCase
{
    const char* name;
    bool secondMemberLocal;
    bool packageFetched;
};

class PackageTest : public QivUpdaterTest, public ::testing::WithParamInterface<PackageCase>
{};

TEST_P(PackageTest, MembersComeAsThePackageOnlyWhenItIsWorthIt)
{
    work.write("new/0slow.bin", testsupport::patternBytes(100000, 7));
    work.write("new/1wait.bin", "wait");
    work.write("new/pack/m1.bin", testsupport::patternBytes(20000, 8));
    work.write("new/pack/m2.bin", testsupport::patternBytes(30000, 9));
    publish({"--partition", "pack/m1.bin=1", "--partition", "pack/m2.bin=1", "--package", "1=pack1.pkg"});
    if (GetParam().secondMemberLocal)
        work.write("game/pack/m2.bin", work.read("new/pack/m2.bin"));
    serve("location = /game/0slow.bin.zqiv { limit_rate 200k; }\n");

    const RunResult result = run(0);
    EXPECT_EQ(0, result.code) << result.messages;
    EXPECT_EQ(100, result.progress);
    EXPECT_TRUE(gameMatches());
    EXPECT_EQ(GetParam().packageFetched ? 1u : 0u, fetched("/game/pack1.pkg.zqiv"));
    EXPECT_EQ(GetParam().packageFetched ? 0u : 1u, fetched("/game/pack/m1.bin.zqiv"));
    EXPECT_EQ(0u, fetched("/game/pack/m2.bin.zqiv"));
    EXPECT_FALSE(work.exists("game/pack1.pkg")) << "the package leaves nothing behind";
    EXPECT_FALSE(work.exists("game/pack1.pkg.zqiv"));
}

INSTANTIATE_TEST_SUITE_P(Partitions, PackageTest,
                         ::testing::Values(PackageCase{"BothMembersNeeded", false, true},
                                           PackageCase{"OneMemberNeeded", true, false}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(QivUpdaterTest, DownloadOnlyLeavesTheGameThenAFullUpdateAppliesWithoutDownloading)
{
    writeTree(work, "old", 'o');
    writeTree(work, "new", 'n');
    writeTree(work, "game", 'o');
    publish({}, true);
    serve();

    const RunResult downloaded = run(3);
    EXPECT_EQ(0, downloaded.code) << downloaded.messages;
    EXPECT_TRUE(work.read("old/game.bin") == work.read("game/game.bin"));
    EXPECT_TRUE(work.exists("game/game.bin.pqiv"));
    EXPECT_TRUE(work.exists("game/Data/level1.dat.pqiv"));
    const std::size_t before = requests();

    const RunResult applied = run(0);
    EXPECT_EQ(0, applied.code) << applied.messages;
    EXPECT_EQ(100, applied.progress);
    EXPECT_TRUE(gameMatches());
    EXPECT_EQ(before + 1, requests()) << "only the list";
    EXPECT_FALSE(work.exists("game/game.bin.pqiv"));
}

TEST_F(QivUpdaterTest, UninstallDeletesTheListedFilesAndKeepsAnUnlistedSave)
{
    writeTree(work, "new");
    publish();
    serve();
    ASSERT_EQ(0, run(0).code);
    work.write("game/save/slot1.sav", "progress");
    work.write("game/Data/mine.txt", "mine");
    const std::size_t before = requests();

    const RunResult removed = run(2);
    EXPECT_EQ(0, removed.code) << removed.messages;
    EXPECT_EQ(before, requests()) << "the list kept in the folder is used";
    for (const char* gone :
         {"game.bin", "Data/level1.dat", "Data/Text", "empty.txt", "files.cqiv", "updater.cache.data"})
        EXPECT_FALSE(work.exists("game/" + std::string(gone))) << gone;
    EXPECT_EQ("progress", work.read("game/save/slot1.sav"));
    EXPECT_EQ("mine", work.read("game/Data/mine.txt"));
}

// A game folder that is a link is refused by the walk: the run ends at once, and nothing is
// made, fetched or removed where the link leads, whether updating or uninstalling.
TEST_F(QivUpdaterTest, AGameFolderThatIsALinkEndsTheRunWithNineAndLeavesItsTargetAlone)
{
    writeTree(work, "new");
    publish();
    serve();
    work.write("target/files.cqiv", "someone else's");
    ASSERT_EQ(0, ::symlink(work.file("target").c_str(), work.file("linked").c_str()));
    const std::size_t before = requests();
    for (const int type : {0, 2})
    {
        SCOPED_TRACE(type);
        const RunResult result = run(type, {}, work.file("linked"));
        EXPECT_EQ(9, result.code) << result.messages;
        EXPECT_EQ(before, requests());
        EXPECT_EQ("someone else's", work.read("target/files.cqiv"));
        EXPECT_EQ(std::vector<std::string>{"files.cqiv"}, [&] {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(work.file("target")))
                names.push_back(entry.path().filename().string());
            return names;
        }());
    }
}

class LightTypeTest : public QivUpdaterTest, public ::testing::WithParamInterface<int>
{};

TEST_P(LightTypeTest, OnlyFilesOfTheLightClientAreTaken)
{
    writeTree(work, "new");
    publish({"--flag", "game.bin=128"});
    serve();
    const RunResult result = run(GetParam());
    EXPECT_EQ(0, result.code) << result.messages;
    EXPECT_TRUE(work.read("new/game.bin") == work.read("game/game.bin"));
    EXPECT_FALSE(work.exists("game/Data/level1.dat"));
    EXPECT_NE(std::string::npos, log().find("Data\\level1.dat is not in light client"));
}

INSTANTIATE_TEST_SUITE_P(LightFullAndMissing, LightTypeTest, ::testing::Values(4, 5));

TEST_F(QivUpdaterTest, FlagsDeleteKeepAnExistingFileAndFetchUncompressed)
{
    writeTree(work, "new", 'n');
    work.write("new/old.dll", "obsolete");
    publish({"--flag", "game.bin=32", "--flag", "Data/level1.dat=16", "--flag", "old.dll=2"});
    work.write("game/Data/level1.dat", "the player's own");
    work.write("game/old.dll", "obsolete");
    serve();

    const RunResult result = run(0);
    EXPECT_EQ(0, result.code) << result.messages;
    EXPECT_TRUE(work.read("new/game.bin") == work.read("game/game.bin"));
    EXPECT_EQ(1u, fetched("/game/game.bin"));
    EXPECT_EQ(0u, fetched("/game/game.bin.zqiv"));
    EXPECT_EQ("the player's own", work.read("game/Data/level1.dat"));
    EXPECT_FALSE(work.exists("game/old.dll"));
    EXPECT_EQ("readme", work.read("game/Data/Text/readme.txt"));
}

TEST_F(QivUpdaterTest, TheReadOnlyCheckRecordsTwentyEightAndGoesOn)
{
    writeTree(work, "old", 'o');
    writeTree(work, "new", 'n');
    writeTree(work, "game", 'o');
    ASSERT_EQ(0, ::chmod(work.file("game/game.bin").c_str(), 0444));
    publish();
    serve();

    const RunResult result = run(6);
    EXPECT_EQ(0, result.code) << result.messages;
    EXPECT_NE(std::string::npos, result.errors.find("28/")) << result.errors;
    EXPECT_TRUE(work.read("old/game.bin") == work.read("game/game.bin"));
    EXPECT_EQ(0u, fetched("/game/game.bin.zqiv"));
    EXPECT_TRUE(work.read("new/Data/level1.dat") == work.read("game/Data/level1.dat"));
}

struct MissingCase
{
    const char* name;
    const char* removed; // below served/game
    const char* named;   // in the error texts
};

class MissingOnServerTest : public QivUpdaterTest, public ::testing::WithParamInterface<MissingCase>
{};

TEST_P(MissingOnServerTest, EndsTheRunWithTwo)
{
    writeTree(work, "new");
    publish();
    ASSERT_EQ(0, ::unlink(work.file(std::string("served/game/") + GetParam().removed).c_str()));
    if (std::string(GetParam().removed) == "files.cqiv.zqiv")
    {
        ASSERT_EQ(0, ::unlink(work.file("served/game/files.cqiv").c_str()));
    }
    serve();
    const RunResult result = run(0);
    EXPECT_EQ(2, result.code);
    EXPECT_NE(std::string::npos, result.messages.find(GetParam().named)) << result.messages;
}

INSTANTIATE_TEST_SUITE_P(ListOrFile, MissingOnServerTest,
                         ::testing::Values(MissingCase{"List", "files.cqiv.zqiv", "files.cqiv.zqiv"},
                                           MissingCase{"File", "data/level1.dat.zqiv", "level1.dat.zqiv"}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A compressed file whose bytes on the server do not match the list (same size).
void corrupt(const testsupport::TempFolder& work, const std::string& served)
{
    std::string bytes = work.read(served);
    for (std::size_t i = 100; i < bytes.size() && i < 200; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    work.write(served, bytes);
}

TEST_F(QivUpdaterTest, AWrongChecksumOnTheServerEndsWithThreeAfterTheRetries)
{
    writeTree(work, "new");
    publish();
    corrupt(work, "served/game/game.bin.zqiv");
    serve();
    const RunResult result = run(0);
    EXPECT_EQ(3, result.code) << result.messages;
    EXPECT_EQ(4u, fetched("/game/game.bin.zqiv")) << "the first download and three tries";
}

TEST_F(QivUpdaterTest, AWrongChecksumOnASmallDriveEndsWithTwentySevenAtOnce)
{
    writeTree(work, "new");
    publish();
    corrupt(work, "served/game/game.bin.zqiv");
    serve();
    work.folder("drive_e");
    ::setenv("ZELVO_DRIVES", ("E=" + work.file("drive_e")).c_str(), 1);
    ::setenv("ZELVO_DRIVE_SIZES", "E=100000", 1);
    const RunResult result = run(0, {}, "E:\\Games\\Small");
    ::unsetenv("ZELVO_DRIVES");
    ::unsetenv("ZELVO_DRIVE_SIZES");
    EXPECT_EQ(27, result.code) << result.messages;
    EXPECT_EQ(1u, fetched("/game/game.bin.zqiv"));
    EXPECT_TRUE(work.exists("drive_e/Games/Small/files.cqiv"));
}

// A compressed file that is not LZMA but matches the list: each failed decode takes it away,
// so the next try fetches it again, until the tries are spent on a decode.
TEST_F(QivUpdaterTest, AFileThatNeverDecodesEndsTheRunWithFour)
{
    writeTree(work, "new");
    publish({"--undecodable", "game.bin"});
    serve();
    // An even number of tries: the decodes and the checks of the missing download take turns.
    ::setenv("ZELVO_QIV_RETRY_LIMIT", "4", 1);
    const RunResult result = run(0);
    ::setenv("ZELVO_QIV_RETRY_LIMIT", "3", 1);
    EXPECT_EQ(4, result.code) << result.messages;
    EXPECT_NE(std::string::npos, result.errors.find("4/")) << result.errors;
    EXPECT_NE(std::string::npos, result.messages.find("game.bin")) << result.messages;
    EXPECT_NE(std::string::npos, log().find("failed extract file: ")) << log();
    EXPECT_EQ(3u, fetched("/game/game.bin.zqiv"));
    EXPECT_FALSE(work.exists("game/game.bin"));
    EXPECT_TRUE(work.read("new/Data/level1.dat") == work.read("game/Data/level1.dat"));
}

// A game folder on a volume with room for the file but not, besides, for its download and
// root's copy of that while it is decoded: the run ends with 27 (no space) as any other lack
// of space does, never as a file that does not decode (4).
TEST_F(QivUpdaterTest, ADecodedFileThatDoesNotFitTheVolumeEndsWithTwentySeven)
{
    work.write("new/small.txt", "small");
    // Hardly compressed: its download and the copy take as much as the file.
    work.write("new/big.bin", testsupport::patternBytes(400000, 5));
    publish();
    serve();
    const std::string volume = smallVolume("volume", "1m");
    if (volume.empty())
        GTEST_SKIP() << "needs root: the game folder is on a small tmpfs of its own";
    const RunResult result = run(0, {}, volume + "/game");
    EXPECT_EQ(27, result.code) << result.messages;
    EXPECT_NE(std::string::npos, result.errors.find("27/" + std::to_string(ENOSPC) + ";")) << result.errors;
}

// A download the volume has no room for, the list's or a file's, is no network fault: the run
// ends with 27 at once, the download not tried again.
struct FullDownloadCase
{
    const char* name;
    const char* size;
    bool filled; // the volume is full before the run
    const char* uri;
};

void PrintTo(const FullDownloadCase& c, std::ostream* os)
{
    *os << c.name;
}

class FullVolumeDownloadTest : public QivUpdaterTest, public ::testing::WithParamInterface<FullDownloadCase>
{};

TEST_P(FullVolumeDownloadTest, EndsTheRunWithTwentySevenWithoutAnotherTry)
{
    const FullDownloadCase& c = GetParam();
    work.write("new/small.txt", "small");
    work.write("new/big.bin", testsupport::patternBytes(400000, 5));
    publish();
    serve();
    const std::string volume = smallVolume("volume", c.size);
    if (volume.empty())
        GTEST_SKIP() << "needs root: the game folder is on a small tmpfs of its own";
    if (c.filled)
    {
        std::ofstream fill(volume + "/fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())))
            fill.flush();
    }
    const RunResult result = run(0, {}, volume + "/game");
    EXPECT_EQ(27, result.code) << result.messages;
    EXPECT_NE(std::string::npos, result.errors.find("27/" + std::to_string(ENOSPC) + ";")) << result.errors;
    EXPECT_EQ(1u, fetched(c.uri)) << "tried again";
}

INSTANTIATE_TEST_SUITE_P(Downloads, FullVolumeDownloadTest,
                         ::testing::Values(FullDownloadCase{"TheList", "64k", true, "/game/files.cqiv.zqiv"},
                                           FullDownloadCase{"AFile", "256k", false, "/game/big.bin.zqiv"}),
                         [](const ::testing::TestParamInfo<FullDownloadCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// A download record as the module writes it: tag, expected size, hash text in UTF-16LE.
std::string downloadRecord(std::uint64_t size, const std::string& hash)
{
    std::string bytes = "qivDownloaderInfo";
    bytes.resize(28, '\0');
    for (int i = 0; i < 8; ++i)
        bytes += static_cast<char>((size >> (8 * i)) & 0xFF);
    for (char c : hash)
        bytes += std::string{c, '\0'};
    return bytes;
}

// A run cut short leaves what the next run takes: a download taken whole with its record (a
// run that ran out of space before applying it), a record whose download is gone, and the
// temporary names of a run killed between naming a file and renaming it. The next run applies
// the download and removes every one of them, and nothing else of the folder.
TEST_F(QivUpdaterTest, ARerunRemovesTheTemporaryNamesAndRecordsThatACutRunLeft)
{
    writeTree(work, "new");
    publish();
    serve();
    const std::string gone = "999999999"; // above any pid the kernel gives
    const std::string zqiv = work.read("served/game/game.bin.zqiv");
    const std::string md5 =
        testsupport::runProgram({"/usr/bin/md5sum", work.file("served/game/game.bin.zqiv")}, work.path())
            .output.substr(0, 32);
    work.write("game/game.bin.zqiv", zqiv);
    work.write("game/game.bin.zqiv.downloading", downloadRecord(zqiv.size(), md5));
    work.write("game/Data/level1.dat.zqiv.downloading", downloadRecord(1000, md5));
    work.write("game/.qiv.private." + gone + ".1804289383", work.read("new/game.bin"));
    work.write("game/Data/Text/.qiv.publish." + gone + ".846930886", work.read("new/Data/Text/readme.txt"));
    work.write("game/.qiv.private.notes", "the player's");
    work.write("game/notes.downloading", "the player's");

    const RunResult result = run(0);
    EXPECT_EQ(0, result.code) << result.messages;
    EXPECT_TRUE(gameMatches());
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(game()))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".qiv.", 0) == 0 || (name.size() > 12 && name.substr(name.size() - 12) == ".downloading"))
            left.push_back(entry.path().string().substr(game().size() + 1));
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{".qiv.private.notes", "notes.downloading"}), left);
}

// A partition of three members and a package: a0.bin goes alone (the queue is empty) and
// slowly, so that c1.bin finds the queue busy and waits for the package, which it alone makes
// worth fetching; b.bin (no partition) is applied before the package; d2.bin is up to date.
class PartitionTest : public QivUpdaterTest
{
protected:
    void publishPartition(const std::vector<std::string>& faults)
    {
        work.write("new/a0.bin", testsupport::patternBytes(2000, 21));
        work.write("new/b.bin", "b");
        work.write("new/c1.bin", testsupport::patternBytes(40000, 22));
        work.write("new/d2.bin", testsupport::patternBytes(1000, 23));
        std::vector<std::string> arguments = {"--partition", "a0.bin=1", "--partition", "c1.bin=1",
                                              "--partition", "d2.bin=1", "--package",   "1=pack1.pkg"};
        arguments.insert(arguments.end(), faults.begin(), faults.end());
        publish(arguments);
        work.write("game/d2.bin", work.read("new/d2.bin"));
        serve("location = /game/a0.bin.zqiv { limit_rate 1k; }\n");
    }

    // The run ended well, with the package fetched once and cleared away.
    void expectWholeGameWithThePackage(const RunResult& result)
    {
        EXPECT_EQ(0, result.code) << result.messages;
        EXPECT_EQ(100, result.progress);
        EXPECT_TRUE(gameMatches());
        EXPECT_NE(std::string::npos, log().find("partiotion: pack1.pkg")) << log();
        EXPECT_EQ(1u, fetched("/game/pack1.pkg.zqiv"));
        EXPECT_FALSE(work.exists("game/pack1.pkg"));
        EXPECT_FALSE(work.exists("game/pack1.pkg.zqiv"));
    }
};

// A package that fails (it does not extract, or one of its members comes out wrong) gives way
// to its members, but only to those it stood for, and to each once.
struct FallbackCase
{
    const char* name;
    const char* fault;
    const char* value;
    const char* logged;
};

class PackageFallbackTest : public PartitionTest, public ::testing::WithParamInterface<FallbackCase>
{};

TEST_P(PackageFallbackTest, OnlyTheMembersThePackageStoodForAreFetchedEachOnce)
{
    publishPartition({GetParam().fault, GetParam().value});
    expectWholeGameWithThePackage(run(0));
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find(GetParam().logged)) << text;
    EXPECT_EQ(1u, fetched("/game/a0.bin.zqiv")) << "queued on its own, not again for the package";
    EXPECT_EQ(1u, fetched("/game/c1.bin.zqiv"));
    EXPECT_EQ(0u, fetched("/game/d2.bin.zqiv")) << "up to date, not in the run";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PackageFallbackTest,
    ::testing::Values(FallbackCase{"PackageDoesNotExtract", "--package-count", "1=4",
                                   "will restart download zqiv/pqiv instead of multiZqiv, file: "},
                      FallbackCase{
                          "MemberWrongInPackage", "--package-stale", "c1.bin",
                          "unmatched crc, will restart download zqiv/pqiv instead of multiZqiv, file: c1.bin"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The package holds every member of its partition, also those it did not stand for: its wrong
// copy of one never takes the member's name, so the right file stays and is not fetched again.
struct OverwrittenCase
{
    const char* name;
    const char* member;
    std::size_t fetchedBefore;
};

class OverwrittenMemberTest : public PartitionTest, public ::testing::WithParamInterface<OverwrittenCase>
{};

TEST_P(OverwrittenMemberTest, AWrongCopyOfAMemberThePackageDidNotStandForTakesNoName)
{
    const std::string member = GetParam().member;
    publishPartition({"--package-stale", member});
    expectWholeGameWithThePackage(run(0));
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("package member not as listed, left as it was: ")) << text;
    EXPECT_NE(std::string::npos, text.find("\\" + member + ", md5 = ")) << text;
    EXPECT_EQ(std::string::npos, text.find("multiZqiv, file: " + member)) << text;
    EXPECT_EQ(GetParam().fetchedBefore, fetched("/game/" + member + ".zqiv"));
    EXPECT_EQ(0u, fetched("/game/c1.bin.zqiv")) << "the package's copy is right";
}

INSTANTIATE_TEST_SUITE_P(Members, OverwrittenMemberTest,
                         ::testing::Values(OverwrittenCase{"UpToDate", "d2.bin", 0},
                                           OverwrittenCase{"AppliedOnItsOwnBeforeThePackage", "a0.bin", 1}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A pause cuts a0.bin's transfer once the package is queued, so a0.bin goes behind it: its own
// copy replaces the package's wrong one, and it is not queued a second time.
TEST_F(PartitionTest, AMemberQueuedOnItsOwnBehindThePackageIsNotQueuedAgain)
{
    publishPartition({"--package-stale", "a0.bin"});
    bool paused = false;
    const RunResult result = run(0, [&](qiv_updater_handle updater, const Status& status) {
        if (!paused && status.fileReceived > 0 && transfers(status, L"a0.bin.zqiv")
            && log().find("decide_download_partitions ended") != std::string::npos)
        {
            paused = true;
            api().pause(updater);
            api().resume(updater);
        }
    });
    ASSERT_TRUE(paused);
    expectWholeGameWithThePackage(result);
    const std::string text = log();
    EXPECT_EQ(std::string::npos, text.find("multiZqiv, file: a0.bin")) << text;
    EXPECT_EQ(2u, nginx->waitForEntries("/game/a0.bin.zqiv", 2).size()) << "its cut transfer and the rest only";
}

// A run cut while the checker works keeps the checksums it computed: a bad path after two
// hashed files ends it with 24 in the checker; a finish ends it while it hashes a third.
struct CutCheckCase
{
    const char* name;
    const char* listed;
    int code;
    const char* logged;
};

class CutCheckTest : public QivUpdaterTest, public ::testing::WithParamInterface<CutCheckCase>
{};

TEST_P(CutCheckTest, TheChecksumsComputedBeforeTheCutAreSaved)
{
    const bool finishing = std::string(GetParam().listed) == "z.bin";
    work.write("new/a.bin", "alpha");
    work.write("new/b.bin", "beta");
    publish({"--extra-path", GetParam().listed});
    work.write("game/a.bin", "alpha");
    work.write("game/b.bin", "beta");
    if (finishing)
    {
        // Holes read fast, but 4 GiB of them still take the checker seconds.
        work.write("game/z.bin", "");
        ASSERT_EQ(0, ::truncate(work.file("game/z.bin").c_str(), 4LL << 30));
    }
    serve();

    bool finished = false;
    const RunResult result = run(0, [&](qiv_updater_handle updater, const Status&) {
        if (finishing && !finished && log().find("b.bin = ") != std::string::npos)
        {
            finished = true;
            api().finish(updater);
        }
    });
    EXPECT_EQ(GetParam().code, result.code) << result.messages;
    EXPECT_EQ(finishing, finished);
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find(GetParam().logged)) << text;
    const std::string cache = work.read("game/updater.cache.data");
    EXPECT_EQ(0u, cache.rfind("qivUpdaterCRCCache", 0)) << cache;
    const auto entry = [&](const std::string& name) {
        return "\n" + name + "|"
               + testsupport::runProgram({"/usr/bin/md5sum", work.file("game/" + name)}, work.path())
                     .output.substr(0, 32);
    };
    EXPECT_NE(std::string::npos, cache.find(entry("a.bin"))) << cache;
    EXPECT_NE(std::string::npos, cache.find(entry("b.bin"))) << cache;
    EXPECT_EQ(std::string::npos, cache.find("z.bin")) << "a hash cut short is no checksum";
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutCheckTest,
                         ::testing::Values(CutCheckCase{"BadPath", "c\\", 24, "invalid filePath in files.cqiv: c\\"},
                                           CutCheckCase{"FinishWhileHashing", "z.bin", 1, "updater::finish()"}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

std::time_t modifiedSecond(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

// Modification times are whole seconds: a file patched in the second its old version was
// written has the time the checker saw, and only the checksum the run computed may stand.
TEST_F(QivUpdaterTest, AFilePatchedInTheSecondOfItsOldVersionIsUpToDateForTheNextRun)
{
    writeTree(work, "old", 'o');
    writeTree(work, "new", 'n');
    publish({}, true);
    serve();
    bool sameSecond = false;
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt)
    {
        const auto now = std::chrono::system_clock::now();
        std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1)
                                      + std::chrono::milliseconds(10));
        writeTree(work, "game", 'o');
        const std::time_t written = modifiedSecond(work.file("game/game.bin"));
        const RunResult result = run(0);
        ASSERT_EQ(0, result.code) << result.messages;
        ASSERT_TRUE(gameMatches());
        sameSecond = modifiedSecond(work.file("game/game.bin")) == written
                     || modifiedSecond(work.file("game/Data/level1.dat")) == written;
    }
    if (!sameSecond)
        GTEST_SKIP() << "no run ended in the second it began";
    const std::size_t before = requests();

    const RunResult rerun = run(0);
    EXPECT_EQ(0, rerun.code) << rerun.messages;
    EXPECT_TRUE(gameMatches());
    EXPECT_EQ(before + 1, requests()) << "only the list";
}

// All but a tiny, slowly served file is up to date: the counters pass 99.9 % long before the
// run ends.
TEST_F(QivUpdaterTest, TheProgressHoldsAt99Point9WhileRunningAndReads100After)
{
    work.write("new/big.bin", testsupport::patternBytes(4000000, 31));
    work.write("new/zz.bin", testsupport::patternBytes(2000, 32));
    work.write("game/big.bin", work.read("new/big.bin"));
    publish();
    serve("location = /game/zz.bin.zqiv { limit_rate 1k; }\n");

    float highest = 0;
    int heldInTransfer = 0;
    const RunResult result = run(0, [&](qiv_updater_handle, const Status& status) {
        highest = std::max(highest, status.totalProgress);
        if (status.totalProgress == 99.9f && transfers(status, L"zz.bin.zqiv"))
            ++heldInTransfer;
    });
    EXPECT_EQ(0, result.code) << result.messages;
    EXPECT_EQ(99.9f, highest);
    EXPECT_GT(heldInTransfer, 0) << "the transfer of the last file was seen at 99.9";
    EXPECT_EQ(100, result.progress);
}

// A large last file served at 1 MB/s, so that a run can be paused or finished in its transfer.
class SlowTransferTest : public QivUpdaterTest
{
protected:
    void SetUp() override
    {
        writeTree(work, "new");
        work.write("new/zz.bin", testsupport::patternBytes(2500000, 11));
        publish();
        serve("location = /game/zz.bin.zqiv { limit_rate 1m; }\n");
    }

    static bool inLastTransfer(const Status& status)
    {
        return status.fileReceived > 200000 && transfers(status, L"zz.bin.zqiv");
    }
};

// A resume may come before the downloader has seen its transfer cut: it still goes on from
// the bytes on disk.
struct PauseCase
{
    const char* name;
    int heldMs;
};

class PauseTest : public SlowTransferTest, public ::testing::WithParamInterface<PauseCase>
{};

TEST_P(PauseTest, APauseInTheLastTransferThenResumeGoesOnWithARangeAndAppliesTheFile)
{
    bool paused = false;
    bool resumed = false;
    bool endedWhilePaused = false;
    const RunResult result = run(0, [&](qiv_updater_handle updater, const Status& status) {
        if (!paused && inLastTransfer(status))
        {
            paused = true;
            api().pause(updater);
            // The cut transfer settles within a second; the run must wait for the resume.
            const auto until = Clock::now() + std::chrono::milliseconds(GetParam().heldMs);
            while (Clock::now() < until && !endedWhilePaused)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                endedWhilePaused = !statusOf(updater).running;
            }
            api().resume(updater);
            resumed = true;
        }
    });
    ASSERT_TRUE(paused);
    EXPECT_TRUE(resumed);
    EXPECT_FALSE(endedWhilePaused) << "a pause in the last transfer must not end the run";
    EXPECT_EQ(0, result.code) << result.messages;
    EXPECT_EQ(100, result.progress);
    EXPECT_TRUE(gameMatches());
    const auto entries = nginx->waitForEntries("/game/zz.bin.zqiv", 2);
    ASSERT_EQ(2u, entries.size()) << "one cut transfer and its rest, nothing fetched again";
    const std::string& range = entries[1].range;
    ASSERT_EQ(0u, range.rfind("bytes=", 0)) << range;
    const std::int64_t from = std::stoll(range.substr(6));
    const std::int64_t total = static_cast<std::int64_t>(work.read("served/game/zz.bin.zqiv").size());
    EXPECT_GT(from, 0);
    EXPECT_EQ("bytes=" + std::to_string(from) + "-" + std::to_string(total), range);
    EXPECT_EQ(206, entries[1].status);
    EXPECT_EQ(total - from, entries[1].bytesSent);
}

INSTANTIATE_TEST_SUITE_P(HeldOrNot, PauseTest,
                         ::testing::Values(PauseCase{"HeldASecondAndAHalf", 1500}, PauseCase{"ResumedAtOnce", 0}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(SlowTransferTest, FinishMidRunEndsWithOneAndEveryThreadWithinTwoSeconds)
{
    qiv_updater_handle updater = create(0);
    ASSERT_NE(nullptr, updater);
    ASSERT_EQ(0, api().start(updater));
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && !inLastTransfer(statusOf(updater)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto finished = Clock::now();
    EXPECT_EQ(1, api().finish(updater));
    while (statusOf(updater).running && Clock::now() - finished < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    api().destroy(updater);
    EXPECT_LT(Clock::now() - finished, std::chrono::seconds(2));
    EXPECT_FALSE(work.exists("game/zz.bin")) << "the cut file is not applied";
}

TEST_F(SlowTransferTest, TheCurrentFileIsCutToTheCapacityAndEndedByAZero)
{
    qiv_updater_handle updater = create(0);
    ASSERT_NE(nullptr, updater);
    ASSERT_EQ(0, api().start(updater));
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && !inLastTransfer(statusOf(updater)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wchar_t buffer[6] = {L'x', L'x', L'x', L'x', L'x', L'x'};
    api().status(updater, nullptr, nullptr, buffer, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr);
    const std::string folder = game();
    EXPECT_EQ(std::wstring(folder.begin(), folder.begin() + 3), std::wstring(buffer));
    EXPECT_EQ(L'x', buffer[4]);
    api().finish(updater);
    api().destroy(updater);
}

TEST(QivUpdaterNullTest, ANullUpdaterGivesEightOrNothing)
{
    EXPECT_EQ(8, api().start(nullptr));
    EXPECT_EQ(8, api().pause(nullptr));
    EXPECT_EQ(8, api().resume(nullptr));
    EXPECT_EQ(8, api().finish(nullptr));
    EXPECT_EQ(8, api().abort(nullptr));
    EXPECT_EQ(8, api().status(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, api().getErrorList(nullptr));
    EXPECT_EQ(nullptr, api().getErrorMsgList(nullptr));
    EXPECT_EQ(-1, api().getMaxSpeed(nullptr));
    api().setMaxSpeed(nullptr, 10);
    api().destroy(nullptr);
    EXPECT_EQ(7, api().setOnFinishCallback(nullptr, nullptr, nullptr));
}

struct LimitCase
{
    int given;
    int stored;
};

class SpeedLimitModeTest : public ::testing::TestWithParam<LimitCase>
{};

TEST_P(SpeedLimitModeTest, StoresTheModeAndAnswersTheArgument)
{
    EXPECT_EQ(GetParam().given, api().setMaxSpeedLimit(GetParam().given));
    EXPECT_EQ(GetParam().stored, api().getMaxSpeedLimit());
    api().setMaxSpeedLimit(0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SpeedLimitModeTest,
                         ::testing::Values(LimitCase{1, 0}, LimitCase{-5, 4}, LimitCase{2, 2}, LimitCase{3, 4},
                                           LimitCase{0, 0}));

struct TotalSpeedCase
{
    float given;
    float stored;
};

class TotalMaxSpeedTest : public ::testing::TestWithParam<TotalSpeedCase>
{};

TEST_P(TotalMaxSpeedTest, StoresTheWholeKilobytes)
{
    // The governor lifts the limit every 1.3 s in mode 0: a step between the two calls is
    // tried again.
    float stored = 0;
    int attempt = 0;
    do
    {
        api().setTotalMaxSpeed(GetParam().given);
        stored = api().getTotalMaxSpeed();
    } while (stored != GetParam().stored && ++attempt < 3);
    EXPECT_EQ(GetParam().stored, stored);
    api().setTotalMaxSpeed(-1);
}

INSTANTIATE_TEST_SUITE_P(Values, TotalMaxSpeedTest,
                         ::testing::Values(TotalSpeedCase{500.7f, 500}, TotalSpeedCase{0.5f, 0}, TotalSpeedCase{0, 0},
                                           TotalSpeedCase{-1, -1}, TotalSpeedCase{-3.5f, -3}));

TEST(QivUpdaterSpeedTest, InModeZeroTheGovernorLiftsACallersTotalLimitAtItsNextStep)
{
    api().setMaxSpeedLimit(0);
    api().setTotalMaxSpeed(500);
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (api().getTotalMaxSpeed() != -1 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(-1, api().getTotalMaxSpeed());
}

TEST_F(QivUpdaterTest, TheCurrentSpeedIsMeasuredOverTheModulesTransfers)
{
    work.write("served/big.bin", testsupport::patternBytes(3000000, 41));
    serve();
    EXPECT_EQ(0, api().downloadUrlToFile(wide(nginx->httpUrl("/big.bin")).c_str(),
                                         wide(work.file("single/big.bin")).c_str()));
    EXPECT_GT(api().getCurrentSpeed(), 100.0f);
}

// Port 3128 of an address of its own on loopback, free whoever else tests at the same time.
TEST_F(QivUpdaterTest, AProxyPortAbove65535MeansPort3128OfTheProxy)
{
    writeTree(work, "new");
    publish();
    serve();
    testsupport::TempFolder proxyWork{"zelvo-proxy"};
    const std::string address = "127.31." + std::to_string(::getpid() % 250 + 1) + ".28";
    testsupport::Tinyproxy proxy(proxyWork, 3128, address);
    const std::wstring url = wide(nginx->httpUrl("/game/data/level1.dat.zqiv"));
    EXPECT_EQ(0, api().downloadUrlToFile1(url.c_str(), wide(work.file("single/level1.zqiv")).c_str(), address.c_str(),
                                          70000, nullptr, nullptr));
    EXPECT_TRUE(work.read("served/game/data/level1.dat.zqiv") == work.read("single/level1.zqiv"));
    EXPECT_NE(std::string::npos, proxy.log().find("/game/data/level1.dat.zqiv")) << proxy.log();
}

TEST_F(QivUpdaterTest, AnUpdaterNeverStartedFinishesWithZeroAndIsDestroyedAtOnce)
{
    writeTree(work, "new");
    publish();
    serve();
    qiv_updater_handle updater = create(0);
    ASSERT_NE(nullptr, updater);
    api().setMaxSpeed(updater, 12.5f);
    EXPECT_EQ(12.5f, api().getMaxSpeed(updater));
    EXPECT_EQ(0, api().finish(updater));
    const auto started = Clock::now();
    api().destroy(updater);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(0u, requests());
}

TEST_F(QivUpdaterTest, ASingleUrlIsFetchedIntoNewFoldersWithItsHashAsTheQuery)
{
    writeTree(work, "new");
    publish();
    serve();
    const std::wstring url = wide(nginx->httpUrl("/game/data/level1.dat.zqiv?hash=abc123"));
    EXPECT_EQ(0, api().downloadUrlToFile(url.c_str(), wide(work.file("single/a/b/level1.zqiv")).c_str()));
    EXPECT_TRUE(work.read("served/game/data/level1.dat.zqiv") == work.read("single/a/b/level1.zqiv"));
    const auto entries = nginx->waitForEntries("/game/data/level1.dat.zqiv", 1);
    EXPECT_EQ("/game/data/level1.dat.zqiv?hash=abc123", entries.back().uri);
    EXPECT_EQ(26, api().downloadUrlToFile1(wide(nginx->httpUrl("/game/none")).c_str(),
                                           wide(work.file("single/none")).c_str(), nullptr, 70000, nullptr, nullptr));
}

// A run held by a peer that never answers, left to a plain C host (tests/updatemodule/qiv_hold.c):
// a server that takes the connection and never answers, or a resolver that never answers the
// lookup of the server's name (in a network namespace of its own, which needs root).
class HeldRunTest : public QivUpdaterTest
{
protected:
    // The host's result; how: destroy, exit or unload. checked: under valgrind.
    testsupport::ProgramResult hold(const std::string& peer, const std::string& how, bool checked = false)
    {
        std::vector<std::string> command = {python(), sourceDir() + "/tests/updatemodule/silent_peer.py", peer};
        if (checked)
            command.insert(command.end(), {"/usr/bin/valgrind", "-q", "--error-exitcode=99", "--leak-check=no",
                                           "--suppressions=" + sourceDir() + "/tests/updatemodule/valgrind.supp"});
        command.insert(command.end(), {ZELVO_QIV_HOLD, QIV_UPDATER_LIBRARY, "{url}", game(), logFile(), how, "{fd}"});
        if (peer == "dns")
        {
            work.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
            command.insert(command.begin(),
                           {"/usr/bin/unshare", "--mount", "--net", "--propagation", "private", "/bin/sh", "-c",
                            "ip link set lo up && mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                            work.file("resolv.conf")});
        }
        return testsupport::runProgram(command, work.path(), std::chrono::seconds(120));
    }

    static bool needsRoot(const std::string& peer) { return peer == "dns" && ::geteuid() != 0; }
};

class HeldRunDestroyTest : public HeldRunTest, public ::testing::WithParamInterface<const char*>
{};

TEST_P(HeldRunDestroyTest, DestroyEndsTheRunAndReturnsWithinASecond)
{
    if (needsRoot(GetParam()))
        GTEST_SKIP() << "needs root: the resolver runs in a network namespace of its own";
    const auto held = hold(GetParam(), "destroy");
    ASSERT_EQ(0, held.status) << held.output << held.errors;
    const std::size_t at = held.output.find("destroyed in ");
    ASSERT_NE(std::string::npos, at) << held.output;
    EXPECT_LT(std::stoll(held.output.substr(at + 13)), 1000) << held.output;
    EXPECT_NE(std::string::npos, log().find("updater::~updater()")) << log();
}

INSTANTIATE_TEST_SUITE_P(SilentPeers, HeldRunDestroyTest, ::testing::Values("http", "dns"));

// At the host's exit, or the library's unload, with the run under way: no freed object is
// read or written (valgrind), and the names the log records are whole.
class LeftRunTest : public HeldRunTest, public ::testing::WithParamInterface<const char*>
{};

TEST_P(LeftRunTest, TouchesNoFreedObjectAndLogsWholeNames)
{
    if (::access("/usr/bin/valgrind", X_OK) != 0)
        GTEST_SKIP() << "needs valgrind";
    const auto left = hold("http", GetParam(), true);
    EXPECT_EQ(0, left.status) << "an invalid access, or the host did not end well\n" << left.output << left.errors;
    const std::string text = log();
    // The cut fetch of the list is recorded by its name.
    EXPECT_NE(std::string::npos, text.find("files.cqiv.zqiv")) << text;
    const std::size_t odd = text.find_first_of(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x7f", 13));
    EXPECT_EQ(std::string::npos, odd) << text;
}

INSTANTIATE_TEST_SUITE_P(ExitOrUnload, LeftRunTest, ::testing::Values("exit", "unload"));

// The module's client gives up the launcher's version list at its stop (tests/updatemodule/
// qiv_version_list.cpp), and its host exits while the module's download of the list waits on a
// peer that never answers: the module ends that download at the exit, so that no thread is left
// in it once the exit's handlers and destructors have run, and nothing freed is touched.
TEST_F(HeldRunTest, AVersionListGivenUpLeavesNoThreadInTheModuleAtTheExit)
{
    std::vector<std::string> command = {python(), sourceDir() + "/tests/updatemodule/silent_peer.py", "http"};
    if (::access("/usr/bin/valgrind", X_OK) == 0)
        command.insert(command.end(), {"/usr/bin/valgrind", "-q", "--error-exitcode=99", "--leak-check=no",
                                       "--suppressions=" + sourceDir() + "/tests/updatemodule/valgrind.supp"});
    command.insert(command.end(), {ZELVO_QIV_VERSION_LIST, QIV_UPDATER_LIBRARY, "{url}", game(), logFile(), "{fd}"});
    const auto left = testsupport::runProgram(command, work.path(), std::chrono::seconds(120));
    EXPECT_EQ(0, left.status) << "a thread left in the module, an invalid access, or the host did not end well\n"
                              << left.output << left.errors;
    EXPECT_NE(std::string::npos, left.output.find("given up")) << left.output;
}

TEST(QivUpdaterExportsTest, TheLibraryExportsExactlyTheTwentyFiveFunctions)
{
    const auto listed = testsupport::runProgram({"/usr/bin/nm", "-D", "--defined-only", QIV_UPDATER_LIBRARY}, "/tmp");
    ASSERT_EQ(0, listed.status) << listed.errors;
    std::set<std::string> names;
    std::istringstream lines(listed.output);
    std::string address, kind, name;
    while (lines >> address >> kind >> name)
        names.insert(name);
    const std::set<std::string> expected = {"updater_create",
                                            "updater_start",
                                            "updater_get_status",
                                            "updater_pause",
                                            "updater_resume",
                                            "updater_finish",
                                            "updater_abort",
                                            "updater_destroy",
                                            "updater_set_on_finish_callback",
                                            "updater_set_http_client_name",
                                            "updater_set_connect_timeout",
                                            "updater_set_recv_timeout",
                                            "updater_get_max_speed",
                                            "updater_set_max_speed",
                                            "updater_get_current_speed",
                                            "updater_get_total_max_speed",
                                            "updater_set_total_max_speed",
                                            "updater_get_max_speed_limit",
                                            "updater_set_max_speed_limit",
                                            "download_url_to_file1",
                                            "download_url_to_file",
                                            "get_error_list",
                                            "get_error_msg_list",
                                            "delete_error_list",
                                            "delete_error_msg_list"};
    EXPECT_EQ(expected, names);
}

} // namespace
