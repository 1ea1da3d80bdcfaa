// UnicastNotifier<Observer>: base of a subject with at most one observer (not owned), set and
// cleared by the owner. notify() calls the observer when one is set and does nothing
// otherwise. The pointer is atomic, so the owner may set or clear it while other threads
// notify; an observer that is being cleared must stay alive until notifications already in
// progress are over.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

template<class Observer>
class UnicastNotifier
{
public:
    UnicastNotifier() = default;
    virtual ~UnicastNotifier() = default;

    UnicastNotifier(const UnicastNotifier&) = delete;
    UnicastNotifier& operator=(const UnicastNotifier&) = delete;

    // Null clears the observer.
    void setObserver(Observer* observer) { observer_.store(observer, std::memory_order_release); }
    Observer* getObserver() const { return observer_.load(std::memory_order_acquire); }
    bool hasObserver() const { return getObserver() != nullptr; }

    // Calls (observer->*operation)(arguments...) when an observer is set.
    template<class Operation, class... Arguments>
    void notify(Operation operation, Arguments&&... arguments) const
    {
        if (Observer* observer = getObserver())
            std::invoke(operation, observer, std::forward<Arguments>(arguments)...);
    }

private:
    std::atomic<Observer*> observer_{nullptr};
};
