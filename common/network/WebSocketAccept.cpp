/*
 * Digests the joined text and encodes the raw digest bytes, not their hex form.
 */
#include "common/network/WebSocketAccept.h"

#include <Poco/Base64Encoder.h>
#include <Poco/SHA1Engine.h>

#include <sstream>

namespace common::network {

std::string webSocketAccept(const std::string& key)
{
    Poco::SHA1Engine sha1;
    sha1.update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    const Poco::DigestEngine::Digest& digest = sha1.digest();
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size()));
    // Writes out the last, incomplete group: 20 digest bytes become 28 characters, ending in one
    // '='.
    encoder.close();
    return out.str();
}

} // namespace common::network
