/*
 * Keeps the state of each dependency of a game and answers what its descriptor says about it.
 * GameDependencies makes one LibraryCheckWrapper per check; fullCheck() runs the checks and stores
 * the results through setState(), and allSatisfied() and describe() read those stored states. A
 * state change is decided and stored under the component's lock, and afterChange() then reports it
 * to the game manager with the lock released. The wrappers hold only a position, so each answer
 * follows the manager's current descriptor.
 */
#include "service/games/Component.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/Logging.h"
#include "common/Utilities.h"
#include "service/games/ComponentInstaller.h"
#include "service/games/ErrorCode.h"
#include "service/games/GameManager.h"
#include "service/games/SafeText.h"

#include <Poco/Logger.h>

#include <chrono>
#include <optional>

namespace service {

// Takes a plain integer, so a value outside the enum is answered with "unknown".
std::string Component::stateName(std::int32_t state)
{
    switch (state)
    {
    case NotInstalled:
        return "not_installed";
    case Installed:
        return "installed";
    case Installing:
        return "installing";
    case Pending:
        return "pending";
    case Failed:
        return "failed";
    default:
        return "unknown";
    }
}

// Installing is reached only from Pending, and NotInstalled only from Installed or Failed. A check
// that finds nothing while an installation is pending or running therefore leaves its state alone.
// Failed is refused from Installed, so a component found present meanwhile is not marked as
// failed.
bool Component::isValidTransition(State from, State to)
{
    if (from == to)
        return true;
    bool allowed = true;
    switch (to)
    {
    case NotInstalled:
        allowed = from == Installed || from == Failed;
        break;
    case Installed:
        allowed = true;
        break;
    case Installing:
        allowed = from == Pending;
        break;
    case Pending:
        allowed = true;
        break;
    case Failed:
        allowed = from != Installed;
        break;
    default:
        allowed = true;
        break;
    }
    if (allowed)
    {
        // The move is already decided, so a failing logger must not turn it into an exception out
        // of setState().
        try
        {
            Poco::Logger::root().information("Component::isValidTransition from: \"" + stateName(from) + "\" to: \""
                                             + stateName(to) + "\"");
        }
        catch (const std::exception& e)
        {
            common::printError(std::string("exception: ") + e.what());
        }
    }
    return allowed;
}

bool Component::setState(State state, bool notify)
{
    {
        // The comparison and the store share one lock, so of two threads asking for the same move
        // only one gets true.
        FastMutex::ScopedLock lock(_mutex);
        if (state == _state || !isValidTransition(_state, state))
            return false;
        _state = state;
    }
    // Must stay outside the block above: afterChange() may broadcast, and failureExtra() takes the
    // same lock.
    afterChange(state, notify);
    return true;
}

Component::State Component::state()
{
    FastMutex::ScopedLock lock(_mutex);
    return _state;
}

// A bare component has no owning game to tell.
void Component::afterChange(State, bool)
{
}

void Component::setFailureExtra(const std::string& extra)
{
    FastMutex::ScopedLock lock(_mutex);
    _failureExtra = extra;
}

std::string Component::failureExtra()
{
    FastMutex::ScopedLock lock(_mutex);
    return _failureExtra;
}

namespace {

// The check at a position of the manager's current descriptor; none when the list is shorter.
std::optional<data::CheckInfo> checkAt(GameManager& manager, std::size_t position)
{
    // The descriptor is read under the manager's mutex and the check is returned as a copy, so the
    // caller can go on using it after the lock is released.
    platform::CheckedMutex::ScopedLock lock(manager.mutex());
    const std::vector<data::CheckInfo>& checks = manager.game()->info.checks;
    if (position >= checks.size())
        return std::nullopt;
    return checks[position];
}

} // namespace

// Only a reference is kept, so the manager has to outlive the component.
LibraryCheckWrapper::LibraryCheckWrapper(GameManager& manager, std::size_t position)
    : _manager(manager)
    , _position(position)
{
}

bool LibraryCheckWrapper::isApplicable()
{
    const std::optional<data::CheckInfo> check = checkAt(_manager, _position);
    if (!check)
        return false;
    // An empty pattern means the check applies to every system.
    if (check->enableForOS.empty())
        return true;
    return data::safeRegexMatch(_manager.osVersion(), check->enableForOS);
}

bool LibraryCheckWrapper::isAutoInstall()
{
    const std::optional<data::CheckInfo> check = checkAt(_manager, _position);
    return check && check->install == "auto";
}

bool LibraryCheckWrapper::check()
{
    const std::optional<data::CheckInfo> check = checkAt(_manager, _position);
    return check && _manager.checkPassed(*check);
}

bool LibraryCheckWrapper::hasInstaller()
{
    const std::optional<data::CheckInfo> check = checkAt(_manager, _position);
    // The installer is started from the game's folder, so without an install path there is none to
    // offer.
    return check && !_manager.installPath().empty() && !check->exe.empty();
}

bool LibraryCheckWrapper::getInstallCommand(std::optional<Utilities::JudgedProgram>& program, std::string& arguments)
{
    // The user is looked up at this call; a caller that already knows whom the installer is for
    // uses getInstallCommandFor().
    return getInstallCommandFor(program, arguments, common::network::servedSessionUser());
}

bool LibraryCheckWrapper::getInstallCommandFor(std::optional<Utilities::JudgedProgram>& program, std::string& arguments,
                                               const common::network::Asker& forUser)
{
    const std::optional<data::CheckInfo> check = checkAt(_manager, _position);
    if (!check || _manager.installPath().empty())
        return false;
    // The installer is started from the game's folder, as the game is: the walk goes down to
    // it, and what starts is the file it judged.
    const Utilities::HeldFolder folder = _manager.mayUseFolder(Utilities::MissingFolders::Refuse, forUser);
    if (!folder)
        return false;
    program = folder.program(check->exe, Poco::Logger::get("installer"));
    if (!program)
        return false;
    // The path comes from the folder just walked, not from the install path, so the arguments name
    // the same folder that the program was found in.
    arguments = Utilities::replaceAll(check->args, "%GAME_DIR%", folder.windowsPath());
    return true;
}

std::string LibraryCheckWrapper::id()
{
    const std::optional<data::CheckInfo> check = checkAt(_manager, _position);
    return check ? check->name : std::string();
}

std::string LibraryCheckWrapper::uniqueKey()
{
    const std::optional<data::CheckInfo> check = checkAt(_manager, _position);
    // For example, exe "a.exe" with args "/q" gives "a.exe-/q"; two checks with the same installer
    // and arguments share a key.
    return check ? check->exe + "-" + check->args : std::string();
}

void LibraryCheckWrapper::announce()
{
    _manager.notifyStatusChanged();
}

void LibraryCheckWrapper::afterChange(State state, bool notify)
{
    // The error goes out whatever notify says, and ahead of the status broadcast; notify governs
    // only the latter.
    if (state == Failed)
        _manager.sendError(error::ComponentInstallFailed, failureExtra());
    if (notify)
        announce();
}

namespace {

std::vector<ComponentPtr> componentsOf(GameManager& manager)
{
    std::vector<ComponentPtr> components;
    // The number is fixed here: a later descriptor with more checks gets no further components,
    // and with fewer the surplus ones become not applicable.
    const std::size_t count = manager.game()->info.checks.size();
    for (std::size_t position = 0; position < count; ++position)
        components.push_back(std::make_shared<LibraryCheckWrapper>(manager, position));
    return components;
}

} // namespace

GameDependencies::GameDependencies(GameManager& manager) : _components(componentsOf(manager))
{
}

bool GameDependencies::fullCheck()
{
    const auto start = std::chrono::steady_clock::now();
    bool allPresent = true;
    for (const ComponentPtr& component : _components)
    {
        if (!component->isApplicable())
            continue;
        bool present = false;
        // A check that throws counts as absent, and the remaining components are still checked.
        try
        {
            present = component->check();
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(Poco::Logger::root(), "exception: " << e.what());
        }
        allPresent = allPresent && present;
        // setState() may refuse this: a Pending component found absent stays Pending. The return
        // value follows what was found, not the stored state. With notify false, a full check
        // causes no broadcast per component.
        component->setState(present ? Component::Installed : Component::NotInstalled, false);
    }
    // Set after the loop, so that allSatisfied() does not take the initial NotInstalled of
    // components still waiting for their first check as missing.
    _checked = true;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO(Poco::Logger::root(), "Full dependency check takes " << elapsed << " mls");
    return allPresent;
}

// Ids are read from the current descriptor at each call; the first match wins, and null means none
// matched.
ComponentPtr GameDependencies::find(const std::string& id) const
{
    for (const ComponentPtr& component : _components)
        if (component->id() == id)
            return component;
    return nullptr;
}

bool GameDependencies::allSatisfied() const
{
    if (!_checked)
        return true;
    // Uses the stored states and runs no check, so Pending, Installing and Failed all count as not
    // satisfied.
    for (const ComponentPtr& component : _components)
        if (component->isApplicable() && component->state() != Component::Installed)
            return false;
    return true;
}

std::string GameDependencies::describe() const
{
    std::string text;
    for (const ComponentPtr& component : _components)
    {
        if (!component->isApplicable())
            continue;
        const std::string object = common::JsonText()
                                       .addString("componentId", component->id())
                                       .addString("status", Component::stateName(component->state()))
                                       .addString("hasInstaller", component->hasInstaller() ? "1" : "0")
                                       .str();
        // The separator is added only once there is text, so two components give "{...}, {...}"
        // without enclosing brackets, and none gives an empty string.
        text += (text.empty() ? "" : ", ") + object;
    }
    return text;
}

} // namespace service
