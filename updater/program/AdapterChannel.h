// AdapterChannel: the running adapter program of a multi-staged distribution and its three
// pipes. Texts go to the adapter's standard input as local-link frames (two length bytes,
// little-endian, then the text), packed one at a time in an 8192-byte buffer; its standard
// output is read and thrown away and its standard error is read and its first 4096 bytes
// kept, all by the channel's own thread from the launch, so an adapter that writes much never
// blocks.
//
// The adapter is a child of the process keeper (platform::startProcess, platform::Process):
// every wait on it has a deadline, and one that does not end in time is ended by its record
// (Process::end), never by a pid given again.
//
// send() only queues the frame: the channel's thread writes it, so a slow adapter never
// holds up the sender (the progress thread, under the progress lock). The first failure on
// the way (a broken pipe, a failed read, an adapter ended at the deadline) is kept as the
// error text; later ones are dropped and the sender is not told.
//
// Threads: launch, send, finish and the readers of the results from one owner thread at a
// time; the channel's I/O thread is its own.
#pragma once

#include "common/network/SmartBuffer.h"
#include "platform/Folders.h"
#include "platform/Process.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace Patcher {

class AdapterChannel
{
public:
    static constexpr std::size_t kBufferSize = 8192;
    static constexpr std::size_t kErrorTextLimit = 4096;
    // How long finish() lets an adapter take what is queued, see the end of its input and end.
    static constexpr std::chrono::milliseconds kEndBound{5000};

    AdapterChannel() = default;
    // Finishes a running adapter.
    ~AdapterChannel();

    AdapterChannel(const AdapterChannel&) = delete;
    AdapterChannel& operator=(const AdapterChannel&) = delete;

    // Finishes an adapter that still runs, then starts the program (a host path, made
    // executable for its owner) with no arguments, in the working folder, with the three
    // pipes. A program that is missing or cannot run throws the file layer's exception;
    // a failed start Poco::SystemException with the system's text.
    void launch(const std::string& program, const std::string& workingFolder);
    bool running() const { return adapter_.valid(); }

    // Queues the text as one frame; false (nothing queued) when the frame does not fit the
    // buffer or no adapter runs. Throws std::logic_error for a text over 65535 bytes.
    bool send(const std::string& text);

    // Lets the adapter take what is queued and then see the end of its input, and waits up to
    // bound for it to end and close its outputs. An adapter still running then is ended
    // (Process::end), and its exit code is 128 + SIGKILL; what was left unwritten or unread
    // is dropped, and the error text says so. Keeps its exit code. Nothing when no adapter
    // runs.
    void finish(std::chrono::milliseconds bound = kEndBound);
    // Ends a running adapter at once (a stopped update) and keeps its exit code, leaving the
    // error text alone; what is queued is dropped. Nothing when no adapter runs.
    void end();

    const std::string& errorText() const { return errorText_; }
    // Keeps the text as the error text unless an earlier failure was kept.
    void keepError(const std::string& text);
    std::uint32_t exitCode() const { return exitCode_; }

    // Appends one frame behind the packed bytes: false when it does not fit. Throws
    // std::logic_error "message size is too big for packing with single call" above 65535.
    static bool pack(common::network::SmartBuffer<kBufferSize>& buffer, const std::string& text);

private:
    void startPipes(platform::Descriptor& childInput, platform::Descriptor& childOutput,
                    platform::Descriptor& childErrors);
    void wake();
    void pumpLoop();
    // One step of the pump: false once nothing is left to do.
    bool pumpOnce();
    // Writes what it can of the frame under way; a failure closes the adapter's input.
    void writeQueued();
    bool killedByUs();
    // Reads what is there (kept as error output when keep); the end or a failure closes from.
    void readInto(platform::Descriptor& from, bool keep);
    // Waits until the pump has nothing left to do or the deadline passes: true when it has.
    bool pumpDoneBy(std::chrono::steady_clock::time_point deadline);
    // Waits up to bound for the adapter's end, ends it past that, stops the pump and keeps
    // the exit code; late says what to keep as the error text of one ended, "" for nothing.
    void close(std::chrono::milliseconds bound, const std::string& late);

    platform::Process adapter_;
    platform::Descriptor input_;  // our end of its standard input
    platform::Descriptor output_; // our end of its standard output
    platform::Descriptor errors_; // our end of its standard error
    platform::Descriptor wakeUp_; // an eventfd: new frames, the end of the input, the drop
    common::network::SmartBuffer<kBufferSize> buffer_;

    std::mutex mutex_;
    std::condition_variable pumpDone_;
    std::deque<std::string> queue_;
    std::string writing_;   // the frame under way, its written bytes removed (pump thread only)
    bool closing_ = false;  // close its input once the queue is written
    bool killed_ = false;   // ended by the close: its input may break
    bool dropping_ = false; // stop all I/O now
    bool done_ = false;     // the pump has nothing left to do
    std::string errorText_;
    std::string errorOutput_;
    std::uint32_t exitCode_ = 0;

    std::thread pump_;
};

} // namespace Patcher
