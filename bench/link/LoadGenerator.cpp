/*
 * Loads a server on the loopback address in two ways. runLoad keeps many sessions busy, each with
 * one request under way at a time, and turns the answer times into a rate and percentiles. Flood
 * instead writes batches of frames without waiting for answers, while a second thread reads what
 * comes back. Both first exchange a greeting with blocking calls, so sessions that cannot connect
 * drop out before asynchronous work or threads start.
 */
#include "LoadGenerator.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace linkbench {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Puts the length in front, low byte first: 300 characters give the bytes 0x2C and 0x01. Two bytes
// hold at most 65535, so the text must not be longer.
std::string frameOf(const std::string& text)
{
    std::string frame;
    frame.push_back(static_cast<char>(text.size() & 0xff));
    frame.push_back(static_cast<char>((text.size() >> 8) & 0xff));
    return frame + text;
}

// One session as a chain of handlers: send, readHeader, readPayload and send again. An error ends
// the chain without a report. The two flags are references to variables in runLoad, which joins
// its threads before they go away.
class Client : public std::enable_shared_from_this<Client>
{
public:
    Client(boost::asio::io_context& io, const std::string& request, const std::atomic<bool>& measuring,
           const std::atomic<bool>& stopping)
        : socket_(io)
        , request_(frameOf(request))
        , measuring_(measuring)
        , stopping_(stopping)
    {
    }

    // Blocking connect and greeting, before the clock starts.
    bool open(std::uint16_t port)
    {
        boost::system::error_code error;
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
        if (error)
            return false;
        socket_.set_option(tcp::no_delay(true));
        boost::asio::write(socket_, boost::asio::buffer(frameOf("HELLO I AM PLUGIN")), error);
        std::string answer;
        // The answer has to be read in full although its text is unused, or the first measured
        // reply would be the greeting's.
        return !error && readFrameBlocking(answer);
    }

    void start() { send(); }
    const std::vector<std::uint32_t>& latencies() const { return latencies_; }

private:
    bool readFrameBlocking(std::string& text)
    {
        char header[2];
        boost::system::error_code error;
        boost::asio::read(socket_, boost::asio::buffer(header, 2), error);
        if (error)
            return false;
        text.resize(static_cast<unsigned char>(header[0])
                    | (static_cast<std::size_t>(static_cast<unsigned char>(header[1])) << 8));
        boost::asio::read(socket_, boost::asio::buffer(&text[0], text.size()), error);
        return !error;
    }

    void send()
    {
        // Checked before each request, so the chain ends here once runLoad sets the flag.
        if (stopping_)
            return;
        sentAt_ = Clock::now();
        auto self = shared_from_this();
        boost::asio::async_write(socket_, boost::asio::buffer(request_),
                                 [self](const boost::system::error_code& error, std::size_t) {
                                     if (!error)
                                         self->readHeader();
                                 });
    }

    void readHeader()
    {
        auto self = shared_from_this();
        boost::asio::async_read(socket_, boost::asio::buffer(header_, 2),
                                [self](const boost::system::error_code& error, std::size_t) {
                                    if (!error)
                                        self->readPayload();
                                });
    }

    void readPayload()
    {
        answer_.resize(static_cast<unsigned char>(header_[0])
                       | (static_cast<std::size_t>(static_cast<unsigned char>(header_[1])) << 8));
        auto self = shared_from_this();
        boost::asio::async_read(
            socket_, boost::asio::buffer(&answer_[0], answer_.size()),
            [self](const boost::system::error_code& error, std::size_t) {
                if (error)
                    return;
                // Decided when the answer arrives, so a request sent late in the warm-up can
                // count, and one still open at the end does not.
                if (self->measuring_)
                    self->latencies_.push_back(static_cast<std::uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - self->sentAt_).count()));
                self->send();
            });
    }

    tcp::socket socket_;
    const std::string request_;
    const std::atomic<bool>& measuring_;
    const std::atomic<bool>& stopping_;
    char header_[2] = {0, 0};
    std::string answer_;
    Clock::time_point sentAt_;
    std::vector<std::uint32_t> latencies_;
};

// Takes the value at position fraction * count in sorted order: for 200 values and 0.99 that is
// index 198. The minimum keeps a fraction of 1 inside the range, and an empty list gives 0.
// nth_element reorders the caller's vector, which does no harm to a second call.
double percentile(std::vector<std::uint32_t>& values, double fraction)
{
    if (values.empty())
        return 0;
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return values[index];
}

} // namespace

