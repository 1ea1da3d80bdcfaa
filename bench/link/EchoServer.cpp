/*
 * Accepts loopback connections and sends each complete frame back unchanged, its two length bytes
 * included. One thread runs the io_context, so the handlers need no locks. On each connection
 * reading goes on while replies wait in a queue, which is written one frame at a time.
 */
#include "EchoServer.h"

#include <boost/asio.hpp>

#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace linkbench {

using boost::asio::ip::tcp;

namespace {

// Each pending handler holds a shared pointer to the connection, which is destroyed once reading
// and writing have both stopped.
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    // Two length bytes and the largest payload, 65535, make 65537. A full frame always fits, so a
    // read never starts with no space left.
    explicit Connection(tcp::socket socket) : socket_(std::move(socket)), buffer_(65537) {}

    void start() { read(); }

private:
    void read()
    {
        auto self = shared_from_this();
        socket_.async_read_some(boost::asio::buffer(buffer_.data() + filled_, buffer_.size() - filled_),
                                [self](const boost::system::error_code& error, std::size_t n) {
                                    if (!error)
                                        self->onRead(n);
                                });
    }

    void onRead(std::size_t n)
    {
        filled_ += n;
        std::size_t at = 0;
        while (filled_ - at >= 2)
        {
            // Low byte first: the bytes 5 and 1 mean 5 + 256 = 261.
            const std::size_t length = static_cast<unsigned char>(buffer_[at])
                                       | (static_cast<std::size_t>(static_cast<unsigned char>(buffer_[at + 1])) << 8);
            if (filled_ - at < length + 2)
                break;
            queue(std::string(buffer_.data() + at, length + 2));
            at += length + 2;
        }
        // Moves the incomplete rest to the front, where the next read continues it.
        std::copy(buffer_.begin() + static_cast<long>(at), buffer_.begin() + static_cast<long>(filled_),
                  buffer_.begin());
        filled_ -= at;
        read();
    }

    void queue(std::string frame)
    {
        outgoing_.push_back(std::move(frame));
        // A longer queue means a write is already running, and its handler will send this frame.
        if (outgoing_.size() == 1)
            write();
    }

    void write()
    {
        auto self = shared_from_this();
        boost::asio::async_write(socket_, boost::asio::buffer(outgoing_.front()),
                                 [self](const boost::system::error_code& error, std::size_t) {
                                     if (error)
                                         return;
                                     // The frame backs the buffer of the write, so it is removed
                                     // only after completion.
                                     self->outgoing_.pop_front();
                                     if (!self->outgoing_.empty())
                                         self->write();
                                 });
    }

    tcp::socket socket_;
    std::vector<char> buffer_;
    std::size_t filled_ = 0;
    std::deque<std::string> outgoing_;
};

} // namespace

struct EchoServer::State
{
    boost::asio::io_context io{1};
    // Port 0 lets the system choose a free one, which port() reports.
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;

    void accept()
    {
        acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (error)
                return;
            socket.set_option(tcp::no_delay(true));
            std::make_shared<Connection>(std::move(socket))->start();
            accept();
        });
    }
};

EchoServer::EchoServer() : state_(std::make_unique<State>())
{
    // Queued before the thread starts, because run() returns at once when there is no work.
    state_->accept();
    state_->thread = std::thread([this] { state_->io.run(); });
}

EchoServer::~EchoServer()
{
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t EchoServer::port() const
{
    return state_->acceptor.local_endpoint().port();
}

} // namespace linkbench
