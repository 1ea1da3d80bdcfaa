// testsupport::ScriptedServer: an in-process TCP server on a loopback address that reads HTTP
// request heads (no bodies), records their exact bytes, and answers with whatever the test's
// handler returns. One thread per connection; the handler runs on it and may block (latches)
// to hold an answer back. Requests on one connection are served in order (keep-alive).
//
//   testsupport::ScriptedServer server([](const testsupport::ScriptedServer::Request& r) {
//       return testsupport::ScriptedServer::Reply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
//   });
//   ... server.url("/file") ... server.requests()[0].head == "GET /file HTTP/1.1\r\n..."
//
// A Reply either sends fixed bytes (then keeps the connection or closes it) or runs a script
// with the connection (send in parts, wait, close). The destructor closes every connection and
// joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Poco::Net {
class ServerSocket;
class StreamSocket;
} // namespace Poco::Net

namespace testsupport {

class ScriptedServer
{
public:
    struct Request
    {
        std::string head; // the exact bytes, up to and including the empty line
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers; // lower-case names
        int connection = 0;                         // 1 for the first connection accepted
        int indexOnConnection = 0;                  // 1 for the first request of its connection

        const std::string& header(const std::string& name) const;
    };

    class Connection
    {
    public:
        explicit Connection(Poco::Net::StreamSocket& socket) : socket_(socket) {}
        // False when the peer is gone.
        bool send(const std::string& bytes);
        void close();
        bool closed() const { return closed_; }

    private:
        Poco::Net::StreamSocket& socket_;
        bool closed_ = false;
    };

    struct Reply
    {
        std::string bytes;
        bool closeAfter = false;
        std::function<void(Connection&)> script; // when set, runs instead of sending bytes

        static Reply with(std::string bytes, bool closeAfter = false);
        static Reply scripted(std::function<void(Connection&)> script);
        // Closes the connection without answering.
        static Reply hangUp();
    };

    using Handler = std::function<Reply(const Request&)>;

    explicit ScriptedServer(Handler handler, const std::string& address = "127.0.0.1");
    ~ScriptedServer();

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://<address>:<port>" + path (an IPv6 address in brackets).
    std::string url(const std::string& path) const;

    std::vector<Request> requests() const;
    int connectionCount() const { return connections_.load(); }
    // Waits (up to 30 s) until count requests arrived; false otherwise.
    bool waitForRequests(std::size_t count) const;

private:
    void acceptLoop();
    void serve(std::shared_ptr<Poco::Net::StreamSocket> socket, int connection);

    Handler handler_;
    std::string address_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Poco::Net::ServerSocket> listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::shared_ptr<Poco::Net::StreamSocket>> sockets_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

} // namespace testsupport
