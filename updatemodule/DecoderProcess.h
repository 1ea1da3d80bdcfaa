// The external VCDIFF decoder as a process: the program at its absolute path (root's own
// /usr/bin/xdelta3; tests set another), started with an argument vector and an empty
// environment, given the patch on standard input, the output on standard output and the
// source as descriptor 3 (read as /dev/fd/3), and nothing else of the service's. Under root it
// never runs as root: a flaw in the decoder gives nobody root. Any thread.
#pragma once

#include "updatemodule/GameFolder.h"

#include <string>

#include <sys/types.h>

namespace updatemodule {

// Who the decoder runs as.
struct DecoderIdentity
{
    bool change = false; // false: the process's own identity, as it is
    uid_t uid = 0;
    gid_t gid = 0;
};

// Under root: the user the game folder was judged for, or nobody where that is root itself,
// with no other groups; else the process's own user, unchanged.
DecoderIdentity decoderIdentity(const GameFolder& folder);

// Starts the decoder ("<program> -D -R -d -c -s /dev/fd/3") as the identity. Its pid, or -1
// when it did not start (the program could not be run, or the identity not taken).
pid_t startDecoder(const std::string& program, int patch, int source, int output, const DecoderIdentity& identity);

} // namespace updatemodule
