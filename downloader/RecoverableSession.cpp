/*
 * Wraps a session so that a transfer which fails on a stale connection gets one more attempt on a
 * new one. Every transfer goes through withRecovery, while connect, close and the queries pass
 * straight to the inner session. Failures that a new connection cannot cure go to the caller at
 * once.
 */
#include "downloader/RecoverableSession.h"

#include "downloader/CutSwitch.h"
#include "downloader/VAVException.h"

#include <Poco/Exception.h>

namespace vav {

RecoverableSession::RecoverableSession(Poco::SharedPtr<Session> inner) : inner_(std::move(inner))
{
}

Session& RecoverableSession::inner() const
{
    // The constructor accepts an empty pointer, so the check happens at each use.
    if (!inner_)
        throw Poco::NullPointerException("Recoverable session without a session");
    return *inner_;
}

// The operation may run twice and must bear that: the second run starts over with the same
// arguments and the same sink.
template<class Operation>
auto RecoverableSession::withRecovery(Operation operation)
{
    Session& session = inner();
    try
    {
        return operation(session);
    }
    catch (const DownloadInterruptedException&)
    {
        // Handlers are tried in order, so these three must stand before the general one or they
        // would be retried. An interruption is a wish to stop, and the other two are answers about
        // the resource.
        throw;
    }
    catch (const RangeNotHonouredException&)
    {
        throw;
    }
    catch (const ResourceChangedException&)
    {
        throw;
    }
    catch (const std::exception&)
    {
        // A cut connection is the caller's stop, not a stale one.
        const std::shared_ptr<CutSwitch> cut = CutSwitch::current();
        // There may be no current switch, in which case the failure counts as an ordinary one.
        if (cut && cut->isCut())
            throw;
        // Closing comes first because connect may keep a session it already holds, as the pooled
        // one does.
        session.close();
        session.connect();
        // Outside the try block, so a second failure reaches the caller and there is no third run.
        return operation(session);
    }
}

const std::string& RecoverableSession::name() const
{
    return inner().name();
}

const Endpoint& RecoverableSession::endpoint() const
{
    return inner().endpoint();
}

void RecoverableSession::connect()
{
    // Not retried: a failure to connect goes directly to the caller.
    inner().connect();
}

void RecoverableSession::close()
{
    inner().close();
}

bool RecoverableSession::isReusable() const
{
    return inner().isReusable();
}

std::int64_t RecoverableSession::detect_length(const std::string& target)
{
    return withRecovery([&](Session& session) { return session.detect_length(target); });
}

void RecoverableSession::download(const std::string& target, const DataSink& sink)
{
    withRecovery([&](Session& session) { session.download(target, sink); });
}

void RecoverableSession::download_partially(const std::string& target, std::int64_t offset, std::int64_t size,
                                            const DataSink& sink, const RangeCondition& condition)
{
    withRecovery([&](Session& session) { session.download_partially(target, offset, size, sink, condition); });
}

bool RecoverableSession::download_if_modified(const std::string& target, std::string& lastModified,
                                              const DataSink& sink)
{
    return withRecovery([&](Session& session) { return session.download_if_modified(target, lastModified, sink); });
}

void RecoverableSession::obtain_headers(const std::string& target, std::string& lastModified, std::int64_t& length,
                                        std::string& location, std::string& entityTag)
{
    withRecovery([&](Session& session) { session.obtain_headers(target, lastModified, length, location, entityTag); });
}

} // namespace vav
