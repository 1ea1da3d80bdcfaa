// A machine-wide election by name (a named mutex created "not owned", where whoever created
// it wins for as long as it keeps the handle): an abstract Unix socket bound to a name made
// from the machine root and the given name. The kernel allows one binding per name, to any
// user of the machine (no file whose rights a first user would decide), and drops it with the
// socket, also when its process dies.
// One object per thread; not copyable.
#pragma once

#include <string>

class MachineElection
{
public:
    enum class Outcome
    {
        Won,   // created: this object holds the name
        Taken, // another holder has it
        Failed // the socket could not be made (errorText() tells why)
    };

    explicit MachineElection(const std::string& name);
    ~MachineElection();

    MachineElection(const MachineElection&) = delete;
    MachineElection& operator=(const MachineElection&) = delete;

    Outcome outcome() const { return outcome_; }
    const std::string& errorText() const { return errorText_; }
    // Lets the name go; nothing when not held.
    void release();

private:
    Outcome outcome_ = Outcome::Failed;
    std::string errorText_;
    int socket_ = -1;
};
