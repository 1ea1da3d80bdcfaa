// The VCDIFF decoder: Debian's xdelta3 program, started by absolute path with an argument
// vector (never a shell), with an empty environment (so no XDELTA variable reaches it) and
// its error output kept for the log:
//   <program> -D -R -f -d -s <base> <delta> <result>
// The decoder inherits nothing of the updater but its standard streams (input and output
// /dev/null, errors a file without a name), runs with default signal actions and an empty
// signal mask, and is killed when the thread that started it ends (a killed updater too).
// The outcome tells apart a decode that ran and failed from a decoder that could not start,
// was killed, or ran out of disc space: only the first says something about the base file.
// Free function; any thread; blocks until the decoder ends or the stop token is interrupted.
#pragma once

#include <string>

class InterruptionToken;

namespace Patcher {

constexpr const char* defaultXdelta3Program = "/usr/bin/xdelta3";

struct DecodeResult
{
    enum class Outcome
    {
        decoded,    // exit code 0
        failed,     // the decoder ran and reported a failure (exit code in exitCode)
        notStarted, // missing program, not executable, a relative path, ... (errno in exitCode)
        diskFull,   // the decoder could not write its result
        killed      // ended by a signal (128 + signal in exitCode)
    };

    Outcome outcome = Outcome::notStarted;
    int exitCode = 0;
    std::string errors; // the decoder's error output, trimmed
};

// Paths are Windows paths or host paths. With a stop token, an interruption of the token kills
// the decoder (a stopped one too) and reaps it, with a bounded wait: the outcome is killed
// (exit code 128 + SIGKILL), whatever the result file holds.
DecodeResult decodeXD3(const std::string& program, const std::string& basePath, const std::string& deltaPath,
                       const std::string& resultPath, const InterruptionToken* stop = nullptr);

const char* decodeOutcomeName(DecodeResult::Outcome outcome);

} // namespace Patcher
