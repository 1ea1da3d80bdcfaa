// The peers of the network tests: python3 scripts beside this file, run as piped processes.
#pragma once

#include "tests/support/PipedProcess.h"

#include <chrono>
#include <string>

namespace nettest {

using namespace std::chrono_literals;
using PeerProcess = testsupport::PipedProcess;

inline const std::string kPython = "/usr/bin/python3";

inline std::string peerScript(const std::string& name)
{
    return std::string(NETWORK_PEERS_DIR) + "/" + name;
}

} // namespace nettest
