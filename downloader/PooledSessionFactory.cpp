/*
 * Hands out unconnected sessions that share one pool; each borrows only when its connect is
 * called.
 */
#include "downloader/PooledSessionFactory.h"

#include "downloader/PooledSession.h"

namespace vav {

PooledSessionFactory::PooledSessionFactory(std::shared_ptr<SessionPool> pool) : pool_(std::move(pool))
{
}

Poco::SharedPtr<Session> PooledSessionFactory::create(const Endpoint& endpoint)
{
    return new PooledSession(pool_, endpoint);
}

} // namespace vav
