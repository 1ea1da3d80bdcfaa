// qiv-unload: a host that unloads libqivUpdater.so after one of its decoders was given up.
//   qiv-unload <library> <root URL> <game folder> <log file> <decoder> finish|leave
// Runs a patching update (type 1) with <decoder> as the module's decoder, seizes the decoder
// as its user may, finishes the run (the decoder is killed, its end held: given up), destroys
// the updater and unloads the library; with "leave", unloads the library while the run goes
// on, without finishing or destroying it. Prints "threads left <n>" (threads of the library still
// there after the unload), "handed <pid>..." (children the library handed to this host's keeper
// below), waits half a second, lets the decoder go and prints "collected <pid>" for each handed
// child it could collect. Exits 0 when it got that far; 3 when the run could not be set up.
#include "updatemodule/HostKeeper.h"
#include "updatemodule/qivUpdater.h"

#include "platform/testing/Tracer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<pid_t> handed;

std::set<std::string> entries(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// A child of this process.
pid_t someChild()
{
    for (const std::string& name : entries("/proc"))
    {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        int parent = 0;
        char state = 0;
        if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2)
            continue;
        if (parent == ::getpid())
            return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
}

std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

template<typename Pointer>
bool bind(void* library, const char* name, Pointer& pointer)
{
    pointer = reinterpret_cast<Pointer>(::dlsym(library, name));
    return pointer != nullptr;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound)
{
    const auto end = Clock::now() + bound;
    while (!done())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int fail(const std::string& why)
{
    std::cout << why << std::endl;
    return 3;
}

} // namespace

extern "C" void zelvo_host_keep_child(pid_t pid, uid_t)
{
    handed.push_back(pid);
}

int main(int argc, char** argv)
{
    if (argc != 7)
        return fail("usage: qiv-unload <library> <root URL> <game folder> <log file> <decoder> finish|leave");
    const bool leave = std::string(argv[6]) == "leave";
    ::setenv("ZELVO_QIV_DECODER_PROGRAM", argv[5], 1);
    const std::set<std::string> threadsBefore = entries("/proc/self/task");
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    decltype(&updater_create) create = nullptr;
    decltype(&updater_start) start = nullptr;
    decltype(&updater_get_status) status = nullptr;
    decltype(&updater_finish) finish = nullptr;
    decltype(&updater_destroy) destroy = nullptr;
    if (!library || !bind(library, "updater_create", create) || !bind(library, "updater_start", start)
        || !bind(library, "updater_get_status", status) || !bind(library, "updater_finish", finish)
        || !bind(library, "updater_destroy", destroy))
        return fail("cannot bind the library");
    qiv_updater_handle updater = create(wide(argv[2]).c_str(), wide(argv[3]).c_str(), 1, nullptr, wide(argv[4]).c_str(),
                                        "", 0, nullptr, nullptr);
    if (!updater || start(updater) != 0)
        return fail("the run did not start");
    pid_t decoder = 0;
    if (!waitUntil([&] { return (decoder = someChild()) != 0; }, std::chrono::seconds(30)))
        return fail("no decoder started");
    platform::testing::Tracer tracer(decoder);
    if (!tracer.seized())
        return fail("the decoder was not seized");
    if (!leave)
    {
        finish(updater);
        unsigned char running = 1;
        waitUntil(
            [&] {
                status(updater, &running, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr);
                return running == 0;
            },
            std::chrono::seconds(30));
        destroy(updater);
    }
    ::dlclose(library);

    std::size_t left = 0;
    waitUntil(
        [&] {
            left = 0;
            for (const std::string& thread : entries("/proc/self/task"))
                left += threadsBefore.count(thread) == 0 ? 1 : 0;
            return left == 0;
        },
        std::chrono::seconds(2));
    std::cout << "threads left " << left << std::endl;
    std::cout << "handed";
    for (const pid_t pid : handed)
        std::cout << " " << pid << (pid == decoder ? " (the decoder)" : "");
    std::cout << std::endl;
    // A thread left in the unloaded code would run into it by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tracer.letGo();
    for (const pid_t pid : handed)
    {
        int end = 0;
        if (waitUntil([&] { return ::waitpid(pid, &end, WNOHANG) == pid; }, std::chrono::seconds(5)))
            std::cout << "collected " << pid << std::endl;
    }
    return 0;
}
