// InterruptionToken: the cancellation and pause point shared by a worker and its owner.
// The worker calls checkpoint() between steps; the owner (or any thread) calls interrupt(),
// pause() and resume(). Once interrupted the token stays so: every later checkpoint throws
// Interrupted carrying the token's message, and pause/resume no longer change that.
// A checkpoint of a paused token waits, without time limit, until resume or interrupt; a
// worker woken by interrupt returns from that checkpoint and throws at its next one.
// All operations are safe from any thread; the token is shared by reference, never copied.
//
// Interrupted: the exception of an interrupted run (framework exception family, name
// "Interruption exception", code 1).
#pragma once

#include <Poco/Exception.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

class Interrupted : public Poco::Exception
{
public:
    explicit Interrupted(const std::string& message = std::string(), int code = 1);
    Interrupted(const Interrupted& other);
    ~Interrupted() noexcept override;
    Interrupted& operator=(const Interrupted& other);

    const char* name() const noexcept override;
    const char* className() const noexcept override;
    Poco::Exception* clone() const override;
    void rethrow() const override;

    // Throws Interrupted(message) with code 1.
    [[noreturn]] static void raise(const std::string& message);
};

class InterruptionToken
{
public:
    InterruptionToken() = default;
    InterruptionToken(const InterruptionToken&) = delete;
    InterruptionToken& operator=(const InterruptionToken&) = delete;

    // Throws Interrupted (code 1, the current message) once interrupted; waits while paused;
    // otherwise returns at once.
    void checkpoint();
    // Final: clears the pause, marks the token interrupted and wakes every waiting checkpoint.
    void interrupt();
    bool isInterrupted() const;

    // The next checkpoints wait until resume() or interrupt().
    void pause();
    // Waiting checkpoints go on; without an earlier pause nothing changes.
    void resume();
    bool isPaused() const;
    // How many checkpoints are waiting in a pause right now (for diagnostics and tests).
    int waitingCheckpoints() const;

    // The text that later checkpoints put into their Interrupted exceptions.
    void setMessage(const std::string& message);
    std::string message() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wakeUp_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> interrupted_{false};
    int waiting_ = 0;
    std::string message_;
};
