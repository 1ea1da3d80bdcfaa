// libqivUpdater.so as its callers use it: loaded by absolute path, driven through the C
// header only (and once from a C program), against nginx serving what the update server peer
// publishes.
#include "updatemodule/qivUpdater.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <dlfcn.h>
#include <sys/stat.h>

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

    testsupport::TempFolder work{"zelvo-qiv"};
    std::unique_ptr<testsupport::NginxServer> nginx;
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
