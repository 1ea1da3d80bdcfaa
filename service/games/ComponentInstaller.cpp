/*
 * Runs queued component installers one after another on a single worker thread. A request enters
 * through install, which files it under a key for component and user; the worker takes it with
 * takeNext and hands it to runOne, which sets the states, calls launch and reports the outcome to
 * the observers. _mutex guards the queue and its key set together, while _wakeMutex serves the
 * worker's sleep and the stop flag. The worker calls components, checks and observers with neither
 * lock held, so they can call back into install or queuedCount.
 */
#include "service/games/ComponentInstaller.h"

#include "common/Log.h"
#include "common/OwnThreadEnd.h"
#include "platform/PageThread.h"
#include "service/games/ActingUser.h"
#include "service/games/ProcessLaunch.h"

#include <Poco/Logger.h>

#include <chrono>

#include <signal.h>

namespace service {

namespace {

// Used both for the idle sleep and for each wait on a running installer, so it bounds how late the
// worker notices a stop there.
constexpr std::uint32_t kWaitStepMilliseconds = 200;

} // namespace

ComponentInstaller::ComponentInstaller() : LogSource("installer")
{
    LOG_INFO(logger(), "INSTALLER: ComponentInstaller CREATED");
    // Started in the constructor's body, when the queue, locks and flag the worker uses already
    // exist.
    _worker = std::thread([this] { workerThreadEntry(); });
}

std::shared_ptr<ComponentInstaller> ComponentInstaller::create()
{
    return common::endedOnOwnThread(std::make_unique<ComponentInstaller>(), "zelvo-inst-end");
}

ComponentInstaller::~ComponentInstaller()
{
    stop();
    LOG_INFO(logger(), "INSTALLER: ComponentInstaller DESTROYED");
    FastMutex::ScopedLock lock(_mutex);
    _queue.clear();
    _keys.clear();
}

void ComponentInstaller::stop()
{
    {
        std::lock_guard<std::mutex> lock(_wakeMutex);
        _stop = true;
    }
    _wake.notify_all();
    // The flag is read only between entries and in launch's wait loop, so this join also lasts
    // through a command lookup or a component's check already under way.
    platform::joinThread(_worker, "the component installer's worker");
}

std::string ComponentInstaller::queueKey(const ComponentPtr& component, std::optional<unsigned> forUser)
{
    // The key "same" gives "same\n1000" for uid 1000 and "same\n*" without a uid, so two users can
    // each have the same component queued.
    return component->uniqueKey() + '\n' + (forUser ? std::to_string(*forUser) : std::string("*"));
}

void ComponentInstaller::install(const ComponentPtr& component, std::optional<unsigned> forUser, MayGoOn mayGoOn)
{
    install(component, userNow(forUser), std::move(mayGoOn));
}

void ComponentInstaller::install(const ComponentPtr& component, const common::network::Asker& forUser, MayGoOn mayGoOn)
{
    if (!component)
        return;
    bool queued = false;
    {
        FastMutex::ScopedLock lock(_mutex);
        const std::string key = queueKey(component, forUser.uid);
        // Keys cover waiting entries only: a component whose installer is already running can be
        // queued again. For a duplicate, the component passed in is left untouched and the first
        // one stays queued.
        if (_keys.count(key) == 0)
        {
            // Changed without a broadcast here: the broadcast takes the manager's mutex, which
            // must never be waited for while this lock is held.
            component->setState(Component::Pending, false);
            // Pushed under the same lock that set Pending: the worker cannot take the entry and
            // set Installing before Pending is written.
            _queue.push_back(Queued{component, forUser, std::move(mayGoOn)});
            _keys.insert(key);
            queued = true;
        }
        else
        {
            // The same user asked again: the newer request stands, one an older switch never left out.
            for (Queued& entry : _queue)
                if (queueKey(entry.component, entry.forUser.uid) == key)
                    entry.mayGoOn = std::move(mayGoOn);
        }
    }
    if (queued)
    {
        component->announce();
        _wake.notify_all();
    }
}

std::size_t ComponentInstaller::queuedCount() const
{
    FastMutex::ScopedLock lock(_mutex);
    return _queue.size();
}

ComponentInstaller::Queued ComponentInstaller::takeNext()
{
    FastMutex::ScopedLock lock(_mutex);
    // The null component tells the worker there is nothing to do; install refuses null, so no real
    // entry looks like this.
    if (_queue.empty())
        return Queued{};
    Queued next = _queue.front();
    _queue.pop_front();
    // The key is built afresh here, so uniqueKey must not change while a component is queued;
    // otherwise the old key would stay behind and block later requests.
    _keys.erase(queueKey(next.component, next.forUser.uid));
    return next;
}

void ComponentInstaller::workerThreadEntry()
{
    platform::nameThread("zelvo-component");
    while (!_stop)
    {
        Queued next;
        try
        {
            next = takeNext();
        }
        catch (...)
        {
            LOG_ERROR(logger(), "unknown exception");
        }
        // Also reached after an exception in takeNext, so a repeating failure sleeps between tries
        // instead of spinning.
        if (!next.component)
        {
            std::unique_lock<std::mutex> lock(_wakeMutex);
            // A notify sent between the empty take and this wait is lost; the time limit makes
            // that cost one step at most.
            _wake.wait_for(lock, std::chrono::milliseconds(kWaitStepMilliseconds));
            continue;
        }
        runOne(next);
    }
}

void ComponentInstaller::runOne(const Queued& queued)
{
    const ComponentPtr& component = queued.component;
    // The installer is its user's act: what it tells the pages, and the check after it, are for
    // that user.
    const common::network::ActScope act(component.get(), queued.forUser);
    bool succeeded = false;
    try
    {
        // Found installed while it waited in the queue: nothing is launched and no observer is
        // told.
        if (component->state() == Component::Installed)
            return;
        // Clears what an earlier failed start left, so it is not reported with this attempt.
        component->setFailureExtra(std::string());
        component->setState(Component::Installing, true);
        // The exit code plays no part: an installer ending with 1 counts as installed if the check
        // passes, one ending with 0 as failed if it does not.
        succeeded = launch(queued) && component->check();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
        succeeded = false;
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception");
        succeeded = false;
    }
    // A second guard, because an exception from a broadcast or an observer would otherwise leave
    // the thread's function and end the process.
    try
    {
        if (succeeded)
        {
            component->setState(Component::Installed, true);
            // The cast picks between two overloads of one name: the shared pointer means
            // installed, the raw pointer below means failed.
            notify(static_cast<void (InstallerObserver::*)(const ComponentPtr&)>(
                       &InstallerObserver::onComponentStateChanged),
                   component);
        }
        else
        {
            component->setState(Component::Failed, true);
            notify(static_cast<void (InstallerObserver::*)(Component*)>(&InstallerObserver::onComponentStateChanged),
                   component.get());
        }
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception");
    }
}

bool ComponentInstaller::mayGoOn(const Queued& queued, const std::string& program)
{
    // An empty check means no condition; it is tested first because calling an empty std::function
    // throws.
    if (!queued.mayGoOn || queued.mayGoOn())
        return true;
    LOG_WARNING(logger(), "INSTALLER: " << program << " STOPPED: the user who asked for it may no longer act");
    return false;
}

bool ComponentInstaller::launch(const Queued& queued)
{
    const ComponentPtr& component = queued.component;
    // Work asked before a switch is never started after it.
    if (!mayGoOn(queued, component->id()))
        return false;
    std::optional<Utilities::JudgedProgram> judged;
    std::string arguments;
    if (!component->getInstallCommandFor(judged, arguments, queued.forUser) || !judged)
    {
        LOG_ERROR(logger(), "INSTALLER: " << component->id() << " FAILED TO LAUNCH");
        return false;
    }
    // Refers into judged, which therefore has to live until the wait loop is over.
    const std::string& program = judged->hostPath();
    std::unique_ptr<Helper::ProcessInfo> started =
        Helper::LaunchProcessAsUser(*judged, arguments, true, {}, {}, queued.forUser);
    if (!started || !started->started())
    {
        LOG_ERROR(logger(), "INSTALLER: " << program << " FAILED TO LAUNCH");
        // The pages hear why the installer did not start.
        if (started)
            component->setFailureExtra(Helper::StartFailureExtra(*started));
        return false;
    }
    LOG_INFO(logger(), "INSTALLER: " << program << " SUCCESSFULLY LAUNCHED");
    for (;;)
    {
        std::uint32_t exitCode = 0;
        // Asked before the stop flag and the user's check, so an installer that has ended by now
        // still gets its component checked.
        if (Helper::WaitForProcess(started->processInformation, kWaitStepMilliseconds, exitCode))
        {
            LOG_INFO(logger(), "INSTALLER: " << program << " RETURNED CONTROL");
            return true;
        }
        if (_stop)
        {
            LOG_INFO(logger(), "INSTALLER: STOP WAITING FOR " << program);
            // The false makes runOne mark the component failed although the process is left
            // running.
            return false;
        }
        // The launcher leads its own group, the installer in it: the group is killed while the
        // launcher is not collected (its id is no other's). The installer is its user's, who may
        // keep its end from being collected: the wait after the kill is bounded, then given up.
        if (!mayGoOn(queued, program))
        {
            ::kill(-started->processInformation.id(), SIGKILL);
            started->processInformation.end();
            if (started->processInformation.givenUp())
                LOG_WARNING(logger(),
                            "INSTALLER: " << program << " GIVEN UP: its end was not collected after its kill");
            return false;
        }
    }
}

} // namespace service
