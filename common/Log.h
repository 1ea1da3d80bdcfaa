// Guarded log statements, the way every log call in the system is written:
//     LOG_INFO(logger(), "File '" << path << "' is deleted");
// The text is built only when the logger's level admits the priority. A failure while building
// or logging the text (a throwing operator<<, a full disk) costs one line on standard error,
// "exception: <text>" or "unknown exception", and never leaves the statement.
#pragma once

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <sstream>

namespace common {

// Reports the exception being handled through printError; call only inside a catch block.
void reportLogFailure() noexcept;

} // namespace common

#define ZELVO_LOG_GUARDED(loggerExpr, priority, streamExpr)                                                            \
    do                                                                                                                 \
    {                                                                                                                  \
        try                                                                                                            \
        {                                                                                                              \
            ::Poco::Logger& zelvoLogger_ = (loggerExpr);                                                               \
            if (zelvoLogger_.is(priority))                                                                             \
            {                                                                                                          \
                ::std::ostringstream zelvoText_;                                                                       \
                zelvoText_ << streamExpr;                                                                              \
                zelvoLogger_.log(                                                                                      \
                    ::Poco::Message(zelvoLogger_.name(), zelvoText_.str(), priority, __FILE__, __LINE__));             \
            }                                                                                                          \
        }                                                                                                              \
        catch (...)                                                                                                    \
        {                                                                                                              \
            ::common::reportLogFailure();                                                                              \
        }                                                                                                              \
    } while (false)

#define LOG_TRACE(logger, streamExpr) ZELVO_LOG_GUARDED(logger, ::Poco::Message::PRIO_TRACE, streamExpr)
#define LOG_DEBUG(logger, streamExpr) ZELVO_LOG_GUARDED(logger, ::Poco::Message::PRIO_DEBUG, streamExpr)
#define LOG_INFO(logger, streamExpr) ZELVO_LOG_GUARDED(logger, ::Poco::Message::PRIO_INFORMATION, streamExpr)
#define LOG_NOTICE(logger, streamExpr) ZELVO_LOG_GUARDED(logger, ::Poco::Message::PRIO_NOTICE, streamExpr)
#define LOG_WARNING(logger, streamExpr) ZELVO_LOG_GUARDED(logger, ::Poco::Message::PRIO_WARNING, streamExpr)
#define LOG_ERROR(logger, streamExpr) ZELVO_LOG_GUARDED(logger, ::Poco::Message::PRIO_ERROR, streamExpr)
#define LOG_CRITICAL(logger, streamExpr) ZELVO_LOG_GUARDED(logger, ::Poco::Message::PRIO_CRITICAL, streamExpr)
#define LOG_FATAL(logger, streamExpr) ZELVO_LOG_GUARDED(logger, ::Poco::Message::PRIO_FATAL, streamExpr)
