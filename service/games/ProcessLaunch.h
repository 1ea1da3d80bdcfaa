// Starting programs for a user: as the user an act names (with the user's environment and its
// own session's display) or, for a process that is not root, as the process's own account, in
// the program's folder. A shown start goes through the launcher program, which starts the program on the
// user's desktop and passes its exit code on; a hidden one starts the program directly with
// its standard streams on /dev/null. Command lines are Windows command lines, logged with
// every secret masked and split into argument vectors by the Windows C-runtime rules; a shell
// is never involved. Stateless; callable from any thread at once. Failures are logged on the
// root logger and kept in the returned record; nothing here throws.
#pragma once

#include "common/HeldFolder.h"
#include "common/network/LinkUsers.h"
#include "platform/Session.h"
#include "service/games/ProcessInfo.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Helper {

// program: the file a walk judged (Utilities::holdProgram, HeldFolder::program), started by the
// host path the walk found, in its folder; arguments: the text placed after it on the command
// line (may be empty). A shown start judges the launcher the same way. extraEnvironment: "NAME=value" entries added to the
// user's environment (replacing a variable of the same name); they are never logged and are
// not kept in the returned record, so they may carry a secret. hiddenTexts: texts of the
// command line (secrets) that the log shows as "***". asUser: the user of the act the start is
// for (common::network::actingUser): it starts as that user, found by its uid, in the
// environment of that user's own session at the seat; and only while that user may still act
// (common::network::mayStillAct, asked right before the start): otherwise, and for no user,
// nothing starts (kNoToken). Never returns null.
std::unique_ptr<ProcessInfo> LaunchProcessAsUser(const Utilities::JudgedProgram& program, const std::string& arguments,
                                                 bool visible, const std::vector<std::string>& extraEnvironment,
                                                 const std::vector<std::string>& hiddenTexts,
                                                 const common::network::Asker& asUser);

// The same for a caller that acts for whoever is at the seat (tests, tools): forUser, when given
// and not root, is the only user it may start as, at the standing of now; else the session
// user. Read where it is called: the rules check refuses it in code that ships, whose every
// start names the user of its act.
inline std::unique_ptr<ProcessInfo> LaunchProcessAsUser(const Utilities::JudgedProgram& program,
                                                        const std::string& arguments, bool visible,
                                                        const std::vector<std::string>& extraEnvironment = {},
                                                        const std::vector<std::string>& hiddenTexts = {},
                                                        std::optional<unsigned> forUser = std::nullopt)
{
    const std::optional<unsigned> user = forUser && *forUser != 0 ? forUser : platform::activeSessionUid();
    return LaunchProcessAsUser(program, arguments, visible, extraEnvironment, hiddenTexts,
                               common::network::Asker(user, common::network::standingGeneration()));
}

// The program at an absolute path (Windows or host form) judged for a start as the user
// (Utilities::holdProgram); nullopt, logged, when the walk refuses it.
std::optional<Utilities::JudgedProgram> JudgeProgram(const std::string& path,
                                                     const Utilities::FolderUser& user = Utilities::seatFolderUser());

// The command line of a start: for a visible one the launcher's quoted path and a blank, then
// the program's quoted path and a blank (also without arguments), then the arguments unchanged.
// Logged as "cmd : " with secrets masked, each of hiddenTexts as "***".
void BuildCommandLine(const std::string& program, const std::string& arguments, bool visible, std::string& out,
                      const std::vector<std::string>& hiddenTexts = {});

// Why no process of the identity starts while the keeper's bound refuses its starts:
// "No process of user <identity> starts: ...".
std::string StartRefusal(uid_t identity);

// The extra of an error that tells a page of a failed start: {"Code": <its Windows code>}, with
// "Description" the refusal's words when the keeper's bound refused it.
std::string StartFailureExtra(const ProcessInfo& info);

// The text with every occurrence of each hidden text (longest first) replaced by "***".
std::string HideTexts(std::string text, std::vector<std::string> hiddenTexts);

// True when the process ended within milliseconds (always a bound: a process its user holds
// may never be collected), with its exit code stored; false on a time-out or a failed wait,
// leaving exitCode alone.
bool WaitForProcess(platform::Process& process, std::uint32_t milliseconds, std::uint32_t& exitCode);

} // namespace Helper
