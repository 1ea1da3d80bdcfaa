// vav::RecoverableSession: wraps each session of the pool. A transfer that fails with an
// ordinary error (a stale keep-alive connection, a network or protocol error) is repeated once
// on a fresh connection: close, connect, the same call again. Not repeated: interruptions
// (part of the body already reached the caller, or the caller asked to stop), a range answered
// with the whole resource and a changed resource (the same request would get the same answer),
// and exceptions outside the standard family. Every operation on an empty wrapper throws
// Poco::NullPointerException.
#pragma once

#include "downloader/Session.h"

#include <Poco/SharedPtr.h>

namespace vav {

class RecoverableSession : public Session
{
public:
    explicit RecoverableSession(Poco::SharedPtr<Session> inner);

    const std::string& name() const override;
    const Endpoint& endpoint() const override;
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
    Session& inner() const;
    template<class Operation>
    auto withRecovery(Operation operation);

    // Poco::SharedPtr hands out const objects from const holders.
    mutable Poco::SharedPtr<Session> inner_;
};

} // namespace vav
