/*
 * Parses HTTP responses arriving on a SocketChannel, first the head and then the body.
 * readResponseHead must run first, because BodyReader takes its framing from the finished head and
 * goes on reading from the same channel right after the blank line. The body ends by a byte count,
 * by chunks or by the connection closing, and read() hides which one applies. Malformed input
 * throws ProtocolException, while a counted body or chunk cut short throws Poco::IOException.
 */
#include "downloader/HttpResponse.h"

#include "downloader/SocketChannel.h"
#include "downloader/VAVException.h"

#include <Poco/Exception.h>
#include <Poco/String.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace vav {

namespace {

constexpr std::size_t kMaxLineLength = 65536;
constexpr std::size_t kMaxHeaderCount = 256;
constexpr const char* kWhiteSpace = " \t\r\n\v\f";

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(kWhiteSpace);
    // Without this, blank text would pass npos to substr, which throws std::out_of_range.
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

std::string withoutCarriageReturn(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Digits with "," accepted between them as thousands separators; false for anything else
// (an empty text, a sign, letters, an overflow).
bool parseLength(const std::string& text, std::int64_t& value)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    std::int64_t result = 0;
    for (const char c : text)
    {
        if (c == ',')
            continue;
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined: result * 10 + digit fits
        // exactly when result is at most (max - digit) / 10.
        if (result > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// The strict form for status codes and ranges, where a comma makes the text invalid instead of
// being skipped.
bool parseDecimal(const std::string& text, std::int64_t& value)
{
    return text.find(',') == std::string::npos && parseLength(text, value);
}

// "HTTP/1.1 404 Not Found" gives version "HTTP/1.1", status 404 and reason "Not Found". A missing
// reason becomes an empty string, but a missing code throws, because parseDecimal refuses empty
// text.
void parseStatusLine(const std::string& line, ResponseHead& head)
{
    const std::string text = trimmed(line);
    const auto blank = text.find_first_of(" \t");
    const std::string word = text.substr(0, blank);
    if (word.compare(0, 5, "HTTP/") != 0)
        throw ProtocolException("Invalid response: " + word);
    head.version = word;
    const std::string rest = blank == std::string::npos ? std::string() : trimmed(text.substr(blank));
    const auto codeEnd = rest.find_first_of(" \t");
    std::int64_t status = 0;
    if (!parseDecimal(rest.substr(0, codeEnd), status) || status > 999)
        throw ProtocolException("Invalid response status: '" + trimmed(line) + "'");
    head.status = static_cast<unsigned>(status);
    head.reason = codeEnd == std::string::npos ? std::string() : trimmed(rest.substr(codeEnd));
}

// Names are stored in lower case, and a line without a colon is skipped. emplace keeps the first
// value of a repeated name. A repeated Content-Length with different text is also flagged, so that
// contentLength() can refuse it rather than trust either value.
void addHeaderLine(const std::string& line, ResponseHead& head)
{
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = Poco::toLower(trimmed(line.substr(0, colon)));
    const std::string value = trimmed(line.substr(colon + 1));
    const auto inserted = head.headers.emplace(name, value);
    if (!inserted.second && name == "content-length" && inserted.first->second != value)
        head.conflictingLength = true;
}

// Only the list is lowered, so the token must be passed in lower case.
bool hasToken(const std::string& list, const std::string& token)
{
    return Poco::toLower(list).find(token) != std::string::npos;
}

} // namespace

// The name must be in lower case, as addHeaderLine stores it. The static empty string lets a
// missing header return a reference that stays valid.
const std::string& ResponseHead::header(const std::string& name) const
{
    static const std::string none;
    const auto found = headers.find(name);
    return found != headers.end() ? found->second : none;
}

ResponseHead readResponseHead(SocketChannel& channel)
{
    ResponseHead head;
    std::string statusLine;
    // Skips blank lines ahead of the status line, such as a stray line break left after an earlier
    // body.
    do
        statusLine = withoutCarriageReturn(channel.readLine(kMaxLineLength));
    while (statusLine.empty());
    parseStatusLine(statusLine, head);
    for (std::size_t count = 0;; ++count)
    {
        const std::string line = withoutCarriageReturn(channel.readLine(kMaxLineLength));
        if (line.empty())
            return head;
        // Checked after the blank-line test, so exactly 256 header lines still pass and the 257th
        // throws. Lines without a colon count too.
        if (count == kMaxHeaderCount)
            throw ProtocolException("Too many response headers");
        addHeaderLine(line, head);
    }
}

// Returns -1 when the header is absent, which keeps that case apart from a real length of 0.
std::int64_t contentLength(const ResponseHead& head)
{
    if (!head.has("content-length"))
        return -1;
    const std::string& value = head.header("content-length");
    if (head.conflictingLength)
        throw ProtocolException("HTTP header Content-Length has conflicting values, the first: '" + value + "'.");
    std::int64_t length = 0;
    if (!parseLength(value, length))
        throw ProtocolException("HTTP header Content-Length has invalid value: '" + value + "'.");
    return length;
}

std::string resumeValidator(const std::string& entityTag, const std::string& lastModified)
{
    // "W/" marks a weak tag, which doesn't promise identical bytes, so it can't vouch for joining
    // a partial download to the rest. The date is used instead, and may itself be empty.
    if (!entityTag.empty() && entityTag.compare(0, 2, "W/") != 0)
        return entityTag;
    return lastModified;
}

std::string resumeValidator(const ResponseHead& head)
{
    return resumeValidator(head.header("etag"), head.header("last-modified"));
}

ContentRange parseContentRange(const std::string& value)
{
    const auto invalid = [&value]() { return ProtocolException("Invalid Content-Range: '" + value + "'"); };
    const std::string text = trimmed(value);
    // Trimming has removed any trailing blank, so a match here means text follows the unit and
    // substr(6) stays in range.
    if (Poco::toLower(text.substr(0, 6)) != "bytes ")
        throw invalid();
    const std::string rangeText = trimmed(text.substr(6));
    const auto minus = rangeText.find('-');
    const auto slash = rangeText.find('/');
    if (minus == std::string::npos || slash == std::string::npos || slash < minus)
        throw invalid();
    ContentRange range;
    // For "bytes 100-199/1000", minus is 3 and slash is 7 in rangeText, giving first 100, last 199
    // and total 1000. Both ends are inclusive, so first may equal last.
    if (!parseDecimal(rangeText.substr(0, minus), range.first)
        || !parseDecimal(rangeText.substr(minus + 1, slash - minus - 1), range.last) || range.last < range.first)
        throw invalid();
    const std::string total = rangeText.substr(slash + 1);
    // "*" means the server doesn't know the total, and range.total keeps its initial value. A
    // known total must exceed last, as offsets count from 0.
    if (total != "*" && (!parseDecimal(total, range.total) || range.total <= range.last))
        throw invalid();
    return range;
}

// Chooses the framing in order of precedence: no body at all, then Transfer-Encoding, then
// Content-Length, then reading until close. The order matters, as a HEAD or 304 response may carry
// a Content-Length with no body behind it.
BodyReader::BodyReader(SocketChannel& channel, const ResponseHead& head, bool headRequest) : channel_(channel)
{
    // HTTP/1.0 closes by default and must ask for keep-alive; later versions stay open unless
    // "close" is given.
    if (hasToken(head.header("connection"), "close")
        || (head.version == "HTTP/1.0" && !hasToken(head.header("connection"), "keep-alive")))
        keepsConnection_ = false;

    if (headRequest || head.status / 100 == 1 || head.status == 204 || head.status == 304)
    {
        finished_ = true;
        return;
    }
    const std::string& coding = head.header("transfer-encoding");
    if (!coding.empty())
    {
        const std::string codings = Poco::toLower(trimmed(coding));
        // Only the last coding frames the body, so "gzip, chunked" is read as chunks.
        // Content-Length is then never looked at.
        if (codings.size() >= 7 && codings.compare(codings.size() - 7, 7, "chunked") == 0)
        {
            framing_ = Framing::Chunked;
            return;
        }
        framing_ = Framing::UntilClose;
        // The close itself marks the end of the body, so no further response can follow on this
        // connection.
        keepsConnection_ = false;
        return;
    }
    const std::int64_t length = contentLength(head);
    if (length < 0)
    {
        framing_ = Framing::UntilClose;
        keepsConnection_ = false;
        return;
    }
    framing_ = Framing::Length;
    remaining_ = length;
    finished_ = length == 0;
}

// Returns the number of bytes stored, possibly fewer than size. With a nonzero size, 0 means the
// body has ended.
std::size_t BodyReader::read(char* buffer, std::size_t size)
{
    if (finished_ || size == 0)
        return 0;
    switch (framing_)
    {
    case Framing::Length:
    {
        // Capped at remaining_ so that a kept connection doesn't lose the first bytes of the next
        // response.
        const std::size_t n = channel_.readSome(
            buffer, static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(size))));
        if (n == 0)
            throw Poco::IOException("Unexpected end of data");
        remaining_ -= static_cast<std::int64_t>(n);
        finished_ = remaining_ == 0;
        return n;
    }
    case Framing::UntilClose:
    {
        const std::size_t n = channel_.readSome(buffer, size);
        // Here end of stream is the regular end, not an error as in the counted framings.
        finished_ = n == 0;
        return n;
    }
    case Framing::Chunked:
        return readChunked(buffer, size);
    case Framing::None:
        break;
    }
    return 0;
}

// remaining_ counts the bytes left in the current chunk, and 0 means a size line comes next. One
// call never crosses a chunk border.
std::size_t BodyReader::readChunked(char* buffer, std::size_t size)
{
    if (remaining_ == 0)
    {
        startChunk();
        if (finished_)
            return 0;
    }
    const std::size_t n = channel_.readSome(
        buffer, static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(size))));
    if (n == 0)
        throw Poco::IOException("Unexpected end of data");
    remaining_ -= static_cast<std::int64_t>(n);
    // Consumes the line break after the chunk's last byte at once, leaving the channel at the next
    // size line for startChunk().
    if (remaining_ == 0 && !withoutCarriageReturn(channel_.readLine(kMaxLineLength)).empty())
        throw ProtocolException("Chunk data not followed by a line break");
    return n;
}

void BodyReader::startChunk()
{
    const std::string line = withoutCarriageReturn(channel_.readLine(kMaxLineLength));
    // Drops chunk extensions: "1A;name=x" leaves "1A", which is 26 bytes.
    const std::string digits = trimmed(line.substr(0, line.find(';')));
    // Fifteen hex digits stay below 2^60, so stoll can't overflow, and the character check rules
    // out the sign or "0x" it would accept.
    if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw ProtocolException("Invalid chunk size: '" + line + "'");
    remaining_ = static_cast<std::int64_t>(std::stoll(digits, nullptr, 16));
    if (remaining_ == 0)
    {
        // A zero size ends the body, but the trailers must be read off before the connection can
        // carry another response.
        readTrailers();
        finished_ = true;
    }
}

// Discards trailer lines up to the blank line, with the same count limit as headers.
void BodyReader::readTrailers()
{
    for (std::size_t count = 0;; ++count)
    {
        if (withoutCarriageReturn(channel_.readLine(kMaxLineLength)).empty())
            return;
        if (count == kMaxHeaderCount)
            throw ProtocolException("Too many trailer lines");
    }
}

} // namespace vav
