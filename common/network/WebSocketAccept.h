// The "Sec-WebSocket-Accept" value that answers the "Sec-WebSocket-Key" of a WebSocket opening
// handshake: the Base64 text of the SHA-1 digest of the key joined to the protocol's GUID.
#pragma once

#include <string>

namespace common::network {

std::string webSocketAccept(const std::string& key);

} // namespace common::network
