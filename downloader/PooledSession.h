// vav::PooledSession: what a segment or the header probe holds. connect() borrows a connected
// session of its endpoint from the pool (once; later connects keep it), the transfers go to
// the borrowed session, and close() gives it back, or closes and forgets it when the last
// transfer failed or left its connection unfit for another request (an unread body, a server
// that closes). A failed transfer removes the session from the pool at once, so nobody else
// borrows it meanwhile.
//
// The borrowed session stays alive through each forwarded call even when the call's own sink
// closes this object. Used by one thread at a time.
#pragma once

#include "downloader/Session.h"

#include <Poco/SharedPtr.h>

#include <memory>

namespace vav {

class SessionPool;

class PooledSession : public Session
{
public:
    PooledSession(std::shared_ptr<SessionPool> pool, const Endpoint& endpoint);
    ~PooledSession() override;

    // The borrowed session's name; "pooled-session-not-initialized" before connect.
    const std::string& name() const override;
    const Endpoint& endpoint() const override { return endpoint_; }
    void connect() override;
    void close() override;

    std::int64_t detect_length(const std::string& target) override;
    void download(const std::string& target, const DataSink& sink) override;
    using Session::download_partially;
    void download_partially(const std::string& target, std::int64_t offset, std::int64_t size, const DataSink& sink,
                            const RangeCondition& condition) override;
    bool download_if_modified(const std::string& target, std::string& lastModified, const DataSink& sink) override;
    using Session::obtain_headers;
    void obtain_headers(const std::string& target, std::string& lastModified, std::int64_t& length,
                        std::string& location, std::string& entityTag) override;
    bool isReusable() const override;

private:
    template<class Operation>
    auto forward(Operation operation);

    const std::shared_ptr<SessionPool> pool_;
    const Endpoint endpoint_;
    Poco::SharedPtr<Session> held_;
    bool failed_ = false;
};

} // namespace vav
