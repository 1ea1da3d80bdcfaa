// The external VCDIFF decoder as a process: the program at its absolute path (root's own
// /usr/bin/xdelta3; tests set another), started with an argument vector and an empty
// environment, given the patch on standard input, a pipe to the service as standard output
// and the source as descriptor 3 (read as /dev/fd/3), and nothing else of the service's: no
// other descriptor, no signal handler, no blocked signal, no group. Under root it never runs
// as root: a flaw in the decoder gives nobody root, and no other process can reach the
// decoder of root's games (see decoderIdentity). Any thread.
//
// The decoder runs as another identity, which may stop, trace or hold it: every wait on it is
// bounded by the run's stop flag, and a decoder that cannot be reaped at once after its kill
// is left to be reaped later (by the next decoder run), never waited for.
#pragma once

#include "updatemodule/GameFolder.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <sys/types.h>

namespace updatemodule {

// The ids kept for the decoder of root's games, first to first + count - 1, each taken as user
// and as group at once. The default, 2147418112 (0x7FFF0000) up to 2147483647, lies above what
// systems hand out (regular and system users, systemd's dynamic users, container ranges and
// its foreign range, which ends at 0x7FFEFFFF) and below 2^31, which some tools take as
// negative. ZELVO_QIV_DECODER_ID_FIRST and ZELVO_QIV_DECODER_ID_COUNT give another range (a
// value that is no plain number, or a range reaching 4294967294, is ignored); read when a
// decoder identity is chosen.
struct DecoderIdRange
{
    std::uint32_t first = 2147418112u;
    std::uint32_t count = 65536;

    static DecoderIdRange fromEnvironment();
};

class DecoderIdHold;

// Who the decoder runs as.
struct DecoderIdentity
{
    bool change = false; // false: the process's own identity, as it is
    uid_t uid = 0;
    gid_t gid = 0;
    // False when no identity could be had (no free id in the range): no decoder starts.
    bool usable = true;
    // Keeps the id from other decoders of this process while any copy lives.
    std::shared_ptr<DecoderIdHold> hold;
};

// Under root: the user the game folder was judged for, with that user's group; where that is
// root itself, an id of the range that no process has as its real, effective, saved or
// file-system user or group (the /proc of every process is read, bounded) and no other
// decoder of this process holds. No other groups either way. Else the process's own user,
// unchanged.
DecoderIdentity decoderIdentity(const GameFolder& folder);
DecoderIdentity decoderIdentity(const GameFolder& folder, const DecoderIdRange& range);

// Every user and group id that a process has (real, effective, saved, file-system), read from
// /proc/<pid>/status of at most maxProcesses processes.
std::set<std::uint32_t> idsInUse(std::size_t maxProcesses = 1u << 20);

// How a decoder run ended.
struct DecoderRun
{
    enum End
    {
        exited,     // it ran and ended: code
        notStarted, // the program was not run (error: why)
        stopped,    // running was cleared: the decoder was killed
        broken,     // its output was refused by the sink, or held open by another process
    };
    End end = notStarted;
    int code = 0;  // exited: its exit code, or 128 + the signal that ended it
    int error = 0; // notStarted: the errno of what failed
};

// Takes the decoder's output as it comes; false ends the run (the decoder is killed).
using DecoderOutput = std::function<bool(const std::uint8_t* bytes, std::size_t count)>;

// Runs "<program> -D -R -d -c -s /dev/fd/3" as the identity and gives what it writes to
// output, until it ends and its output is closed, or running is cleared. It gets patch and
// source for reading only, whatever they were opened for (one opened otherwise is opened again,
// read-only, from its start): no file it holds can be written through it. Waiting never spins:
// the wait wakes on the decoder's output, and once that is closed on the decoder's end, and at
// most every 100 ms to test running. A stop ends the decoder through the keeper (at most about
// a second); an output still open a few seconds after the decoder's end (someone else holds it)
// breaks the run; a decoder that closed its output and has not ended about a second later is
// ended through the keeper (given up where its tracer holds its end): exited, 128 + SIGKILL.
DecoderRun runDecoder(const std::string& program, int patch, int source, const DecoderIdentity& identity,
                      const DecoderOutput& output, const std::atomic<bool>& running);

} // namespace updatemodule
