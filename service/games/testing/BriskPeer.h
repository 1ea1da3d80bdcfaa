// For tests only: what a retrieval of the game-security component meets. A component server
// (nginx on loopback serving version lists under "/brisk/briskupdater/" and other folders),
// the process's downloader for the suite, and a fake updater program in a folder of its own
// (testing/fake-updater.sh: it records its arguments and process id beside itself and exits
// with a chosen code, or sleeps until killed).
#pragma once

#include "common/Singleton.h"
#include "downloader/GDownloader.h"
#include "tests/support/TestSupport.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace gamestest {

class BriskPeer
{
public:
    BriskPeer() : folder_("zelvo-brisk-peer"), www_(folder_.folder("www"))
    {
        testsupport::NginxOptions options;
        options.root = www_;
        options.serverDirectives = "location /slow/ { limit_rate 16k; max_ranges 0; }\n";
        nginx_ = std::make_unique<testsupport::NginxServer>(options, folder_.file("nginx"));
        if (!Singleton<GDownloader>::exists())
        {
            Singleton<GDownloader>::create();
            ownsDownloader_ = true;
        }
    }
    ~BriskPeer()
    {
        if (ownsDownloader_)
            Singleton<GDownloader>::destroy();
    }
    BriskPeer(const BriskPeer&) = delete;
    BriskPeer& operator=(const BriskPeer&) = delete;

    // The base URL of a folder of the server ("/brisk/briskupdater/"), ending in "/".
    std::string baseUrl(const std::string& folder) const { return nginx_->httpUrl(folder); }
    // Serves list as folder + "version.txt"; returns the folder's base URL.
    std::string publish(const std::string& folder, const std::string& list) const
    {
        folder_.write("www" + folder + "version.txt", list);
        return baseUrl(folder);
    }
    const testsupport::NginxServer& server() const { return *nginx_; }

private:
    testsupport::TempFolder folder_;
    std::string www_;
    std::unique_ptr<testsupport::NginxServer> nginx_;
    bool ownsDownloader_ = false;
};

// The fake updater in a fresh folder; what it recorded of its run.
class FakeUpdater
{
public:
    FakeUpdater() : folder_("zelvo-fake-updater")
    {
        const char* source = std::getenv("ZELVO_SOURCE_DIR");
        const std::string script = (source != nullptr ? std::string(source) : sourceDirFromThisFile())
                                   + "/service/games/testing/fake-updater.sh";
        std::ifstream in(script, std::ios::binary);
        if (!in)
            throw std::runtime_error("missing " + script);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        program_ = folder_.write("zelvoupdater", bytes.str());
        ::chmod(program_.c_str(), 0755);
    }

    // Host path of the program ("zelvoupdater", as the updater's Windows name maps on this host).
    const std::string& program() const { return program_; }
    const std::string& folder() const { return folder_.path(); }
    void exitWith(int code) const { folder_.write("exit-code.txt", std::to_string(code) + "\n"); }
    void sleepFor(int seconds) const { folder_.write("sleep.txt", std::to_string(seconds) + "\n"); }

    bool ran() const { return folder_.exists("args.txt"); }
    std::vector<std::string> arguments() const
    {
        std::vector<std::string> lines;
        std::istringstream text(folder_.read("args.txt"));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
    // 0 until the program has written its process id.
    int pid() const
    {
        const std::string text = folder_.read("pid.txt");
        return text.empty() ? 0 : std::stoi(text);
    }

private:
    static std::string sourceDirFromThisFile()
    {
        const std::string file = __FILE__;
        return file.substr(0, file.rfind("/service/games/testing/"));
    }

    testsupport::TempFolder folder_;
    std::string program_;
};

} // namespace gamestest
