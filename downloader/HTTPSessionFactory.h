// vav::HTTPSessionFactory: makes real sessions, an HTTPSession for "http" and a
// SecureHTTPSession otherwise, with the factory's default headers (added in name order) and
// buffer size (0 keeps the session's own).
#pragma once

#include "downloader/SessionFactory.h"

#include <cstdint>
#include <map>
#include <string>

namespace vav {

class HTTPSessionFactory : public SessionFactory
{
public:
    explicit HTTPSessionFactory(std::map<std::string, std::string> defaultHeaders = {}, std::uint32_t bufferSize = 0);

    Poco::SharedPtr<Session> create(const Endpoint& endpoint) override;

private:
    const std::map<std::string, std::string> defaultHeaders_;
    const std::uint32_t bufferSize_;
};

} // namespace vav
