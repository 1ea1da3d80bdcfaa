/*
 * Waits on a loopback port for the one connection that opens with the expected token, then reads
 * text lines from it. The constructor opens the port, acceptPeer picks the peer among several
 * candidates and closes the listener, and readLine then serves that peer. Bytes received beyond a
 * line stay in a buffer that moves from the candidate to the listener object, so nothing is lost
 * between the two stages.
 */
#include "RelayListener.h"

#include <ws2tcpip.h>

#include <stdexcept>

namespace skin {

namespace {

constexpr std::chrono::milliseconds kWaitStep{200};
// The helper sends its token as soon as it is connected: a connection that has not done so in
// this time is somebody else's.
constexpr std::chrono::seconds kFirstLineTime{5};
// Connections waiting for their first line at once; select takes at most FD_SETSIZE sockets.
constexpr std::size_t kCandidateLimit = 16;
// Bounds what a connection can make us store before it has shown the token.
constexpr std::size_t kFirstLineLimit = 4096; // far longer than a token
constexpr char kAcknowledgement[] = "ok";

void closeSocket(SOCKET& socket)
{
    if (socket != INVALID_SOCKET)
    {
        closesocket(socket);
        socket = INVALID_SOCKET;
    }
}

} // namespace

RelayListener::RelayListener()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        throw std::runtime_error("WSAStartup failed");
    started_ = true;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below reads back which it was, so that
    // port_ can hold it.
    address.sin_port = 0;
    int length = sizeof address;
    if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        // Read before the clean-up calls, which could overwrite the last error.
        const int error = WSAGetLastError();
        closeSocket(listener_);
        WSACleanup();
        started_ = false;
        throw std::runtime_error("Failed to listen on 127.0.0.1: " + std::to_string(error));
    }
    port_ = ntohs(address.sin_port);
}

RelayListener::~RelayListener()
{
    closeCandidates();
    closeSocket(peer_);
    closeSocket(listener_);
    if (started_)
        WSACleanup();
}

int RelayListener::readable(SOCKET socket, std::chrono::milliseconds step)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    // Splits the step into whole seconds and microseconds: 1500 ms become 1 and 500000.
    timeval timeout = {static_cast<long>(step.count() / 1000), static_cast<long>((step.count() % 1000) * 1000)};
    const int ready = select(0, &set, nullptr, nullptr, &timeout);
    return ready < 0 ? -1 : ready;
}

// Each round waits at most 200 ms, so the deadline is noticed soon even when nothing arrives. A
// false result leaves the listener open but closes the candidates.
bool RelayListener::acceptPeer(const std::string& token, Clock::time_point deadline)
{
    while (Clock::now() < deadline)
    {
        fd_set set;
        FD_ZERO(&set);
        // With 16 candidates waiting, the listener is left out of the set. New connections then
        // stay in the system's queue until a place is free.
        if (candidates_.size() < kCandidateLimit)
            FD_SET(listener_, &set);
        for (const Candidate& candidate : candidates_)
            FD_SET(candidate.socket, &set);
        timeval timeout = {0, static_cast<long>(std::chrono::microseconds(kWaitStep).count())};
        if (select(0, &set, nullptr, nullptr, &timeout) < 0)
            break;
        // A socket accepted here isn't in the set yet, so the check below treats it as pending and
        // it is first read in a later round.
        if (FD_ISSET(listener_, &set))
            acceptCandidate();
        if (takeTokenHolder(set, token))
            return true;
    }
    closeCandidates();
    return false;
}

