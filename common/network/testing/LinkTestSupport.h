// Helpers for the local link's tests: an observer that records what a communicator reports
// and can play a scripted greeter, a server running on its own thread on a free port, and a
// plain socket client that speaks the frame format byte by byte.
#pragma once

#include "common/network/CommunicatorObserver.h"
#include "common/network/ServerCommunicator.h"
#include "common/network/Session.h"
#include "platform/PeerCredentials.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

using namespace std::chrono_literals;
using common::network::CommunicatorObserver;
using common::network::OutgointMsgDestination;
using common::network::ServerCommunicator;
using common::network::SessionPtr;

// Generous: these waits end as soon as the awaited state is reached.
constexpr std::chrono::seconds kWait{20};

inline const char* const kServiceHello = "HELLO I AM SERVICE";

enum class Kind
{
    Message,
    Accepted,
    AcceptFailed,
    Connected,
    ConnectFailed,
    Closed
};

struct Event
{
    Kind kind;
    int session;
    std::string text;
    std::chrono::steady_clock::time_point time;
};

class Recorder : public CommunicatorObserver
{
public:
    // Tests derive their own reactions from it.
    virtual ~Recorder() = default;

    // Called on the I/O thread for every message before it is recorded.
    std::function<void(const SessionPtr&, const std::string&)> onMessage;
    std::function<void(const SessionPtr&)> onAccepted;

    void onMessageReceived(const SessionPtr& session, const std::string& text) override
    {
        if (onMessage)
            onMessage(session, text);
        record(Kind::Message, session, text);
    }
    void onSessionAccepted(const SessionPtr& session) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sessions_.push_back(session);
        }
        if (onAccepted)
            onAccepted(session);
        record(Kind::Accepted, session);
    }
    void onAcceptFailed(const SessionPtr& session) override { record(Kind::AcceptFailed, session); }
    void onSessionConnected(const SessionPtr& session) override { record(Kind::Connected, session); }
    void onConnectFailed(const SessionPtr& session) override { record(Kind::ConnectFailed, session); }
    void onSessionClosed(const SessionPtr& session) override { record(Kind::Closed, session); }

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    std::size_t count(Kind kind) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(kind);
    }

    std::vector<std::string> messages(int session = 0) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> texts;
        for (const Event& event : events_)
        {
            if (event.kind == Kind::Message && (session == 0 || event.session == session))
                texts.push_back(event.text);
        }
        return texts;
    }

    // The accepted sessions, in order of acceptance.
    std::vector<SessionPtr> sessions() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessions_;
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWait) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            lock.unlock();
            const bool done = condition();
            lock.lock();
            return done;
        });
    }

    bool waitForCount(Kind kind, std::size_t n, std::chrono::milliseconds limit = kWait) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return countLocked(kind) >= n; });
    }

    void forgetSessions()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.clear();
    }

private:
    std::size_t countLocked(Kind kind) const
    {
        auto found = counts_.find(kind);
        return found == counts_.end() ? 0 : found->second;
    }

    void record(Kind kind, const SessionPtr& session, const std::string& text = std::string())
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(Event{kind, session ? session->id() : 0, text, std::chrono::steady_clock::now()});
            ++counts_[kind];
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<SessionPtr> sessions_;
    std::map<Kind, std::size_t> counts_;
};

// The service's side of the greeting, as a script: "HELLO I AM <KIND>" sets the session's type
// and is answered with "HELLO I AM SERVICE".
inline void installGreeter(Recorder& recorder, ServerCommunicator& server)
{
    recorder.onMessage = [&server](const SessionPtr& session, const std::string& text) {
        if (session->isHandshakeComplete())
            return;
        static const std::pair<const char*, OutgointMsgDestination::Type> kinds[] = {
            {"HELLO I AM PLUGIN", OutgointMsgDestination::Plugin},
            {"HELLO I AM TRAY", OutgointMsgDestination::Tray},
            {"HELLO I AM UI", OutgointMsgDestination::UI}};
        for (const auto& kind : kinds)
        {
            if (text == kind.first)
            {
                session->setProperty("type", kind.second);
                server.sendAndCompleteHandshake(kServiceHello, session);
            }
        }
    };
}

