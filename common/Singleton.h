// Singleton<T>: one process-wide instance of T, created and destroyed explicitly at fixed
// points of a program. A second creation while one exists, and a use before creation (or
// after destruction), are refused with std::logic_error naming the type. Use it directly
// (Singleton<GDownloader>::instance()) or as a base (class DiscGuard : public
// Singleton<DiscGuard>, then DiscGuard::instance()); a T with a private constructor befriends
// Singleton<T>.
//
// Threads: create/instance/destroy are serialised (a constructor that asks for its own
// instance gets the refusal, not a deadlock); a reference from instance() stays valid only
// until destroy(), so programs destroy their singletons after their threads have ended.
#pragma once

#include "common/TypeName.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

template<class T>
class Singleton
{
public:
    // Creates the instance from the arguments (default construction without any).
    template<class... Args>
    static T& create(Args&&... args)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (object_)
            throw std::logic_error(message("' is already created."));
        object_.reset(new T(std::forward<Args>(args)...));
        return *object_;
    }

    static T& instance()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!object_)
            throw std::logic_error(message("' does not created yet."));
        return *object_;
    }

    // Destroys the instance when there is one; otherwise does nothing.
    static void destroy()
    {
        std::unique_ptr<T> doomed;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            doomed = std::move(object_);
        }
        // Destroyed outside the lock: a destructor may still ask whether the instance exists.
    }

    static bool exists()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return object_ != nullptr;
    }

protected:
    Singleton() = default;
    ~Singleton() = default;

private:
    static std::string message(const char* tail)
    {
        return std::string("Singleton object '") + common::typeName(typeid(T)) + tail;
    }

    inline static std::recursive_mutex mutex_;
    inline static std::unique_ptr<T> object_;
};
