// AdapterChannel: the running adapter program of a multi-staged distribution and its three
// pipes. Texts go to the adapter's standard input as local-link frames (two length bytes,
// little-endian, then the text), packed one at a time in an 8192-byte buffer; its standard
// output is read and thrown away and its standard error is read and its first 4096 bytes
// kept, each on its own thread from the launch, so an adapter that writes much never blocks.
//
// send() only queues the frame: the writing is done by the channel's writer thread, so a
// slow adapter never holds up the sender (the progress thread, under the progress lock).
// The first failure on the way (a broken pipe, a failed read) is kept as the error text;
// later ones are dropped and the sender is not told.
//
// Threads: launch, send, finish and the readers of the results from one owner thread at a
// time; the writer and the two readers are the channel's own.
#pragma once

#include "common/network/SmartBuffer.h"

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Patcher {

class AdapterChannel
{
public:
    static constexpr std::size_t kBufferSize = 8192;
    static constexpr std::size_t kErrorTextLimit = 4096;

    AdapterChannel() = default;
    // Finishes a running adapter.
    ~AdapterChannel();

    AdapterChannel(const AdapterChannel&) = delete;
    AdapterChannel& operator=(const AdapterChannel&) = delete;

    // Finishes an adapter that still runs, then starts the program (a host path, made
    // executable for its owner) with no arguments, in the working folder, with the three
    // pipes. A program that is missing or cannot run throws the file layer's exception;
    // a failed start the framework's.
    void launch(const std::string& program, const std::string& workingFolder);
    bool running() const { return handle_ != nullptr; }

    // Queues the text as one frame; false (nothing queued) when the frame does not fit the
    // buffer or no adapter runs. Throws std::logic_error for a text over 65535 bytes.
    bool send(const std::string& text);

    // Lets the writer write what is queued, closes the adapter's standard input (it sees the
    // end of its input), reads its output and errors to their end, waits for it to end and
    // keeps its exit code. Nothing when no adapter runs.
    void finish();

    const std::string& errorText() const { return errorText_; }
    // Keeps the text as the error text unless an earlier failure was kept.
    void keepError(const std::string& text);
    std::uint32_t exitCode() const { return exitCode_; }

    // Appends one frame behind the packed bytes: false when it does not fit. Throws
    // std::logic_error "message size is too big for packing with single call" above 65535.
    static bool pack(common::network::SmartBuffer<kBufferSize>& buffer, const std::string& text);

private:
    void writeLoop();
    void readErrors();
    void discardOutput();

    std::unique_ptr<Poco::ProcessHandle> handle_;
    Poco::Pipe input_;
    Poco::Pipe output_;
    Poco::Pipe errors_;
    common::network::SmartBuffer<kBufferSize> buffer_;

    std::mutex mutex_;
    std::condition_variable wakeUp_;
    std::deque<std::string> queue_;
    bool closing_ = false;
    std::string errorText_;
    std::string errorOutput_;
    std::uint32_t exitCode_ = 0;

    std::thread writer_;
    std::thread outputReader_;
    std::thread errorReader_;
};

} // namespace Patcher
