// For tests only: a loopback peer that accepts a pre-launch request's connection and never
// answers, and what the test then reads from its end.
#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <stdexcept>

namespace gamestest {

// The peer's end of the request's connection, once the request connected.
inline Poco::Net::StreamSocket acceptedBy(Poco::Net::ServerSocket& peer)
{
    if (!peer.poll(Poco::Timespan(60, 0), Poco::Net::Socket::SELECT_READ))
        throw std::runtime_error("the request never connected");
    return peer.acceptConnection();
}

// True once the request's side of the connection is gone (shut down or closed): reading it
// ends before its time-out.
inline bool closedByTheRequest(Poco::Net::StreamSocket& connection)
{
    connection.setReceiveTimeout(Poco::Timespan(60, 0));
    char buffer[4096];
    try
    {
        // The TLS hello comes first; then nothing more until the end.
        while (connection.receiveBytes(buffer, sizeof buffer) > 0)
        {
        }
        return true;
    }
    catch (const Poco::TimeoutException&)
    {
        return false;
    }
    catch (const Poco::Net::NetException&)
    {
        return true;
    }
}

} // namespace gamestest
