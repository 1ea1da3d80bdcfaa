/*
 * Resolves a host, traces the route to it and then pings it, with everything after the lookup
 * driven by Asio handlers on the calling thread. Tracer and Pinger work alike: the constructor
 * sends the first probe and starts a receive, and from then on a timer chain paces the probes
 * while a receive chain reads datagrams. Each has one timer, used in turn for the reply wait and
 * for the gap before the next probe. A run ends when finish leaves the io_context without work or
 * when the stop flag is seen; errors are thrown through the event loop up to Run, which logs them.
 */
#include "service/sysinfo/NetStat.h"

#include "common/Log.h"
#include "common/NameLookup.h"
#include "service/sysinfo/IcmpPacket.h"

#include <Poco/Logger.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::icmp;
using Clock = std::chrono::steady_clock;

// How often a run looks at its stop flag.
constexpr std::chrono::milliseconds kStopPoll{100};

// What tracer and pinger share: the destination, the socket, the timer, this run's identifier
// and the entries made so far.
class Probe
{
protected:
    // Opening the socket throws when the process may not use raw sockets. The buffer has room for
    // the largest IPv4 datagram, 65535 bytes.
    Probe(asio::io_context& io, const icmp::endpoint& destination, const TNetStat::Options& options)
        : _destination(destination)
        , _socket(io)
        , _timer(io)
        , _identifier(service::icmp::nextRunIdentifier())
        , _options(options)
        , _buffer(65536)
    {
        _socket.open(icmp::v4());
    }

    void send(std::uint16_t sequence, const std::string& body)
    {
        // The packet is a temporary, which is fine just because send_to is synchronous; an
        // asynchronous send would need it kept alive.
        _socket.send_to(asio::buffer(service::icmp::echoRequest(_identifier, sequence, body)), _destination);
    }

    template<typename Handler>
    void receive(Handler handler)
    {
        // A pinger with count 0 finishes inside its constructor, before its first receive;
        // starting one then would use a closed socket.
        if (_done)
            return;
        // There is one buffer, so a new receive may start only after the handler of the last one
        // has finished reading it.
        _socket.async_receive(asio::buffer(_buffer), handler);
    }

    // The datagram of a receive; throws for errors other than the end of the run.
    bool received(const boost::system::error_code& error, std::size_t size, service::icmp::Reply& reply)
    {
        // The _done test comes before the error test, as closing the socket makes the outstanding
        // receive fail, and that must not be thrown as an error of the run.
        if (_done || error == asio::error::operation_aborted)
            return false;
        if (error)
            throw boost::system::system_error(error);
        reply = service::icmp::read(_buffer.data(), size);
        return true;
    }

    // No more probes: the outstanding receive and timer end, so the I/O service runs out of work.
    void finish()
    {
        // Set before the cancel and close, whose handlers still run and stop at this flag.
        _done = true;
        boost::system::error_code ignored;
        _timer.cancel();
        _socket.close(ignored);
    }

    void addEntry(const std::string& entry)
    {
        if (!_result.empty())
            _result += "; ";
        _result += entry;
    }

    icmp::endpoint _destination;
    icmp::socket _socket;
    asio::steady_timer _timer;
    const std::uint16_t _identifier;
    const TNetStat::Options _options;
    std::vector<std::uint8_t> _buffer;
    std::string _result;
    bool _done = false;

public:
    const std::string& result() const { return _result; }
};

std::string dottedAddress(std::uint32_t address)
{
    return asio::ip::address_v4(address).to_string();
}

// Runs the service until it has no more work or the stop flag is set.
void runUntilDone(asio::io_context& io, const std::atomic<bool>* stop)
{
    while (!io.stopped())
    {
        // Returns after the poll period or as soon as no work is left; only the latter marks the
        // context stopped and ends the loop. With a null stop flag that is the normal way out.
        io.run_for(kStopPoll);
        if (stop && stop->load())
            io.stop();
    }
}

// The host's first IPv4 address; nothing when the lookup is given up. A name without an address
// throws.
std::optional<icmp::endpoint> destinationOf(const std::string& host, const std::function<bool()>& giveUp,
                                            const std::shared_ptr<common::LookupShare>& share)
{
    const common::LookupResult found = common::lookUpName(host, 0, AF_INET, AI_ADDRCONFIG, giveUp, share);
    if (found.end == common::LookupEnd::GivenUp)
        return std::nullopt;
    if (found.end != common::LookupEnd::Found)
        throw std::runtime_error(common::lookupFailureText(host, found));
    sockaddr_in address{};
    std::memcpy(&address, &found.addresses.front().address, sizeof address);
    // address_v4 takes host order, hence ntohl. The port is 0, as ICMP has none.
    return icmp::endpoint(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), 0);
}

} // namespace

class TNetStat::Tracer : public Probe
{
public:
    Tracer(asio::io_context& io, const icmp::endpoint& destination, const Options& options)
        : Probe(io, destination, options)
    {
        // The socket is already open, so an answer that arrives before the receive starts waits in
        // its queue.
        startSend();
        startReceive();
    }

private:
    static constexpr int kLastTtl = 30;

