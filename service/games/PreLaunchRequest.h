// service::PreLaunchRequest: one https request with a text body (a game's pre-launch request),
// run on a thread of its own so that the launch's wait for it ends when the launch is stopped
// or cancelled, whatever the peer holds.
//
// The request's thread owns everything it uses (the request, its socket, its outcome, shared
// with the waiter) and never touches its caller. await() waits in steps of kStopStep; once the
// caller's stop says so it shuts the request's socket down, so that a connect, TLS handshake,
// send or receive blocked on it returns at once, and returns. The destructor cuts a request
// not awaited to its end, and joins its thread once it has ended, waiting kCutWait at most: a
// thread held where no socket can be shut is left to end alone, later, touching nothing of the
// caller's. The host name's lookup is given up at the cut (within a tenth of a second).
//
// Without a stop, the request ends as before: connect, send and receive each bounded by the
// time-out; the TLS settings are vav::clientContext()'s (host name checked, SNI sent).
//
// Threads: the object is used by one thread (the launcher thread); its request's thread and
// the waiter share the exchange under its mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace service {

class PreLaunchRequest
{
public:
    struct Request
    {
        // An https URL; its query and fragment are left out of the request's target.
        std::string url;
        // "POST", else GET.
        std::string method;
        std::string body;
        std::chrono::milliseconds timeout{30000};
        // An answer's body longer than this fails the request.
        std::size_t answerLimit = 1024 * 1024;
    };

    struct Answer
    {
        int status = 0;
        std::string body;
    };

    static constexpr std::chrono::milliseconds kStopStep{50};
    static constexpr std::chrono::milliseconds kCutWait{500};

    // Starts the request's thread; throws std::system_error when none can be made (nothing is
    // sent then).
    explicit PreLaunchRequest(Request request);
    // Cuts a request not awaited to its end; waits kCutWait at most for its thread.
    ~PreLaunchRequest();

    PreLaunchRequest(const PreLaunchRequest&) = delete;
    PreLaunchRequest& operator=(const PreLaunchRequest&) = delete;

    // The answer, or nullopt once stopped() said so first (the request cut). onSent, when
    // given, is called on this thread with the request's head once it went out. Throws what
    // the request failed with (Poco::Exception: the network, TLS, HTTP, an answer too large).
    std::optional<Answer> await(const std::function<bool()>& stopped,
                                const std::function<void(const std::string& head)>& onSent = {});

private:
    struct Exchange;
    std::shared_ptr<Exchange> _exchange;
    std::thread _thread;
};

} // namespace service
