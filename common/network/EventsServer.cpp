/*
 * Ties together a loopback listener, which accepts connections, and a shared hub, which routes
 * texts between updaters and subscribers. Start and stop work under one mutex that guards the
 * listener and its port. Per-id calls go straight to the hub without that mutex, so they do not
 * queue behind a stop that is waiting for connections. The hub calls back into this object to read
 * the id from a registration text, which ties the parser's life to the server's.
 */
#include "common/network/EventsServer.h"

#include "common/Log.h"
#include "common/network/EventsHub.h"
#include "common/network/EventsListener.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <json/json.h>

#include <limits>
#include <sstream>

#include <sys/socket.h>

namespace common::network {

EventsServer::EventsServer() : EventsServer(Limits())
{
}

// The parser captures this and calls a virtual method, so an override is used once the derived
// object is built.
EventsServer::EventsServer(const Limits& limits)
    : limits_(limits)
    , hub_(std::make_shared<EventsHub>(limits, [this](const std::string& text) { return parseRegistrationId(text); }))
{
}

EventsServer::~EventsServer()
{
    stop();
    // The hub is shared and can outlive this object when a connection outlasts the stop time-out;
    // the parser holding this must be gone by then.
    hub_->detachParser();
}

bool EventsServer::start(const std::vector<std::uint16_t>& ports)
{
    // Called before the lock is taken: stop() locks the same mutex, which is not recursive.
    stop();
    std::lock_guard<std::mutex> lock(serverMutex_);
    // A stop leaves the hub refusing connections, so it is reopened before a listener can accept
    // any.
    hub_->reopen([this](const std::string& text) { return parseRegistrationId(text); });
    for (std::uint16_t port : ports)
    {
        try
        {
            // No SO_REUSEPORT: a port another listener holds must fail the bind, not be shared.
            Poco::Net::ServerSocket socket;
            socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress("127.0.0.1"), port), true, false);
            // The system's most, as the link's: a storm refused at accept leaves room for an updater.
            socket.listen(SOMAXCONN);
            // Read back from the socket because port 0 lets the system choose: for the list {0},
            // port_ becomes the number actually assigned.
            const std::uint16_t bound = socket.address().port();
            auto listener = std::make_unique<EventsListener>(socket, hub_);
            // Only a Poco exception moves on to the next port; a thread that cannot start ends the
            // whole attempt, and the listener's destructor closes its socket.
            if (!listener->start())
                return false;
            port_ = bound;
            listener_ = std::move(listener);
            LOG_INFO(getIPCLogger(), "Progress event listener server started, port: " << port_);
            return true;
        }
        catch (const Poco::Exception& e)
        {
            LOG_ERROR(getIPCLogger(), "ERROR: " << e.displayText());
        }
    }
    std::ostringstream list;
    for (std::size_t i = 0; i < ports.size(); ++i)
        list << (i ? ", " : "") << ports[i];
    LOG_ERROR(getIPCLogger(), "Failed to find suitable port for events listening in the {" << list.str() << "} list.");
    return false;
}

void EventsServer::stop()
{
    std::lock_guard<std::mutex> lock(serverMutex_);
    // The accepting thread is joined first, so it can hand the hub no further connection while the
    // existing ones are shut down.
    if (listener_)
        listener_->stop();
    hub_->stopConnections();
    // A zero wait only probes, so the message appears just when something is left to wait for.
    if (!hub_->waitForConnections(std::chrono::milliseconds(0)))
    {
        LOG_INFO(getIPCLogger(), "Waiting until all connection object are destroyed.");
        if (!hub_->waitForConnections(limits_.stopTimeout))
            LOG_WARNING(getIPCLogger(), "updater connections outlive the listener's stop; left to end on their own");
    }
    listener_.reset();
    port_ = 0;
}

std::uint16_t EventsServer::port() const
{
    std::lock_guard<std::mutex> lock(serverMutex_);
    return port_;
}

void EventsServer::subscribe(int id, MessagesObserver* observer)
{
    hub_->subscribe(id, observer);
}

void EventsServer::unsubscribe(int id, MessagesObserver* observer)
{
    hub_->unsubscribe(id, observer);
}

void EventsServer::send(int id, const std::string& text)
{
    hub_->send(id, text);
}

std::string EventsServer::prepareRun(int id)
{
    return hub_->prepareRun(id);
}

bool EventsServer::closeLink(int id)
{
    return hub_->closeLink(id);
}

void EventsServer::closeConnectionsOfUsersNoLongerAllowed()
{
    std::lock_guard<std::mutex> lock(serverMutex_);
    if (listener_)
        listener_->closeUsersNoLongerAllowed();
}

void EventsServer::clearPending(int id)
{
    hub_->clearPending(id);
}

std::size_t EventsServer::pendingCount(int id) const
{
    return hub_->pendingCount(id);
}

bool EventsServer::isBound(int id) const
{
    return hub_->isBound(id);
}

namespace {

bool parseObject(const std::string& text, Json::Value& root)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Valid JSON such as [1] also parses, but member lookup by name needs an object.
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject();
}

} // namespace

int EventsServer::parseRegistrationId(const std::string& text) const
{
    Json::Value root;
    if (!parseObject(text, root))
        return 0;
    const Json::Value& id = root["registration_id"];
    // A missing member reads as null and gives 0, as do "7", 7.5 and 3000000000, which exceeds an
    // int. 0 means no id, so it cannot serve as a real one.
    return id.isInt() ? id.asInt() : 0;
}

std::string EventsServer::parseRegistrationToken(const std::string& text)
{
    Json::Value root;
    if (!parseObject(text, root))
        return std::string();
    const Json::Value& token = root["registration_token"];
    return token.isString() ? token.asString() : std::string();
}

std::string makePauseMessage()
{
    return "{\"name\": \"pause\"}";
}

std::string makeResumeMessage()
{
    return "{\"name\": \"resume\"}";
}

std::string makeStopMessage()
{
    return "{\"name\": \"stop\"}";
}

Poco::Logger& getIPCLogger()
{
    return Poco::Logger::get("IPCLogger");
}

} // namespace common::network
