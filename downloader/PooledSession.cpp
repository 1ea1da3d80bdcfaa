/*
 * Lends one pooled session to its holder and passes transfers on to it. Control runs from connect,
 * which borrows, through forward, which wraps each transfer, to close, which decides between
 * giving back and discarding. That decision rests on failed_, set by forward, and on the session's
 * own view of its connection. A transfer before connect throws.
 */
#include "downloader/PooledSession.h"

#include "downloader/SessionPool.h"

#include <Poco/Exception.h>

#include <type_traits>

namespace vav {

PooledSession::PooledSession(std::shared_ptr<SessionPool> pool, const Endpoint& endpoint)
    : pool_(std::move(pool))
    , endpoint_(endpoint)
{
}

PooledSession::~PooledSession()
{
    try
    {
        close();
    }
    catch (...)
    {
        // A destructor has nobody to tell; the session is gone from the pool either way.
    }
}

const std::string& PooledSession::name() const
{
    // Static because the function returns a reference, which must outlive the call.
    static const std::string notInitialized = "pooled-session-not-initialized";
    return held_ ? held_->name() : notInitialized;
}

void PooledSession::connect()
{
    // If borrowing throws, held_ stays empty and a later connect can try again.
    if (!held_)
        held_ = pool_->borrow(endpoint_);
}

void PooledSession::close()
{
    if (!held_)
        return;
    Poco::SharedPtr<Session> session = held_;
    // Emptied before the session is handled, so a second close, even after an exception below,
    // does nothing.
    held_ = nullptr;
    if (failed_ || !session->isReusable())
    {
        session->close();
        pool_->remove(session);
    }
    else
    {
        pool_->giveBack(session);
    }
    // Reset so that the next borrowed session does not inherit this one's failure.
    failed_ = false;
}

bool PooledSession::isReusable() const
{
    return held_ && held_->isReusable();
}

template<class Operation>
auto PooledSession::forward(Operation operation)
{
    // A local share keeps the session alive if the call's sink closes this object.
    Poco::SharedPtr<Session> session = held_;
    if (!session)
        throw Poco::NullPointerException("Pooled session is not connected");
    // Assumes failure until the call returns. If the sink calls close in the middle of a transfer,
    // close then discards the session instead of giving back a connection with unread data.
    failed_ = true;
    try
    {
        auto finish = [this]() { failed_ = false; };
        // A void result cannot be stored in a variable, so such calls need a branch of their own.
        if constexpr (std::is_void_v<decltype(operation(*session))>)
        {
            operation(*session);
            finish();
        }
        else
        {
            auto result = operation(*session);
            finish();
            return result;
        }
    }
    catch (...)
    {
        // held_ and failed_ stay set, so the later close still shuts the connection.
        pool_->remove(session);
        throw;
    }
}

std::int64_t PooledSession::detect_length(const std::string& target)
{
    return forward([&](Session& session) { return session.detect_length(target); });
}

void PooledSession::download(const std::string& target, const DataSink& sink)
{
    forward([&](Session& session) { session.download(target, sink); });
}

void PooledSession::download_partially(const std::string& target, std::int64_t offset, std::int64_t size,
                                       const DataSink& sink, const RangeCondition& condition)
{
    forward([&](Session& session) { session.download_partially(target, offset, size, sink, condition); });
}

bool PooledSession::download_if_modified(const std::string& target, std::string& lastModified, const DataSink& sink)
{
    return forward([&](Session& session) { return session.download_if_modified(target, lastModified, sink); });
}

void PooledSession::obtain_headers(const std::string& target, std::string& lastModified, std::int64_t& length,
                                   std::string& location, std::string& entityTag)
{
    forward([&](Session& session) { session.obtain_headers(target, lastModified, length, location, entityTag); });
}

} // namespace vav
