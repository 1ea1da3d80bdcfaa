// Macros that declare and implement one of the system's exception classes on the framework's
// exception pattern: constructors from a message (and a code), copy, name, className, clone
// and rethrow. Unlike the framework's own macros, className gives the readable type name,
// so logs and tests see "InternalError" rather than a mangled name.
//
//   ZELVO_DECLARE_EXCEPTION(MyError, Poco::Exception, 0)      // in the header
//   ZELVO_IMPLEMENT_EXCEPTION(MyError, Poco::Exception, "My error")  // in one source file
#pragma once

#include "common/TypeName.h"

#include <Poco/Exception.h>

#include <string>

#define ZELVO_DECLARE_EXCEPTION(CLS, BASE, CODE)                                                                       \
    class CLS : public BASE                                                                                            \
    {                                                                                                                  \
    public:                                                                                                            \
        explicit CLS(int code = CODE);                                                                                 \
        CLS(const std::string& msg, int code = CODE);                                                                  \
        CLS(const std::string& msg, const std::string& arg, int code = CODE);                                          \
        CLS(const std::string& msg, const Poco::Exception& nested, int code = CODE);                                   \
        CLS(const CLS& other);                                                                                         \
        ~CLS() noexcept override;                                                                                      \
        CLS& operator=(const CLS& other);                                                                              \
        const char* name() const noexcept override;                                                                    \
        const char* className() const noexcept override;                                                               \
        Poco::Exception* clone() const override;                                                                       \
        void rethrow() const override;                                                                                 \
    };

#define ZELVO_IMPLEMENT_EXCEPTION(CLS, BASE, NAME)                                                                     \
    CLS::CLS(int code) : BASE(std::string(), code)                                                                     \
    {                                                                                                                  \
    }                                                                                                                  \
    CLS::CLS(const std::string& msg, int code) : BASE(msg, code)                                                       \
    {                                                                                                                  \
    }                                                                                                                  \
    CLS::CLS(const std::string& msg, const std::string& arg, int code) : BASE(msg, arg, code)                          \
    {                                                                                                                  \
    }                                                                                                                  \
    CLS::CLS(const std::string& msg, const Poco::Exception& nested, int code) : BASE(msg, nested, code)                \
    {                                                                                                                  \
    }                                                                                                                  \
    CLS::CLS(const CLS& other) : BASE(other)                                                                           \
    {                                                                                                                  \
    }                                                                                                                  \
    CLS::~CLS() noexcept                                                                                               \
    {                                                                                                                  \
    }                                                                                                                  \
    CLS& CLS::operator=(const CLS& other)                                                                              \
    {                                                                                                                  \
        BASE::operator=(other);                                                                                        \
        return *this;                                                                                                  \
    }                                                                                                                  \
    const char* CLS::name() const noexcept                                                                             \
    {                                                                                                                  \
        return NAME;                                                                                                   \
    }                                                                                                                  \
    const char* CLS::className() const noexcept                                                                        \
    {                                                                                                                  \
        return common::typeName(typeid(*this));                                                                        \
    }                                                                                                                  \
    Poco::Exception* CLS::clone() const                                                                                \
    {                                                                                                                  \
        return new CLS(*this);                                                                                         \
    }                                                                                                                  \
    void CLS::rethrow() const                                                                                          \
    {                                                                                                                  \
        throw *this;                                                                                                   \
    }
