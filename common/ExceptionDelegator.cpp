#include "common/ExceptionDelegator.h"

#include "common/Log.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <stdexcept>

ExceptionDelegator::ExceptionDelegator() = default;

ExceptionDelegator::~ExceptionDelegator() = default;

void ExceptionDelegator::setException(const Poco::Exception& exception, Poco::Logger* logger)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pocoException_)
            pocoException_.reset(exception.clone());
    }
    if (logger)
    {
        LOG_ERROR(*logger, exception.displayText());
    }
}

void ExceptionDelegator::setException(const std::exception& exception, Poco::Logger* logger)
{
    setStdException(exception, logger);
}

void ExceptionDelegator::setStdException(const std::exception& exception, Poco::Logger* logger)
{
    const std::string text = exception.what();
    keepStdText(text);
    if (logger)
    {
        LOG_ERROR(*logger, text);
    }
}

void ExceptionDelegator::setUnknownException(const std::string& where, Poco::Logger* logger)
{
    keepStdText("unknown exception at: " + where);
    if (logger)
    {
        LOG_ERROR(*logger, "unknown exception...");
    }
}

void ExceptionDelegator::keepStdText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stdExceptionText_)
        stdExceptionText_ = std::make_unique<std::string>(text);
}

void ExceptionDelegator::rethrowIfAny()
{
    std::unique_ptr<Poco::Exception> pocoException;
    std::unique_ptr<std::string> stdText;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pocoException_)
            pocoException = std::move(pocoException_);
        else
            stdText = std::move(stdExceptionText_);
    }
    if (pocoException)
        pocoException->rethrow();
    if (stdText)
        throw std::runtime_error(*stdText);
}
