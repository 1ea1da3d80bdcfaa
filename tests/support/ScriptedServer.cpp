/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, so a handler
 * that blocks holds up only its own connection. serve() collects bytes until a head is complete,
 * parses and records it, calls the handler and carries out the Reply, then repeats until either
 * side closes. The mutex guards the recorded requests and the list of sockets, which are shared
 * between the threads and the test. Shutdown depends on order: accepting stops first, then the
 * sockets are shut down, then the threads are joined.
 */
#include "tests/support/ScriptedServer.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>

#include <chrono>
#include <sstream>

namespace testsupport {

namespace {

// Takes method and target from the first line and drops the version. "Range: bytes=0-9\r" is
// stored as key "range" with value "bytes=0-9". Lines without a colon, the closing empty line
// among them, are skipped.
ScriptedServer::Request parseHead(const std::string& head)
{
    ScriptedServer::Request request;
    request.head = head;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    first >> request.method >> request.target;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        Poco::trimInPlace(value);
        // emplace() does not overwrite, so the first of several headers with one name wins; the
        // others are visible only in request.head.
        request.headers.emplace(Poco::toLower(line.substr(0, colon)), value);
    }
    return request;
}

} // namespace

// The name is looked up as given and must be lower-case, as parseHead() stores it. An absent
// header gives a reference to a static empty string, which stays valid after the request is gone.
const std::string& ScriptedServer::Request::header(const std::string& name) const
{
    static const std::string none;
    const auto found = headers.find(name);
    return found != headers.end() ? found->second : none;
}

bool ScriptedServer::Connection::send(const std::string& bytes)
{
    try
    {
        std::size_t sent = 0;
        while (sent < bytes.size())
        {
            // sendBytes() may take fewer bytes than offered, hence the loop.
            const int n = socket_.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

void ScriptedServer::Connection::close()
{
    if (closed_)
        return;
    // serve() reads this flag after the reply and leaves its loop when it is set. The socket
    // object itself stays alive, because the server still shares it.
    closed_ = true;
    try
    {
        socket_.shutdown();
    }
    catch (...)
    {
    }
}

ScriptedServer::Reply ScriptedServer::Reply::with(std::string bytes, bool closeAfter)
{
    Reply reply;
    reply.bytes = std::move(bytes);
    reply.closeAfter = closeAfter;
    return reply;
}

ScriptedServer::Reply ScriptedServer::Reply::scripted(std::function<void(Connection&)> script)
{
    Reply reply;
    reply.script = std::move(script);
    return reply;
}

ScriptedServer::Reply ScriptedServer::Reply::hangUp()
{
    return scripted([](Connection& connection) { connection.close(); });
}

ScriptedServer::ScriptedServer(Handler handler, const std::string& address)
    : handler_(std::move(handler))
    , address_(address)
{
    listener_ = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress(address, 0), 64);
    port_ = listener_->address().port();
    // Started last, because the thread uses listener_ at once.
    acceptThread_ = std::thread([this]() { acceptLoop(); });
}

ScriptedServer::~ScriptedServer()
{
    // Once the accept thread is joined, sockets_ and threads_ no longer grow. Shutting down the
    // sockets wakes threads blocked in receiveBytes(). The lock is released before the joins
    // because serve() needs it to record a request. A handler still waiting on a latch must be let
    // go first, or its join does not return.
    stopping_ = true;
    acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& socket : sockets_)
        {
            try
            {
                socket->shutdown();
            }
            catch (...)
            {
            }
        }
    }
    for (std::thread& thread : threads_)
        thread.join();
}

std::string ScriptedServer::url(const std::string& path) const
{
    const bool ipv6 = address_.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_) + path;
}

std::vector<ScriptedServer::Request> ScriptedServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool ScriptedServer::waitForRequests(std::size_t count) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (requests().size() < count)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ScriptedServer::acceptLoop()
{
    while (!stopping_)
    {
        try
        {
            // Waits at most 20 ms (20000 microseconds) at a time, so that stopping_ is noticed
            // soon without a client having to connect.
            if (!listener_->poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ))
                continue;
            auto socket = std::make_shared<Poco::Net::StreamSocket>(listener_->acceptConnection());
            const int connection = ++connections_;
            std::lock_guard<std::mutex> lock(mutex_);
            sockets_.push_back(socket);
            // The lambda's copy of the shared pointer keeps the socket alive for as long as its
            // thread runs.
            threads_.emplace_back([this, socket, connection]() { serve(socket, connection); });
        }
        catch (...)
        {
        }
    }
}

void ScriptedServer::serve(std::shared_ptr<Poco::Net::StreamSocket> socket, int connection)
{
    std::string buffer;
    int index = 0;
    char chunk[8192];
    try
    {
        while (!stopping_)
        {
            // The whole buffer is searched each time, so an end mark split between two receives is
            // still found. Bytes after it belong to the next request: they stay in the buffer and
            // are looked at before more is received.
            const auto end = buffer.find("\r\n\r\n");
            if (end == std::string::npos)
            {
                const int n = socket->receiveBytes(chunk, sizeof chunk);
                if (n <= 0)
                    return;
                buffer.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            Request request = parseHead(buffer.substr(0, end + 4));
            buffer.erase(0, end + 4);
            request.connection = connection;
            request.indexOnConnection = ++index;
            {
                // Recorded before the handler runs, so waitForRequests() can see a request whose
                // answer is being held back.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            // Called without the lock, possibly from several connection threads at once, so a
            // handler must protect any state of its own that it shares.
            const Reply reply = handler_(request);
            Connection peer(*socket);
            // A script takes precedence over bytes and decides itself whether to close. For bytes,
            // a failed send closes the connection just as closeAfter does.
            if (reply.script)
                reply.script(peer);
            else if (!peer.send(reply.bytes) || reply.closeAfter)
                peer.close();
            if (peer.closed())
                return;
        }
    }
    catch (...)
    {
        // The client went away or the server is stopping.
    }
}

} // namespace testsupport
