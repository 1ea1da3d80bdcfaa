// vav::SessionFactory: makes a new, not yet connected session for an endpoint.
#pragma once

#include "downloader/Endpoint.h"

#include <Poco/SharedPtr.h>

namespace vav {

class Session;

class SessionFactory
{
public:
    virtual ~SessionFactory() = default;
    virtual Poco::SharedPtr<Session> create(const Endpoint& endpoint) = 0;
};

} // namespace vav
