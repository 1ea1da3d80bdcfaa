// MulticastNotifier<Observer>: base of a subject with any number of observers (not owned),
// called in the order they were added. notify() copies the list under the lock and calls the
// observers outside it, so an observer may add or remove observers (itself included) from
// inside a notification without deadlock. An observer removed while a notification is in
// progress can still be called from the copy taken before its removal: it must stay alive
// until notifications in progress are over. Exceptions thrown by an observer propagate to the
// caller of notify() and end that notification.
// Threads: every operation is safe from any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

template<class Observer>
class MulticastNotifier
{
public:
    MulticastNotifier() = default;
    virtual ~MulticastNotifier() = default;

    MulticastNotifier(const MulticastNotifier&) = delete;
    MulticastNotifier& operator=(const MulticastNotifier&) = delete;

    // False for a null pointer or one already present; otherwise appends it.
    bool addObserver(Observer* observer)
    {
        if (!observer)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end())
            return false;
        observers_.push_back(observer);
        return true;
    }

    // Removes it, keeping the order of the others; false when absent.
    bool removeObserver(Observer* observer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find(observers_.begin(), observers_.end(), observer);
        if (found == observers_.end())
            return false;
        observers_.erase(found);
        return true;
    }

    bool hasObservers() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !observers_.empty();
    }

    // Calls (observer->*operation)(arguments...) on each observer of a snapshot of the list.
    template<class Operation, class... Arguments>
    void notify(Operation operation, Arguments&&... arguments) const
    {
        for (Observer* observer : snapshot())
            std::invoke(operation, observer, arguments...);
    }

private:
    std::vector<Observer*> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return observers_;
    }

    mutable std::mutex mutex_;
    std::vector<Observer*> observers_;
};
