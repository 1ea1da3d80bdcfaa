/*
 * Drives one run of the update library from load to unload. The entry points are bound by name
 * into a table of function pointers, then the run is created, started, polled until it reports
 * that it has stopped, and destroyed. The library handle is held for the whole function, because
 * the pointers are valid only while it stays loaded.
 */
#include "bench/updatemodule/GameInstall.h"

#include "updatemodule/qivUpdater.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include <dlfcn.h>

namespace bench {
namespace {

// The pointer types come from the header's declarations, so a changed signature there shows up
// here when compiling.
struct Api
{
    decltype(&updater_create) create = nullptr;
    decltype(&updater_start) start = nullptr;
    decltype(&updater_get_status) status = nullptr;
    decltype(&updater_destroy) destroy = nullptr;
};

template<typename Pointer>
bool bind(void* library, Pointer& pointer, const char* name)
{
    pointer = reinterpret_cast<Pointer>(::dlsym(library, name));
    return pointer != nullptr;
}

// Widens byte by byte without decoding, so it fits ASCII paths and addresses.
std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

} // namespace

int installThroughLibrary(const std::string& library, const std::string& rootUrl, const std::string& folder,
                          int updateType, const std::string& logFile)
{
    // Closed on every return path; unique_ptr does not call dlclose for a null handle.
    const std::unique_ptr<void, int (*)(void*)> handle(::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL), ::dlclose);
    Api api;
    if (!handle || !bind(handle.get(), api.create, "updater_create") || !bind(handle.get(), api.start, "updater_start")
        || !bind(handle.get(), api.status, "updater_get_status") || !bind(handle.get(), api.destroy, "updater_destroy"))
    {
        std::cerr << "cannot load " << library << ": " << ::dlerror() << "\n";
        return 2;
    }
    qiv_updater_handle updater = api.create(wide(rootUrl).c_str(), wide(folder).c_str(), updateType, nullptr,
                                            wide(logFile).c_str(), "", 0, nullptr, nullptr);
    if (!updater)
        return 2;
    if (api.start(updater) != 0)
    {
        api.destroy(updater);
        return 2;
    }
    // A short poll, so that the figures measure the run and not the caller's period.
    unsigned char running = 1;
    // Both keep the values of the last poll, the one that cleared running.
    float progress = 0;
    int code = 0;
    while (running)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        code = api.status(updater, &running, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &progress,
                          nullptr, nullptr, nullptr, nullptr);
    }
    api.destroy(updater);
    std::printf("result %d progress %.1f\n", code, progress);
    return code;
}

} // namespace bench