    void startSend()
    {
        if (_done)
            return;
        // _ttl and _sequence rise together, so the sequence number in an entry is also the hop's
        // distance.
        ++_ttl;
        if (_ttl > kLastTtl)
        {
            finish();
            return;
        }
        _socket.set_option(asio::ip::unicast::hops(_ttl));
        asio::ip::unicast::hops readBack;
        _socket.get_option(readBack);
        if (readBack.value() != _ttl)
            throw std::runtime_error("TTL not set properly. Should be " + std::to_string(_ttl) + " but was set to "
                                     + std::to_string(readBack.value()) + ".");
        ++_sequence;
        send(_sequence, "");
        _waiting = true;
        _timer.expires_after(_options.replyWait);
        // The handler ignores its error code, so expiry and cancellation both lead to
        // handleTimeout; handleReceive uses this to end the wait early.
        _timer.async_wait([this](const boost::system::error_code&) { handleTimeout(); });
    }

    void startReceive()
    {
        receive([this](const boost::system::error_code& error, std::size_t size) { handleReceive(error, size); });
    }

    void handleReceive(const boost::system::error_code& error, std::size_t size)
    {
        service::icmp::Reply reply;
        if (!received(error, size, reply))
            return;
        // Without _waiting, a second answer to the same probe would add another entry and cancel
        // the gap timer, sending the next probe too soon.
        if (_waiting && service::icmp::answersProbe(reply, _identifier, _sequence))
        {
            addEntry(std::to_string(_sequence) + ": " + dottedAddress(reply.source));
            // Only an answer from the destination's own address ends the trace early. One from a
            // router in between, even an unreachable message, just moves on to the next hop.
            if (reply.source == _destination.address().to_v4().to_uint())
            {
                finish();
                return;
            }
            _waiting = false;
            _timer.cancel();
        }
        startReceive();
    }

    // The answer came or the wait ran out: the next probe after the gap.
    void handleTimeout()
    {
        if (_done)
            return;
        _waiting = false;
        _timer.expires_after(_options.sendGap);
        _timer.async_wait([this](const boost::system::error_code&) { startSend(); });
    }

    int _ttl = 0;
    std::uint16_t _sequence = 0;
    bool _waiting = false;
};

class TNetStat::Pinger : public Probe
{
public:
    Pinger(asio::io_context& io, const icmp::endpoint& destination, int count, const Options& options)
        : Probe(io, destination, options)
        , _count(count)
    {
        startSend();
        startReceive();
    }

private:
    void startSend()
    {
        if (_done)
            return;
        if (static_cast<int>(_sequence) >= _count)
        {
            finish();
            return;
        }
        ++_sequence;
        send(_sequence, "ping");
        _sendTime = Clock::now();
        _replies = 0;
        _waiting = true;
        // Measured from the send time, as is the gap in handleTimeout.
        _timer.expires_at(_sendTime + _options.replyWait);
        _timer.async_wait([this](const boost::system::error_code&) { handleTimeout(); });
    }

    void startReceive()
    {
        receive([this](const boost::system::error_code& error, std::size_t size) { handleReceive(error, size); });
    }

    void handleReceive(const boost::system::error_code& error, std::size_t size)
    {
        service::icmp::Reply reply;
        if (!received(error, size, reply))
            return;
        // Further replies to an answered request are still listed until the next one is sent. A
        // reply after the time-out is not, as "-1" already stands for that request.
        const bool inTime = _waiting || _replies > 0;
        if (inTime && service::icmp::isEchoReply(reply, _identifier, _sequence))
        {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - _sendTime);
            // Only the first reply cancels the timer; by the time a duplicate comes, the timer may
            // be running the gap, which must not be cut short.
            if (++_replies == 1)
            {
                _waiting = false;
                _timer.cancel();
            }
            // Whole milliseconds, rounded down: sequence 3, time-to-live 62 and 1999 microseconds
            // give "3:62,1".
            addEntry(std::to_string(_sequence) + ":" + std::to_string(reply.ttl) + ","
                     + std::to_string(elapsed.count() / 1000));
        }
        startReceive();
    }

    void handleTimeout()
    {
        if (_done)
            return;
        // Tells a real time-out from a wait cancelled by a reply, which has already raised
        // _replies.
        if (_replies == 0)
            addEntry(std::to_string(_sequence) + ":-1");
        _waiting = false;
        // With the default options, a reply after 20 ms leaves 980 ms to wait; after a time-out at
        // 5000 ms this moment is long past and the next request goes out at once.
        _timer.expires_at(_sendTime + _options.sendGap);
        _timer.async_wait([this](const boost::system::error_code&) { startSend(); });
    }

    const int _count;
    std::uint16_t _sequence = 0;
    Clock::time_point _sendTime;
    int _replies = 0;
    bool _waiting = false;
};

void TNetStat::Run(const std::string& host, int count)
{
    try
    {
        // Given up at the stop, so a resolver that never answers holds no one.
        const std::optional<icmp::endpoint> destination = destinationOf(
            host, [this] { return stopRequested(); }, _options.lookups);
        if (!destination)
            return;
        {
            // Declared before the tracer so that it outlives the socket and timer using it. The
            // block closes the tracer's socket before the pinger opens its own.
            asio::io_context io;
            Tracer tracer(io, *destination, _options);
            runUntilDone(io, _options.stop);
            _tracert = tracer.result();
        }
        if (stopRequested())
            return;
        asio::io_context io;
        Pinger pinger(io, *destination, count, _options);
        runUntilDone(io, _options.stop);
        _ping = pinger.result();
    }
    catch (const std::exception& error)
    {
        // A failure while pinging lands here with _tracert already stored, so the trace survives
        // it.
        LOG_ERROR(Poco::Logger::get("TNetStat"), "TNetStat::Run " << error.what());
    }
}
