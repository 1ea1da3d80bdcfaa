// The plug-in's end of the relay with zelvo-skin-uninstall: a listener on 127.0.0.1 (an
// ephemeral port) that takes one connection, the one that first presents the call's token,
// answers it with "ok" and reads its lines. Listener and connection close with this object.
#pragma once

#include <winsock2.h>

#include <chrono>
#include <string>
#include <vector>

namespace skin {

class RelayListener
{
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::runtime_error when no listener can be opened.
    RelayListener();
    ~RelayListener();
    RelayListener(const RelayListener&) = delete;
    RelayListener& operator=(const RelayListener&) = delete;

    unsigned short port() const { return port_; }

    // Accepts connections until one presents the token as its first line, acknowledges it
    // with the line "ok" and stops listening. Every connection gets a few seconds for its first
    // line and is closed when it sends another line, ends or stays silent, so that no
    // connection can hold up the helper's. False when none did by the deadline.
    bool acceptPeer(const std::string& token, Clock::time_point deadline);

    // The next line of the peer, without its line end, waiting in 200 ms steps with no overall
    // limit. False once the connection has ended.
    bool readLine(std::string& line);

private:
    // A connection that has not yet sent its first line.
    struct Candidate
    {
        SOCKET socket = INVALID_SOCKET;
        std::string buffer;
        Clock::time_point firstLineDeadline;
    };
    enum class FirstLine
    {
        Pending,
        Token,
        Refused,
    };

    // 1 when the socket can be read within the step, 0 when not yet, -1 on failure.
    static int readable(SOCKET socket, std::chrono::milliseconds step);
    // Reads what the candidate sent and tells whether its first line is complete and right.
    static FirstLine readFirstLine(Candidate& candidate, const std::string& token);
    static bool sendLine(SOCKET socket, const std::string& line);
    void acceptCandidate();
    // Reads the candidates that select found readable and closes those that sent a wrong first
    // line, ended or ran out of time; true once one presented the token and was acknowledged:
    // it is then the peer, and the listener and the others are closed.
    bool takeTokenHolder(fd_set& readableSockets, const std::string& token);
    // Reads more of the connection into the buffer; false at its end.
    bool receive(std::chrono::milliseconds step, bool& timedOut);
    bool takeLine(std::string& line);
    void closeCandidates();

    bool started_ = false;
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    unsigned short port_ = 0;
    std::string buffer_;
    std::vector<Candidate> candidates_;
};

} // namespace skin
