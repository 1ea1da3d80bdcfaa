// Reading HTTP/1.1 responses: the status line and headers (ResponseHead), the declared body
// length, the Content-Range of a partial answer, and the body itself in whichever framing the
// answer uses (BodyReader).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vav {

class SocketChannel;

struct ResponseHead
{
    std::string version; // "HTTP/1.1"
    unsigned status = 0;
    std::string reason; // trimmed
    // Lower-case names; of repeated headers the first value is kept.
    std::map<std::string, std::string> headers;
    // Content-Length was repeated with another value.
    bool conflictingLength = false;

    // The value of a header ("" when absent); name in lower case.
    const std::string& header(const std::string& name) const;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// Reads the status line and the headers. A first word that does not begin with "HTTP/"
// throws ProtocolException "Invalid response: <word>" (code 0); a missing or bad status code
// throws ProtocolException too.
ResponseHead readResponseHead(SocketChannel& channel);

// The stated Content-Length: -1 when absent. "," is read as a thousands separator ("1,024"
// is 1024). A value that is not a number, a negative one, or a repeated header with another
// value throws ProtocolException "HTTP header Content-Length has invalid value: '<v>'.".
std::int64_t contentLength(const ResponseHead& head);

// The validator a download can resume against: the entity tag when it is strong, else the
// Last-Modified text, else "".
std::string resumeValidator(const std::string& entityTag, const std::string& lastModified);
std::string resumeValidator(const ResponseHead& head);

struct ContentRange
{
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t total = -1; // -1 for "*"
};

// Parses "bytes first-last/total" (total may be "*"). Anything else throws ProtocolException
// "Invalid Content-Range: '<v>'".
ContentRange parseContentRange(const std::string& value);

// Reads one response body. The framing comes from the request method and the head: none
// (HEAD, 1xx, 204, 304), chunked coding, Content-Length, or up to the end of the connection.
// read() returns 0 at the end of the body; a body cut short throws.
class BodyReader
{
public:
    BodyReader(SocketChannel& channel, const ResponseHead& head, bool headRequest);

    std::size_t read(char* buffer, std::size_t size);
    bool finished() const { return finished_; }
    // The connection can carry another request once the body has been read to its end.
    bool keepsConnection() const { return keepsConnection_; }

private:
    enum class Framing
    {
        None,
        Length,
        Chunked,
        UntilClose
    };

    std::size_t readChunked(char* buffer, std::size_t size);
    void startChunk();
    void readTrailers();

    SocketChannel& channel_;
    Framing framing_ = Framing::None;
    std::int64_t remaining_ = 0; // of the body (Length) or of the current chunk (Chunked)
    bool finished_ = false;
    bool keepsConnection_ = true;
};

} // namespace vav
