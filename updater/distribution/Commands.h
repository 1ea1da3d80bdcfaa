// The commands file of a distribution: a script that the game's makers run at three moments,
// with one argument naming the moment ("pre-update", "post-update", "cleanup"). On this
// system the script names its interpreter on its first line and is started directly, never
// through a shell, with its argument vector, in the game folder, in a process group of its
// own. A stop of the updater (the interruption token) ends that whole group.
// The caller has checked the SHA-1 of the exact file it passes here.
// Runs on the manager's thread and blocks until the script ends; no time limit.
#pragma once

#include <memory>
#include <string>

class InterruptionToken;

namespace Patcher {

class Command
{
public:
    virtual ~Command() = default;
    // The script's exit code (128 + signal when a signal ended it).
    virtual int run() = 0;
    virtual std::string name() const = 0;
};

class CommandCommon : public Command
{
public:
    // path: the checked copy of the script; workingFolder: the game folder; token may be null.
    CommandCommon(const std::string& path, const std::string& workingFolder, InterruptionToken* token);
    int run() override;

private:
    std::string path_;
    std::string workingFolder_;
    InterruptionToken* token_;
};

class Cleanup : public CommandCommon
{
public:
    using CommandCommon::CommandCommon;
    std::string name() const override { return "cleanup"; }
};

class PostUpdate : public CommandCommon
{
public:
    using CommandCommon::CommandCommon;
    std::string name() const override { return "post-update"; }
};

class PreUpdate : public CommandCommon
{
public:
    using CommandCommon::CommandCommon;
    std::string name() const override { return "pre-update"; }
};

using CommandPtr = std::shared_ptr<Command>;

// Starts the program (Windows or host path) with exactly one argument in the working folder,
// in a new process group, and waits for it. A start that fails throws UpdaterError "Failed to
// start '<path>'" with the system's error code. When the token is interrupted meanwhile, the
// whole process group is killed and Interrupted is thrown.
int runProcess(const std::string& program, const std::string& argument, const std::string& workingFolder,
               InterruptionToken* token);

} // namespace Patcher