LoadResult runLoad(std::uint16_t port, int sessions, std::chrono::milliseconds duration, const std::string& payload)
{
    // Two generator threads, so that the client side is not what limits the figures.
    constexpr int kThreads = 2;
    // An io_context can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    for (int i = 0; i < kThreads; ++i)
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    std::atomic<bool> measuring{false};
    std::atomic<bool> stopping{false};
    LoadResult result;
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < sessions; ++i)
    {
        // Sessions are dealt out in turn, and each context is run by one thread, so a client's
        // handlers never overlap.
        auto client =
            std::make_shared<Client>(*contexts[static_cast<std::size_t>(i % kThreads)], payload, measuring, stopping);
        if (client->open(port))
            clients.push_back(client);
        else
            ++result.failedSessions;
    }
    // Queues the first writes before the threads start; a context without work would return from
    // run() at once.
    for (auto& client : clients)
        client->start();
    std::vector<std::thread> workers;
    for (auto& context : contexts)
        workers.emplace_back([&context] { context->run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // warm-up
    measuring = true;
    std::this_thread::sleep_for(duration);
    measuring = false;
    stopping = true;
    for (auto& context : contexts)
        context->stop();
    // After the joins no handler runs, so the latencies can be read without a lock.
    for (auto& worker : workers)
        worker.join();

    std::vector<std::uint32_t> all;
    for (auto& client : clients)
        all.insert(all.end(), client->latencies().begin(), client->latencies().end());
    clients.clear();
    // Counts answers within the measured span: 12000 in 2000 ms give 6000 per second. The duration
    // must be above zero.
    result.requestsPerSecond = static_cast<double>(all.size()) / (static_cast<double>(duration.count()) / 1000.0);
    result.p50Microseconds = percentile(all, 0.50);
    result.p99Microseconds = percentile(all, 0.99);
    return result;
}

// The io_context is never run, since Flood uses blocking calls alone; the socket needs one to
// exist.
struct Flood::State
{
    boost::asio::io_context io;
    tcp::socket socket{io};
    std::atomic<bool> stopping{false};
    std::thread writer;
    std::thread reader;
};

// Connects and greets before any thread starts. On an error the constructor returns early, with
// connected_ not set and both threads empty.
Flood::Flood(std::uint16_t port, const std::string& payload) : state_(std::make_unique<State>())
{
    boost::system::error_code error;
    tcp::socket& socket = state_->socket;
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
    if (error)
        return;
    socket.set_option(tcp::no_delay(true));
    boost::asio::write(socket, boost::asio::buffer(frameOf("HELLO I AM PLUGIN")), error);
    char header[2];
    boost::asio::read(socket, boost::asio::buffer(header, 2), error);
    std::string answer(static_cast<unsigned char>(header[0])
                           | (static_cast<std::size_t>(static_cast<unsigned char>(header[1])) << 8),
                       '\0');
    if (!error)
        boost::asio::read(socket, boost::asio::buffer(&answer[0], answer.size()), error);
    if (error)
        return;
    connected_ = true;
    // 64 frames per write: a steady pipeline, deeper than any single read of the server.
    std::string batch;
    for (int i = 0; i < 64; ++i)
        batch += frameOf(payload);
    // Captures the batch by value, because the constructor returns while the thread still writes
    // from it.
    state_->writer = std::thread([this, batch] {
        boost::system::error_code writeError;
        while (!state_->stopping && !writeError)
        {
            boost::asio::write(state_->socket, boost::asio::buffer(batch), writeError);
            // Counts whole batches, so the figure grows in steps of 64 and leaves out a batch that
            // failed halfway.
            if (!writeError)
                framesSent_ += 64;
        }
    });
    // Drains the replies; if nobody read them, the socket buffers would fill up and could stall
    // the server.
    state_->reader = std::thread([this] {
        std::vector<char> buffer(1 << 16);
        boost::system::error_code readError;
        while (!readError)
        {
            const std::size_t n = state_->socket.read_some(boost::asio::buffer(buffer), readError);
            bytesRead_ += n;
        }
    });
}

// The flag alone would not wake a thread blocked in a read or write; shutting down the socket
// does. The socket is closed after both joins, when no thread uses it any more.
Flood::~Flood()
{
    state_->stopping = true;
    boost::system::error_code ignored;
    state_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    // A thread that was never started is not joinable, which is the case after a failed connect or
    // greeting.
    if (state_->writer.joinable())
        state_->writer.join();
    if (state_->reader.joinable())
        state_->reader.join();
    state_->socket.close(ignored);
}

} // namespace linkbench