// A server on 127.0.0.1 at a free port, served on its own thread.
class RunningServer
{
public:
    explicit RunningServer(CommunicatorObserver& observer)
    {
        server.addObserver(&observer);
        thread_ = std::thread([this] {
            try
            {
                server.start();
            }
            catch (const std::exception& e)
            {
                failure_ = e.what();
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (server.localPort() == 0 && std::chrono::steady_clock::now() < deadline && !done())
            std::this_thread::sleep_for(1ms);
        port = server.localPort();
        if (port == 0)
            throw std::runtime_error("the server did not start: " + failure_);
    }
    ~RunningServer() { stop(); }

    void stop()
    {
        if (!thread_.joinable())
            return;
        server.shutdown();
        thread_.join();
    }
    bool done() const { return !thread_.joinable(); }

    ServerCommunicator server{0};
    std::uint16_t port = 0;

private:
    std::thread thread_;
    std::string failure_;
};

inline std::string frameOf(const std::string& text)
{
    std::string frame;
    frame.push_back(static_cast<char>(text.size() & 0xff));
    frame.push_back(static_cast<char>((text.size() >> 8) & 0xff));
    return frame + text;
}

// A plain blocking socket client on loopback.
class RawClient
{
public:
    explicit RawClient(std::uint16_t port) { connectTo(port, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }
    // Connects as a process of uid would.
    RawClient(std::uint16_t port, unsigned uid)
    {
        connectTo(port, platform::socketOfUser(uid, AF_INET, SOCK_STREAM | SOCK_CLOEXEC));
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void sendBytes(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size())
        {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    void sendFrame(const std::string& text) { sendBytes(frameOf(text)); }

    // The next whole frame; nullopt on time-out or when the peer closed.
    std::optional<std::string> readFrame(std::chrono::milliseconds limit = kWait)
    {
        std::string header;
        if (!readExactly(2, header, limit))
            return std::nullopt;
        const std::size_t length = static_cast<unsigned char>(header[0])
                                   | (static_cast<std::size_t>(static_cast<unsigned char>(header[1])) << 8);
        std::string text;
        if (!readExactly(length, text, limit))
            return std::nullopt;
        return text;
    }

    // True when the peer closes the connection within the limit (pending input is skipped).
    bool waitClosedByPeer(std::chrono::milliseconds limit = kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (!readable(deadline))
                return false;
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return true;
        }
        return false;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // An abortive close: the peer sees a reset.
    void reset()
    {
        linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        close();
    }
    int fd() const { return fd_; }

private:
    void connectTo(std::uint16_t port, int socket)
    {
        fd_ = socket;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("connect failed");
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }

    bool readable(std::chrono::steady_clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(left.count())) > 0;
    }

    bool readExactly(std::size_t count, std::string& out, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        out.resize(count);
        std::size_t got = 0;
        while (got < count)
        {
            if (!readable(deadline))
                return false;
            const ssize_t n = ::recv(fd_, &out[got], count - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
};

// A listener on 127.0.0.1 made as another user (needs root) whose thread accepts, as that user,
// every connection that comes and holds it unread: the other end of a connection to it is that
// user's, as when another account holds the port the registry names after the service died.
// heard() tells what clients sent it.
class ForeignListener
{
public:
    static constexpr unsigned kOtherUser = 4242;

    // Throws when the socket cannot be made as the other user (not root).
    ForeignListener()
    {
        fd_ = platform::socketOfUser(kOtherUser, AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd_ < 0)
            throw std::runtime_error("cannot make a socket as another user");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 64) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            ::close(fd_);
            throw std::runtime_error("the other user's listener did not start");
        }
        port = ntohs(address.sin_port);
        accepting_ = std::thread([this] { acceptAsTheOtherUser(); });
    }
    ~ForeignListener()
    {
        stopAccepting();
        for (int connection : held_)
            ::close(connection);
        ::close(fd_);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    struct Heard
    {
        std::size_t connections = 0;
        std::size_t bytes = 0;
    };
    // Stops accepting, then reads every connection taken until its client closed it or it
    // stayed quiet for half a second: how many there were and the bytes they sent.
    Heard heard()
    {
        stopAccepting();
        Heard heard;
        for (int connection : held_)
        {
            ++heard.connections;
            char buffer[4096];
            pollfd entry{connection, POLLIN, 0};
            while (::poll(&entry, 1, 500) > 0)
            {
                const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                heard.bytes += static_cast<std::size_t>(n);
            }
        }
        return heard;
    }

    std::uint16_t port = 0;

private:
    // The accepted sockets are made as the thread's file-system user, as the listener was, so
    // that their owner reads as the other user whichever way the kernel tells it.
    void acceptAsTheOtherUser()
    {
        ::setfsuid(static_cast<uid_t>(kOtherUser));
        while (!stop_)
        {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                held_.push_back(connection);
        }
    }

    void stopAccepting()
    {
        stop_ = true;
        if (accepting_.joinable())
            accepting_.join();
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> held_; // the accepting thread's until it is joined
    std::thread accepting_;
};

// Open descriptors of this process.
inline std::size_t openDescriptorCount()
{
    std::size_t count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(folder))
            count += entry->d_name[0] != '.';
        ::closedir(folder);
    }
    return count - 1; // the folder's own descriptor
}

template<class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kWait)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace linktest
