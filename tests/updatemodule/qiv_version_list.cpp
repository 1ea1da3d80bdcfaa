// qiv-version-list: a host of the update-module client that gives up the launcher's version
// list while the module's download waits on a peer that never answers, then exits.
//   qiv-version-list <library> <launcher URL> <launcher folder> <log file> <peer descriptor>
// The client gives the list up once the peer's descriptor is readable (the download has
// reached it); the host prints "given up" and returns from main. Its first exit handler, which
// runs after every other one and every static's destructor, waits up to 5 s for the process to
// be down to its own thread: 5 when a thread is still left then (inside the module), 3 when the
// client could not be made, 4 when the download never reached the peer.
#include "updatemodule/client/Updater.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

namespace {

int peerDescriptor = -1;

std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

int threadCount()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(tasks);
    return count;
}

bool peerReached()
{
    pollfd peer{peerDescriptor, POLLIN, 0};
    return ::poll(&peer, 1, 0) == 1;
}

void checkNoThreadLeft()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int count = threadCount();
    while (count != 1 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = threadCount();
    }
    if (count != 1)
    {
        std::printf("threads left at the exit: %d\n", count - 1);
        std::fflush(stdout);
        ::_exit(5);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
    {
        std::fprintf(stderr, "usage: qiv-version-list <library> <launcher URL> <folder> <log file> <fd>\n");
        return 64;
    }
    std::atexit(checkNoThreadLeft);
    peerDescriptor = std::atoi(argv[5]);
    const std::wstring launcherUrl = wide(argv[2]);
    const std::wstring folder = wide(argv[3]);
    const std::wstring log = wide(argv[4]);
    const updater_params params(nullptr, nullptr, 0, false, nullptr, log.c_str(), nullptr, folder.c_str(), nullptr, 0,
                                nullptr, nullptr, launcherUrl.c_str());
    const auto started = std::chrono::steady_clock::now();
    bool reached = false;
    {
        updater client(params, argv[1], [&] {
            reached = reached || peerReached();
            return reached || std::chrono::steady_clock::now() - started > std::chrono::seconds(30);
        });
        if (client.bindResult() != 0)
            return 3;
    }
    if (!reached)
        return 4;
    std::printf("given up\n");
    std::fflush(stdout);
    return 0;
}
