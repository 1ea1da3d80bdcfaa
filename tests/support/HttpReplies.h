// Raw HTTP answers for ScriptedServer handlers.
//   response(...)   any status line, headers (in the order given) and body, nothing added.
//   ok(body)        200 with Content-Length.
//   chunked(body)   the body in chunked transfer coding (pieces of chunkSize bytes).
//   serveBlob(...)  what a static file server answers for a blob: HEAD and GET, a single
//                   "bytes=first-last" (or "first-") Range as 206 with Content-Range, If-Range
//                   honoured against the blob's validators, 416 for a range past the end; ranges
//                   can be ignored (200 with the whole blob) to imitate "max_ranges 0".
#pragma once

#include "tests/support/ScriptedServer.h"

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string response(int status, const std::string& reason, const HeaderList& headers, const std::string& body);
std::string ok(const std::string& body, const HeaderList& extraHeaders = {});
std::string chunked(const std::string& body, std::size_t chunkSize);

struct Blob
{
    std::string bytes;
    std::string lastModified; // sent when not empty
    std::string entityTag;    // sent when not empty
    bool honourRanges = true;
};

std::string serveBlob(const ScriptedServer::Request& request, const Blob& blob);

} // namespace testsupport
