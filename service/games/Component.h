// Dependency components of a game: every "check" of its descriptor is a component with a small
// state machine (not_installed, installed, installing, pending, failed), checked as a set
// (GameDependencies) and installed one at a time by the service's ComponentInstaller.
//
// Lock order: installer lock, then component lock, then (through a status broadcast) the game
// manager's mutex. The installer never broadcasts while it holds its own lock, and a component
// never calls out while it holds its lock, so the orders cannot meet.
#pragma once

#include "common/FastMutex.h"
#include "common/HeldFolder.h"
#include "common/network/LinkUsers.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace service {

class GameManager;

class Component
{
public:
    enum State : std::int32_t
    {
        NotInstalled = 0,
        Installed = 1,
        Installing = 2,
        Pending = 3,
        Failed = 4,
    };

    virtual ~Component() = default;

    static std::string stateName(std::int32_t state);

    virtual bool isApplicable() = 0;
    virtual bool isAutoInstall() = 0;
    virtual bool check() = 0;
    virtual bool hasInstaller() = 0;
    // The installer as a walk judged it, and the text after it on its command line.
    virtual bool getInstallCommand(std::optional<Utilities::JudgedProgram>& program, std::string& arguments) = 0;
    // The same walked for the user the installer is for (common::network::actingUser); a
    // component that walks for no user in particular answers as getInstallCommand.
    virtual bool getInstallCommandFor(std::optional<Utilities::JudgedProgram>& program, std::string& arguments,
                                      const common::network::Asker& /*forUser*/)
    {
        return getInstallCommand(program, arguments);
    }
    virtual std::string id() = 0;
    virtual std::string uniqueKey() = 0;
    // Stores the state when it differs and the move is allowed; true when it changed. notify:
    // the owning game's status is broadcast afterwards (outside the component's lock).
    virtual bool setState(State state, bool notify);
    // An allowed change between two different states is logged.
    virtual bool isValidTransition(State from, State to);
    virtual State state();
    // Broadcasts the owning game's status (nothing for a bare component).
    virtual void announce() {}
    // The extra of the error its next failure sends ({"Code": ...} of an installer that did not
    // start); empty, the default, for a failure without one. Set before the state changes.
    void setFailureExtra(const std::string& extra);

protected:
    // Called after a change, outside the lock.
    virtual void afterChange(State state, bool notify);
    std::string failureExtra();

private:
    State _state = NotInstalled;
    std::string _failureExtra;
    FastMutex _mutex;
};

using ComponentPtr = std::shared_ptr<Component>;

// The component of one check, by its position in the descriptor's check list. Each operation
// reads the check from the manager's current descriptor; a position the descriptor no longer
// has makes the component not applicable (and everything else empty).
class LibraryCheckWrapper : public Component
{
public:
    LibraryCheckWrapper(GameManager& manager, std::size_t position);

    bool isApplicable() override;
    bool isAutoInstall() override;
    bool check() override;
    bool hasInstaller() override;
    // The installer in the game's folder: program is the host path of the file the walk of the
    // folder for the user (GameManager::mayUseFolder, every folder there) went down to,
    // %GAME_DIR% the folder's host spelling. False (nothing set) when the game may not use its
    // folder now, or the installer is not there or not one to start. Without a user: the
    // session user served now.
    bool getInstallCommand(std::optional<Utilities::JudgedProgram>& program, std::string& arguments) override;
    bool getInstallCommandFor(std::optional<Utilities::JudgedProgram>& program, std::string& arguments,
                              const common::network::Asker& forUser) override;
    std::string id() override;
    std::string uniqueKey() override;

    void announce() override;

protected:
    void afterChange(State state, bool notify) override;

private:
    GameManager& _manager;
    std::size_t _position;
};

class ComponentInstaller;

class GameDependencies
{
public:
    // One component per check of the manager's current descriptor.
    explicit GameDependencies(GameManager& manager);

    // Checks every applicable component and stores its state; true when each was found
    // present. Any thread, no lock held (the checks read files); several may run at once.
    bool fullCheck();
    ComponentPtr find(const std::string& id) const;
    // True before the first full check; afterwards when every applicable component is installed.
    bool allSatisfied() const;
    // {"componentId": ..., "status": ..., "hasInstaller": "1"|"0"} of each applicable component,
    // joined by ", ".
    std::string describe() const;
    const std::vector<ComponentPtr>& components() const { return _components; }

private:
    // Made once by the constructor.
    const std::vector<ComponentPtr> _components;
    std::atomic<bool> _checked{false};
};

} // namespace service
