// The TLS client settings of every https session of the process:
// - the peer's chain is verified against the system's CAs plus, when configured, one extra CA
//   file (for tests and private deployments);
// - the host name is checked against the certificate, also for loopback addresses;
// - SNI is sent; TLS 1.2 or later; strong ciphers only;
// - a certificate that fails is rejected by a handler that never asks anybody (no console
//   prompt): the connect throws.
// The extra CA file comes from setExtraCaFile, else from the environment variable
// ZELVO_EXTRA_CA_FILE. A file that cannot be loaded makes every https connect fail with the
// TLS library's error. Thread-safe.
#pragma once

#include <Poco/Net/Context.h>

#include <string>

namespace vav {

// Replaces the extra CA file ("" = none beyond the environment's); later connects use it.
void setExtraCaFile(const std::string& path);

// The shared client context, made on first use (and again after setExtraCaFile).
Poco::Net::Context::Ptr clientContext();

} // namespace vav
