// service::ComponentInstaller: runs the installers of queued dependency components one at a
// time on its own worker thread, each visibly as the user it was queued for through the
// launcher, and judges each by checking the component again afterwards. Components with the
// same unique key (installer and arguments) are queued once, also across games. Observers
// learn each outcome from the worker thread.
//
// Guarantees: the worker survives every exception of a check or a launch (the component then
// counts as failed); status broadcasts happen only after the installer's lock is released; the
// stop (and the destructor, unless stopped) stops waiting on a running installer within about
// 200 ms (the installer process runs on) and leaves still-queued components pending; an
// installer whose check says no is ended within about 200 ms.
#pragma once

#include "common/FastMutex.h"
#include "common/LogSource.h"
#include "common/MulticastNotifier.h"
#include "common/network/LinkUsers.h"
#include "service/games/Component.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace service {

class InstallerObserver
{
public:
    virtual ~InstallerObserver() = default;
    // After a component became installed.
    virtual void onComponentStateChanged(const ComponentPtr& component) = 0;
    // After a component failed.
    virtual void onComponentStateChanged(Component* component) = 0;
};

class ComponentInstaller : public LogSource, public MulticastNotifier<InstallerObserver>
{
public:
    ComponentInstaller();
    // An installer whose end runs on a thread of its own (common::endedOnOwnThread) wherever its
    // last reference falls: a page's request or a game's run may hold it when the games' restart
    // lets it go, and an end not stopped waits for the worker.
    static std::shared_ptr<ComponentInstaller> create();
    // Stops.
    ~ComponentInstaller() override;

    // Ends the worker and waits for it (never on the thread that serves pages, nor holding a lock
    // it takes); what is queued stays pending and runs no more. Its owner stops it before the
    // components' games go, which the worker reports to.
    void stop();

    ComponentInstaller(const ComponentInstaller&) = delete;
    ComponentInstaller& operator=(const ComponentInstaller&) = delete;

    // Whether the work may still go on; asked on the worker thread, never under a lock.
    using MayGoOn = std::function<bool()>;

    // Queues the component (pending) unless its unique key is already queued for the same user;
    // null does nothing. forUser: the user its installer starts as and whose game folder is
    // walked to it (the user of the act that asked for it, common::network::actingUser), only
    // while that user may still act. mayGoOn: none goes on until the stop; a key already queued
    // takes the newer check (the newer request).
    void install(const ComponentPtr& component, const common::network::Asker& forUser, MayGoOn mayGoOn);
    // The same for a uid at the standing of now; none: the session user served now.
    void install(const ComponentPtr& component, std::optional<unsigned> forUser = std::nullopt, MayGoOn mayGoOn = {});
    std::size_t queuedCount() const;

private:
    struct Queued
    {
        ComponentPtr component;
        common::network::Asker forUser;
        MayGoOn mayGoOn;
    };

    static std::string queueKey(const ComponentPtr& component, std::optional<unsigned> forUser);
    void workerThreadEntry();
    Queued takeNext();
    void runOne(const Queued& queued);
    bool launch(const Queued& queued);
    bool mayGoOn(const Queued& queued, const std::string& program);

    std::set<std::string> _keys;
    std::deque<Queued> _queue;
    mutable FastMutex _mutex;
    std::atomic<bool> _stop{false};
    std::mutex _wakeMutex;
    std::condition_variable _wake;
    std::thread _worker;
};

} // namespace service
