/*
 * Connects the events link with the command handler in both directions. A progress event is
 * formatted and sent at once; a received text is logged, parsed and mapped by its "name" to one
 * handler call.
 */
#include "updater/program/IPCModlue.h"

#include "common/Log.h"
#include "updater/program/CmdHandler.h"
#include "updater/program/EventMessages.h"

#include <Poco/Logger.h>

#include <json/reader.h>
#include <json/value.h>

#include <memory>

namespace Patcher {

namespace {

Poco::Logger& rootLogger()
{
    return Poco::Logger::root();
}

bool parseJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    // newCharReader returns an object that the caller owns, so the unique_ptr must hold it.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

} // namespace

IPCModlue::IPCModlue(CmdHandler* handler, int registrationId) : handler_(handler)
{
    setRegistrationId(registrationId);
}

IPCModlue::~IPCModlue()
{
    // Must happen in this destructor: once the base destructor runs, virtual calls no longer reach
    // the overrides of this class.
    disconnect();
}

void IPCModlue::onTotalProgress(const TotalProgressEvent& event)
{
    send(progressMessage(event));
}

void IPCModlue::onMessage(const std::string& text)
{
    LOG_INFO(rootLogger(), "MSG RCVD from IPC: " << text);
    Json::Value message;
    if (!parseJson(text, message))
    {
        LOG_ERROR(rootLogger(), "Message parsing failed.");
        return;
    }
    // Valid JSON need not be an object. Looking up "name" in an array such as ["stop"] would fail
    // inside the JSON library, so such texts end here.
    if (!message.isObject())
        return;
    const Json::Value& nameValue = message["name"];
    // A missing or non-string name becomes empty and ends in the warning branch below.
    const std::string name = nameValue.isString() ? nameValue.asString() : std::string();
    if (name == "stop")
        handler_->requestStop();
    else if (name == "pause")
        handler_->setPaused(true);
    else if (name == "resume")
        handler_->setPaused(false);
    else
        LOG_WARNING(rootLogger(), "IGNORING command: " << name);
}

void IPCModlue::onConnected()
{
    LOG_INFO(rootLogger(), "Connected through IPC with ID: " << registrationId());
}

void IPCModlue::onConnectFailed()
{
    LOG_INFO(rootLogger(), "Failed to connect through IPC with ID: " << registrationId());
    handler_->requestStop();
}

void IPCModlue::onDisconnected()
{
    LOG_INFO(rootLogger(), "Disconnected from the IPC with ID: " << registrationId());
    handler_->requestStop();
}

} // namespace Patcher