bool RelayListener::takeTokenHolder(fd_set& readableSockets, const std::string& token)
{
    const Clock::time_point now = Clock::now();
    for (auto candidate = candidates_.begin(); candidate != candidates_.end();)
    {
        const FirstLine first =
            FD_ISSET(candidate->socket, &readableSockets) ? readFirstLine(*candidate, token) : FirstLine::Pending;
        // The peer is taken only once the acknowledgement has gone out. If sending fails, the
        // connection is closed like a refused one.
        if (first == FirstLine::Token && sendLine(candidate->socket, kAcknowledgement))
        {
            peer_ = candidate->socket;
            // Lines sent right behind the token may have arrived with it; they move along so that
            // readLine finds them.
            buffer_ = std::move(candidate->buffer);
            candidates_.erase(candidate);
            closeCandidates();
            closeSocket(listener_); // one peer per call
            return true;
        }
        if (first != FirstLine::Pending || now >= candidate->firstLineDeadline)
        {
            closeSocket(candidate->socket);
            // erase returns the next candidate, which is why the loop header has no increment.
            candidate = candidates_.erase(candidate);
        }
        else
        {
            ++candidate;
        }
    }
    return false;
}

void RelayListener::acceptCandidate()
{
    const SOCKET socket = accept(listener_, nullptr, nullptr);
    if (socket != INVALID_SOCKET)
        candidates_.push_back({socket, {}, Clock::now() + kFirstLineTime});
}

RelayListener::FirstLine RelayListener::readFirstLine(Candidate& candidate, const std::string& token)
{
    char chunk[512];
    const int received = recv(candidate.socket, chunk, sizeof chunk, 0);
    if (received <= 0)
        return FirstLine::Refused;
    candidate.buffer.append(chunk, static_cast<std::size_t>(received));
    const std::size_t end = candidate.buffer.find('\n');
    // A line may come in pieces, so without a newline the candidate stays pending until it has
    // sent more than 4096 bytes or its time is up.
    if (end == std::string::npos)
        return candidate.buffer.size() > kFirstLineLimit ? FirstLine::Refused : FirstLine::Pending;
    std::string line = candidate.buffer.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    candidate.buffer.erase(0, end + 1);
    // An empty token matches nobody; otherwise a connection sending just a blank line would be
    // taken as the peer.
    return !token.empty() && line == token ? FirstLine::Token : FirstLine::Refused;
}

bool RelayListener::sendLine(SOCKET socket, const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t sent = 0;
    while (sent < text.size())
    {
        // send may take only part of the text, so the loop goes on from the first unsent byte.
        const int n = send(socket, text.data() + sent, static_cast<int>(text.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void RelayListener::closeCandidates()
{
    for (Candidate& candidate : candidates_)
        closeSocket(candidate.socket);
    candidates_.clear();
}

// False has two meanings: with timedOut set the peer was merely quiet, without it the connection
// has ended or failed. The flag is never cleared here, so the caller passes it in as false.
bool RelayListener::receive(std::chrono::milliseconds step, bool& timedOut)
{
    const int ready = readable(peer_, step);
    if (ready == 0)
    {
        timedOut = true;
        return false;
    }
    if (ready < 0)
        return false;
    char chunk[4096];
    const int received = recv(peer_, chunk, sizeof chunk, 0);
    if (received <= 0)
        return false;
    buffer_.append(chunk, static_cast<std::size_t>(received));
    return true;
}

bool RelayListener::takeLine(std::string& line)
{
    const std::size_t end = buffer_.find('\n');
    if (end == std::string::npos)
        return false;
    // The line is handed over without its ending: "one\r\ntwo" yields "one" and leaves "two" in
    // the buffer until its newline arrives.
    line = buffer_.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    buffer_.erase(0, end + 1);
    return true;
}

bool RelayListener::readLine(std::string& line)
{
    if (peer_ == INVALID_SOCKET)
        return false;
    for (;;)
    {
        // The buffer is tried before the socket, because one receive can bring several lines and
        // waiting for more data would hold back those already here.
        if (takeLine(line))
            return true;
        bool timedOut = false;
        // A quiet peer only starts another round, so this blocks until a line is complete or the
        // connection ends. An unfinished last line isn't returned.
        if (!receive(kWaitStep, timedOut) && !timedOut)
            return false;
    }
}

} // namespace skin
