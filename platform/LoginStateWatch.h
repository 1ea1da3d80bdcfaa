// platform::LoginStateWatch: tells at once that logind's state may have changed, so that a switch
// of the seat's session, however short, is seen. It watches logind's folders under the machine
// root (run/systemd/sessions and run/systemd/seats, where logind replaces each state file by a
// rename) with inotify, and calls changed() on a thread of its own at each batch of changes. A
// folder missing at the start (no logind yet) is looked for again every second. With
// ZELVO_SESSION_USER set there is no logind state to watch and nothing is called.
//
// changed() must not wait: it hands the news on. stop() (or the destructor) ends the thread at
// once, whatever it waits on. Threads: start() and stop() from one owner thread.
#pragma once

#include "platform/Folders.h"

#include <functional>
#include <string>
#include <thread>

namespace platform {

// How many watches have taken events whose news they have not told yet: between the take and
// the telling, only this tells others of the change.
int loginStateChangesBeingTaken();

class LoginStateWatch
{
public:
    explicit LoginStateWatch(std::function<void()> changed);
    ~LoginStateWatch();
    LoginStateWatch(const LoginStateWatch&) = delete;
    LoginStateWatch& operator=(const LoginStateWatch&) = delete;

    // False, starting nothing, when inotify or the thread cannot be had (the caller's own look
    // is then all there is).
    bool start();
    void stop();
    // Readable while a change waits for the watch's thread; -1 when not watching.
    int descriptor() const { return thread_.joinable() ? inotify_.get() : -1; }

private:
    void run();
    // Watches each folder not watched yet that exists now.
    void watchFolders();

    std::function<void()> changed_;
    Descriptor inotify_;
    Descriptor stop_;
    bool watched_[2] = {false, false};
    std::thread thread_;
};

} // namespace platform
