// ExceptionDelegator: carries the first failure of work done on other threads back to the
// thread that waits for that work. Workers hand in exceptions (any number of threads at once);
// the waiter, once the work is over, calls rethrowIfAny() and gets the stored failure thrown
// in its own context. Two independent holders each keep only the first exception of their
// kind: a framework exception (rethrown with its exact class) and a standard one (rethrown as
// std::runtime_error with the stored text, caught by a catch of std::exception). A framework
// exception wins when both were handed in. Used as a base class by waiters.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
class Exception;
class Logger;
} // namespace Poco

class ExceptionDelegator
{
public:
    ExceptionDelegator();
    virtual ~ExceptionDelegator();

    ExceptionDelegator(const ExceptionDelegator&) = delete;
    ExceptionDelegator& operator=(const ExceptionDelegator&) = delete;

    // Keeps a clone when no framework exception is stored yet; logs its display text at error
    // level on the logger, when one is given, on every call (also when nothing is stored).
    void setException(const Poco::Exception& exception, Poco::Logger* logger = nullptr);
    // Keeps the text when no standard exception is stored yet; logs it when a logger is given.
    void setException(const std::exception& exception, Poco::Logger* logger = nullptr);
    void setStdException(const std::exception& exception, Poco::Logger* logger = nullptr);
    // Keeps "unknown exception at: <where>" when no standard exception is stored yet; logs
    // "unknown exception..." when a logger is given.
    void setUnknownException(const std::string& where, Poco::Logger* logger = nullptr);

    // Throws the stored framework exception (its exact class), else the stored standard one,
    // emptying that holder; returns normally when nothing is stored.
    void rethrowIfAny();

private:
    void keepStdText(const std::string& text);

    std::mutex mutex_;
    std::unique_ptr<Poco::Exception> pocoException_;
    std::unique_ptr<std::string> stdExceptionText_;
};
