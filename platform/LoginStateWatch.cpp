#include "platform/LoginStateWatch.h"

#include "platform/MachineRoot.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

namespace {

const char* const kFolders[2] = {"run/systemd/sessions", "run/systemd/seats"};
constexpr int kMissingFolderLookMs = 1000;
// Renames into place, writes, removals: what logind does to its state files.
constexpr std::uint32_t kChanges = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY
                                   | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::atomic<int>& beingTaken()
{
    static std::atomic<int> count{0};
    return count;
}

bool sessionUserNamed()
{
    const char* value = std::getenv("ZELVO_SESSION_USER");
    return value != nullptr && *value != '\0';
}

} // namespace

int loginStateChangesBeingTaken()
{
    return beingTaken().load();
}

LoginStateWatch::LoginStateWatch(std::function<void()> changed) : changed_(std::move(changed))
{
}

LoginStateWatch::~LoginStateWatch()
{
    stop();
}

bool LoginStateWatch::start()
{
    if (thread_.joinable() || sessionUserNamed())
        return false;
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    stop_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (inotify_.get() < 0 || stop_.get() < 0)
        return false;
    watched_[0] = watched_[1] = false; // a new descriptor watches nothing yet
    watchFolders();
    try
    {
        thread_ = std::thread([this] { run(); });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    return true;
}

void LoginStateWatch::stop()
{
    if (!thread_.joinable())
        return;
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

void LoginStateWatch::watchFolders()
{
    for (int i = 0; i < 2; ++i)
    {
        if (watched_[i])
            continue;
        // The folder is systemd's, at a fixed place under the machine root: nobody else names it.
        watched_[i] = ::inotify_add_watch(inotify_.get(), underMachineRoot(kFolders[i]).c_str(), kChanges) >= 0;
        if (watched_[i])
            changed_(); // what changed before the watch began is not missed either
    }
}

void LoginStateWatch::run()
{
    alignas(inotify_event) char events[4096];
    for (;;)
    {
        const bool missing = !watched_[0] || !watched_[1];
        pollfd waits[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        const int ready = ::poll(waits, 2, missing ? kMissingFolderLookMs : -1);
        if (ready < 0 && errno != EINTR)
            return;
        if (waits[1].revents != 0)
            return;
        // Told before the events are taken: while they wait, their descriptor tells others of
        // the change; once taken, only this tells.
        if (waits[0].revents & POLLIN)
            changed_();
        ++beingTaken();
        bool seen = false;
        for (;;)
        {
            const ssize_t got = ::read(inotify_.get(), events, sizeof events);
            if (got <= 0)
                break;
            seen = true;
            for (ssize_t at = 0; at < got;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // A folder removed or moved away is watched again once it is back.
                if (event->mask & IN_IGNORED)
                    watched_[0] = watched_[1] = false;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (seen)
            changed_();
        --beingTaken();
        if (!watched_[0] || !watched_[1])
            watchFolders();
    }
}

} // namespace platform
