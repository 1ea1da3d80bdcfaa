#include "service/web/NotificationServerConnector.h"

#include "common/Log.h"

#include <Poco/Exception.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <algorithm>
#include <iterator>

#ifdef ZELVO_TEST_HOOKS
#include <cstdlib>
#endif

namespace service {

namespace {

#ifdef ZELVO_TEST_HOOKS
// The tests' build of the service only: ZELVO_TEST_MESSAGE_DELAY_MS makes the handling of each
// message from the server take that long, as a slow handler would.
void delayForTests()
{
    static const long delay = [] {
        const char* value = std::getenv("ZELVO_TEST_MESSAGE_DELAY_MS");
        return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
    }();
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}
#endif

} // namespace

NotificationServerConnector::NotificationServerConnector(const Poco::Util::AbstractConfiguration& configuration)
    : LogSource("nfh")
    , configuration_(configuration)
{
}

NotificationServerConnector::~NotificationServerConnector()
{
    try
    {
        stop();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
}

int NotificationServerConnector::readInt(const std::string& key, int defaultValue) const
{
    try
    {
        return configuration_.getInt(key, defaultValue);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), key << ": " << e.displayText() << "; " << defaultValue << " is used");
        return defaultValue;
    }
}

// Only the low 16 bits count; a value that is no number is logged and reads as 0, for which
// every attempt fails, as for the defaults.
std::uint16_t NotificationServerConnector::readPort() const
{
    try
    {
        return static_cast<std::uint16_t>(configuration_.getUInt64("notifications.server.port", 0) & 0xFFFF);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), "notifications.server.port: " << e.displayText() << "; 0 is used");
        return 0;
    }
}

// Anything but a clear "false" keeps the connection encrypted.
bool NotificationServerConnector::readSecure() const
{
    try
    {
        return configuration_.getBool("notifications.server.secure", true);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), "notifications.server.secure: " << e.displayText() << "; true is used");
        return true;
    }
}

void NotificationServerConnector::connect()
{
    {
        std::lock_guard<std::mutex> lock(attemptMutex_);
        host_ = configuration_.getString("notifications.server.host", "");
        port_ = readPort();
        secure_ = readSecure();
        client_.setMode(1);
        client_.setObserver(this);
        client_.setTrustedCertificates(configuration_.getString("notifications.server.caFile", ""));
        client_.setConnectTimeout(std::chrono::milliseconds(
            std::max(1, readInt("notifications.server.connectTimeout", kDefaultConnectTimeout))));
        stop_ = false;
        client_.allowAttempts();
    }
    startTask(false);
}

void NotificationServerConnector::send(const std::string& text)
{
    LOG_INFO(logger(), "NTF SENT: " << text);
    client_.send(text);
}

void NotificationServerConnector::stop()
{
    stop_ = true;
    // An attempt in progress ends now, and a task past its check starts none.
    client_.cancelAttempts();
    {
        // A task between its check and its wait is waiting once this lock is had.
        std::lock_guard<std::mutex> lock(mutex_);
    }
    wake_.notify_all();
    // The tasks end first, with no lock of ours held: one may be ending the last connection
    // (bounded by the close time-out), and the connection is then ours alone to close.
    std::vector<std::thread> tasks;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        tasks = std::move(retired_);
        retired_.clear();
        if (task_.joinable())
            tasks.push_back(std::move(task_));
    }
    for (std::thread& task : tasks)
        task.join();
    client_.disconnect();
    client_.setObserver(nullptr);
}

void NotificationServerConnector::onConnected()
{
    LOG_INFO(logger(), "NTF CONNECTED");
    notify(&NSCObserver::onConnected);
}

void NotificationServerConnector::onDisconnected()
{
    LOG_INFO(logger(), "NTF DISCONNECTED");
    notify(&NSCObserver::onDisconnected);
    if (!stop_)
        startTask(true);
}

void NotificationServerConnector::onError(int code, const std::string& text)
{
    LOG_INFO(logger(), "NTF ERROR - code: " << code << ", msg: " << text);
}

void NotificationServerConnector::onMessageReceived(const std::string& text)
{
    LOG_INFO(logger(), "NTF RCVD: " << text);
#ifdef ZELVO_TEST_HOOKS
    delayForTests();
#endif
    notify(&NSCObserver::onMessage, text);
}

// Called by the thread that saw the end: a task's own thread when its attempt failed, whose
// handle is then retired (it cannot join itself) and joined by whoever starts or stops next.
void NotificationServerConnector::startTask(bool wait)
{
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        if (stop_)
            return;
        if (task_.joinable())
            retired_.push_back(std::move(task_));
        const auto self = std::this_thread::get_id();
        const auto others = std::partition(retired_.begin(), retired_.end(),
                                           [self](const std::thread& task) { return task.get_id() == self; });
        std::move(others, retired_.end(), std::back_inserter(finished));
        retired_.erase(others, retired_.end());
        task_ = std::thread([this, wait] { reconnect(wait); });
    }
    // Tasks of other threads have handed over already: what is left of them takes no lock.
    for (std::thread& task : finished)
        task.join();
}

void NotificationServerConnector::reconnect(bool wait)
{
    try
    {
        const int timeout = wait ? readInt("notifications.server.reconnectTimeout", kDefaultReconnectTimeout) : 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!stop_ && timeout > 0)
                wake_.wait_for(lock, std::chrono::milliseconds(timeout), [this] { return stop_.load(); });
        }
        std::lock_guard<std::mutex> lock(attemptMutex_);
        if (!stop_)
            attempt();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception");
    }
}

// With the attempt's lock held. A failure reaches onError and then onDisconnected on this thread.
void NotificationServerConnector::attempt()
{
    if (!secure_)
    {
        client_.connect(host_, port_);
        return;
    }
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    client_.connect("wss://" + host + ":" + std::to_string(port_) + "/ws");
}

} // namespace service
