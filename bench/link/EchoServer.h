// The reference for the link benchmark: the least an Asio server needs to echo the link's
// frames (one thread, one buffer per connection, one write at a time).
#pragma once

#include <cstdint>
#include <memory>

namespace linkbench {

class EchoServer
{
public:
    EchoServer();
    ~EchoServer();
    std::uint16_t port() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace linkbench
