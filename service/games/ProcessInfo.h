// Helper::ProcessInfo: the record of one program start, handed to its receiver in a uniquely
// owning pointer. A start succeeded when lastError is 0 and a process is held; a start that
// produced no process is never a success. Destroying the record releases the process: the
// program runs on and is reaped when it ends, leaving no zombie.
#pragma once

#include "platform/Process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Helper {

enum class ShowState
{
    Normal, // on the user's desktop, through the launcher program
    Hide,   // no window, standard streams on /dev/null
};

// How the start was asked for.
struct StartupInfo
{
    ShowState showWindow = ShowState::Hide;
};

struct ProcessInfo
{
    StartupInfo startupInfo;
    platform::Process processInformation; // empty until a start succeeds
    std::vector<std::string> environment; // built for the user ("NAME=value"); empty when none
    std::uint32_t lastError = 0;          // Windows error code of a failed start
    // Why the keeper's bound refused the start ("No process of user N starts: ..."), for the
    // log and the pages; empty for any other outcome.
    std::string refusal;

    bool started() const { return lastError == 0 && processInformation.valid(); }
};

} // namespace Helper
