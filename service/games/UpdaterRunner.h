// service::UpdaterRunner: one run of the updater program that brings a folder to the state of a
// distribution, as used for the game-security component. The program is started hidden as the
// user it is for with a fixed argument text (no shell; the launch helper splits it by
// the Windows C-runtime rules) and watched until it ends or the caller's stop says so (asked
// every 50 ms), in which case it is killed and waited for at most about a second: one whose
// end is not collected by then (its user stops or traces it) is given up.
//
// Outcome of update(): the updater's exit code; 82 when it did not start; 83 when the run was
// stopped before it ended. Log lines go to the root logger, prefixed by the run's name in upper
// case ("ABC-BRISK UPDATE STARTED"). One object is used by one thread; the stop is asked on
// that thread and may read what any thread sets.
#pragma once

#include "common/network/LinkUsers.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace service {

class UpdaterRunner
{
public:
    // True once the run must end (the service's stop, a page's cancel); empty: never.
    using StopCheck = std::function<bool()>;

    static constexpr std::int32_t kNotStarted = 82;
    static constexpr std::int32_t kStopped = 83;

    // name: names the run in the log and the updater's log file ("EMPTY" when empty).
    // updaterProgram: the program to run; empty means the system's updater program
    // (Helper::GetProgramPath(6)).
    UpdaterRunner(const std::string& url, const std::string& destination, const std::string& name,
                  const std::string& updaterProgram = std::string());

    // Blocks until the updater ends, or until stopped() says so and about a second more. Never
    // throws.
    std::int32_t update(const StopCheck& stopped);
    // The same with a flag (may be null).
    std::int32_t update(const std::atomic<bool>* stop);
    // Why the last run did not start when the keeper's bound refused it; empty otherwise.
    const std::string& startRefusal() const { return refusal; }
    // The user the updater starts as (the user of the run or launch that needs it,
    // common::network::actingUser), only while that user may still act; by default the session
    // user served (common::network::servedSessionUser) when the run starts.
    void startOnlyAs(const common::network::Asker& user) { forUser = user; }
    // The same for a uid at the standing of now; none: the session user served now.
    void startOnlyAs(std::optional<unsigned> user);

    // The argument text of a run:
    // ' --progress=none --full --dest="<destination>" --url=<url> --log-file="<log file name>"'.
    // The destination is quoted by the C-runtime rules, so a trailing backslash survives.
    std::string arguments() const;

    // The run's log file name: the name in lower case, blanks and every character that could
    // leave a folder turned into '_'. The updater places it in its own log folder (the session
    // user's "brvk\logs\updater"), so it is given as a plain name.
    static std::string logFileName(const std::string& name);

private:
    std::string url;
    std::string destination;
    std::string name;
    std::string program;
    std::string refusal;
    std::optional<common::network::Asker> forUser;
};

// The text as one argument in double quotes by the C-runtime rules: backslashes before a quote
// (and before the closing quote) are doubled, quotes are escaped.
std::string quoteCommandLineArgument(const std::string& text);

} // namespace service
