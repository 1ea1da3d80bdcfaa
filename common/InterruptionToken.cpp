/*
 * Lets worker code be paused, resumed or cancelled cooperatively from other threads. Workers call
 * checkpoint(), which throws Interrupted if the token is already interrupted and blocks while it
 * is paused. Controllers change two atomic flags under one mutex, then notify the condition
 * variable. That mutex also guards the message and the waiter count.
 */
#include "common/InterruptionToken.h"

#include "common/TypeName.h"

Interrupted::Interrupted(const std::string& message, int code) : Poco::Exception(message, code)
{
}

Interrupted::Interrupted(const Interrupted& other) = default;

Interrupted::~Interrupted() noexcept = default;

Interrupted& Interrupted::operator=(const Interrupted& other)
{
    Poco::Exception::operator=(other);
    return *this;
}

const char* Interrupted::name() const noexcept
{
    return "Interruption exception";
}

const char* Interrupted::className() const noexcept
{
    return common::typeName(typeid(*this));
}

Poco::Exception* Interrupted::clone() const
{
    return new Interrupted(*this);
}

void Interrupted::rethrow() const
{
    // Throws with static type Interrupted, so a clone held as Poco::Exception* is rethrown without
    // slicing.
    throw *this;
}

void Interrupted::raise(const std::string& message)
{
    throw Interrupted(message, 1);
}

void InterruptionToken::checkpoint()
{
    // Must run before mutex_ is taken: message() locks that same non-recursive mutex.
    if (interrupted_.load(std::memory_order_acquire))
        Interrupted::raise(message());
    if (!paused_.load(std::memory_order_acquire))
        return;
    // The wait ends on resume or interrupt; the predicate is read under the lock, so a wake-up
    // cannot be lost between the test and the wait.
    std::unique_lock<std::mutex> lock(mutex_);
    // wait() releases the mutex while blocked, so waitingCheckpoints() can see this increment.
    ++waiting_;
    wakeUp_.wait(lock, [this] { return !paused_.load() || interrupted_.load(); });
    --waiting_;
}

void InterruptionToken::interrupt()
{
    {
        // Holding the lock across both stores keeps pause() from setting paused_ between them.
        std::lock_guard<std::mutex> lock(mutex_);
        paused_.store(false);
        interrupted_.store(true, std::memory_order_release);
    }
    wakeUp_.notify_all();
}

bool InterruptionToken::isInterrupted() const
{
    return interrupted_.load(std::memory_order_acquire);
}

void InterruptionToken::pause()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An interrupted token stays unpaused: its checkpoints must throw, never wait.
    if (!interrupted_.load())
        paused_.store(true, std::memory_order_release);
}

void InterruptionToken::resume()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_.store(false, std::memory_order_release);
    }
    // Wakes every waiter, since several threads may be blocked on one token.
    wakeUp_.notify_all();
}

bool InterruptionToken::isPaused() const
{
    return paused_.load(std::memory_order_acquire);
}

int InterruptionToken::waitingCheckpoints() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

void InterruptionToken::setMessage(const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    message_ = message;
}

std::string InterruptionToken::message() const
{
    // The copy is made under the lock, so a concurrent setMessage() cannot alter it midway.
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
}
