// vav::PooledSessionFactory: makes PooledSessions over one pool.
#pragma once

#include "downloader/SessionFactory.h"

#include <memory>

namespace vav {

class SessionPool;

// Every create call returns a new session object, even for the same endpoint; reuse happens in the
// pool.
class PooledSessionFactory : public SessionFactory
{
public:
    explicit PooledSessionFactory(std::shared_ptr<SessionPool> pool);

    Poco::SharedPtr<Session> create(const Endpoint& endpoint) override;
    const std::shared_ptr<SessionPool>& pool() const { return pool_; }

private:
    // Shared with each session made here, so the pool outlives the factory if needed.
    const std::shared_ptr<SessionPool> pool_;
};

} // namespace vav
