// The per-run registration token the service hands the updater in its environment
// (EventsServer::kTokenVariable). It is taken out of the environment on first use, so the
// programs the updater starts (the adapter, the commands file, the delta decoder) never see
// it. Call takeRegistrationToken() first thing in main, before any thread exists.
#pragma once

#include <string>

namespace Patcher {

// The token ("" when the service gave none); the first call reads it and removes it from the
// environment, later calls return the kept value.
const std::string& takeRegistrationToken();

} // namespace Patcher
