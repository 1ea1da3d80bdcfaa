// The Asio side of a session, for the communicators' sources only: kept out of Session.h so
// that users of sessions do not pull in Asio.
#pragma once

#include "common/network/Session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace common::network {

struct Session::Transport
{
    explicit Transport(boost::asio::io_context& ioContext) : io(ioContext), socket(ioContext) {}

    boost::asio::io_context& io;
    boost::asio::ip::tcp::socket socket;
};

} // namespace common::network
