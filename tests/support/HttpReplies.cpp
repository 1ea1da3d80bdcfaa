/*
 * Builds raw HTTP/1.1 reply text for scripted test servers. The complete replies go through
 * response(), which joins status line, headers and body; chunked() makes a body alone. serveBlob()
 * picks between 200, 206 and 416 from the request's range headers and the blob's settings.
 */
#include "tests/support/HttpReplies.h"

#include <sstream>

namespace testsupport {

// Adds no header of its own, not even Content-Length, so a caller can also script an incomplete
// reply.
std::string response(int status, const std::string& reason, const HeaderList& headers, const std::string& body)
{
    std::ostringstream out;
    out << "HTTP/1.1 " << status << " " << reason << "\r\n";
    for (const auto& header : headers)
        out << header.first << ": " << header.second << "\r\n";
    out << "\r\n" << body;
    return out.str();
}

std::string ok(const std::string& body, const HeaderList& extraHeaders)
{
    // An extra header of the same name does not replace this one; both are sent.
    HeaderList headers{{"Content-Length", std::to_string(body.size())}};
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    return response(200, "OK", headers, body);
}

// The chunk size must be above zero, as the position advances by it. Ten bytes in chunks of 4 give
// sizes 4, 4 and 2, then the closing 0; sizes are hexadecimal, so 26 is sent as 1a.
std::string chunked(const std::string& body, std::size_t chunkSize)
{
    std::ostringstream out;
    for (std::size_t position = 0; position < body.size(); position += chunkSize)
    {
        const std::string piece = body.substr(position, chunkSize);
        out << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.str();
}

namespace {

HeaderList validators(const Blob& blob)
{
    HeaderList headers;
    if (!blob.lastModified.empty())
        headers.emplace_back("Last-Modified", blob.lastModified);
    if (!blob.entityTag.empty())
        headers.emplace_back("ETag", blob.entityTag);
    return headers;
}

// Takes a single range with a start; lists and suffix forms such as "bytes=-5" return false and
// get the whole blob. For size 100, "bytes=10-" gives 10 to 99 and "bytes=90-500" is cut to 90 to
// 99. The start is left for the caller to check.
bool parseRange(const std::string& value, std::size_t size, std::size_t& first, std::size_t& last)
{
    if (value.compare(0, 6, "bytes=") != 0 || value.find(',') != std::string::npos)
        return false;
    const std::string rangeText = value.substr(6);
    const auto minus = rangeText.find('-');
    if (minus == std::string::npos || minus == 0)
        return false;
    first = std::stoull(rangeText.substr(0, minus));
    last = minus + 1 < rangeText.size() ? std::stoull(rangeText.substr(minus + 1)) : size - 1;
    if (last >= size)
        last = size - 1;
    return true;
}

} // namespace

std::string serveBlob(const ScriptedServer::Request& request, const Blob& blob)
{
    const std::size_t size = blob.bytes.size();
    HeaderList headers = validators(blob);
    const bool head = request.method == "HEAD";
    const std::string& range = request.header("range");
    const std::string& ifRange = request.header("if-range");
    // An If-Range that matches neither validator means the client's partial copy is of something
    // else, so it gets the full 200 reply.
    const bool rangeApplies = blob.honourRanges && !range.empty()
                              && (ifRange.empty() || ifRange == blob.entityTag || ifRange == blob.lastModified);
    std::size_t first = 0;
    std::size_t last = 0;
    if (rangeApplies && parseRange(range, size, first, last))
    {
        // Also catches every parsed range on an empty blob, where size - 1 has wrapped round.
        if (first >= size)
            return response(416, "Range Not Satisfiable",
                            {{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}}, "");
        headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/"
                                                  + std::to_string(size));
        // Both ends are inclusive: 10 to 19 is 10 bytes. HEAD keeps this length but sends no body.
        headers.emplace_back("Content-Length", std::to_string(last - first + 1));
        return response(206, "Partial Content", headers, head ? "" : blob.bytes.substr(first, last - first + 1));
    }
    headers.emplace_back("Content-Length", std::to_string(size));
    return response(200, "OK", headers, head ? "" : blob.bytes);
}

} // namespace testsupport
