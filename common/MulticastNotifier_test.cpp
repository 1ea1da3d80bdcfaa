/*
 * Drives a notifier of observer pointers through its add, remove and notify calls, and compares
 * what the observers heard with the expected rounds. The fixture's recorders append to one
 * journal, so a single vector shows both who was called and in what order. An action set on a
 * recorder changes the subject, or throws, from inside a notification, which shows whether a round
 * keeps the observers it started with. The last test leaves the journal aside and counts calls
 * with atomics, since several threads take part.
 */
#include "common/MulticastNotifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
class TestObserver
{
public:
    virtual ~TestObserver() = default;
    virtual void onEvent(int value, const std::string& text) = 0;
};

class Subject : public MulticastNotifier<TestObserver>
{
public:
    void fire(int value) { notify(&TestObserver::onEvent, value, std::string("text")); }
};

// Records its calls into a shared journal and runs an optional action on each call.
class Recorder : public TestObserver
{
public:
    Recorder(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}

    void onEvent(int value, const std::string& text) override
    {
        journal_.push_back(name_ + ":" + std::to_string(value) + ":" + text);
        // Run after the entry is written, so a call whose action removes an observer or throws
        // still shows in the journal.
        if (action)
            action();
    }

    std::function<void()> action;

private:
    std::string name_;
    std::vector<std::string>& journal_;
};

class MulticastNotifierTest : public ::testing::Test
{
protected:
    // Declared before the recorders, which hold a reference to it: members are built in this order
    // and destroyed in reverse.
    std::vector<std::string> journal;
    Subject subject;
    Recorder a{"a", journal};
    Recorder b{"b", journal};
    Recorder c{"c", journal};
};

TEST_F(MulticastNotifierTest, AddRefusesNullAndDuplicatesRemoveRefusesAbsent)
{
    EXPECT_FALSE(subject.addObserver(nullptr));
    EXPECT_TRUE(subject.addObserver(&a));
    EXPECT_FALSE(subject.addObserver(&a));
    EXPECT_FALSE(subject.removeObserver(&b));
    EXPECT_TRUE(subject.removeObserver(&a));
    EXPECT_FALSE(subject.removeObserver(&a));
    EXPECT_FALSE(subject.hasObservers());
}

TEST_F(MulticastNotifierTest, CallsObserversInTheOrderTheyWereAddedAndRemovalKeepsIt)
{
    subject.addObserver(&a);
    subject.addObserver(&b);
    subject.addObserver(&c);
    subject.fire(1);
    subject.removeObserver(&b);
    subject.fire(2);
    EXPECT_EQ((std::vector<std::string>{"a:1:text", "b:1:text", "c:1:text", "a:2:text", "c:2:text"}), journal);
}

TEST_F(MulticastNotifierTest, ObserverRemovingItselfIsCalledNoMoreAfterThatRound)
{
    subject.addObserver(&a);
    subject.addObserver(&b);
    // Round 1 reaches b although a leaves the list in the middle of it; round 2 reaches b alone.
    a.action = [&] { subject.removeObserver(&a); };
    subject.fire(1);
    subject.fire(2);
    EXPECT_EQ((std::vector<std::string>{"a:1:text", "b:1:text", "b:2:text"}), journal);
}

TEST_F(MulticastNotifierTest, ObserverRemovedByAnotherStillGetsTheRoundInProgress)
{
    subject.addObserver(&a);
    subject.addObserver(&b);
    a.action = [&] { subject.removeObserver(&b); };
    subject.fire(1);
    subject.fire(2);
    EXPECT_EQ((std::vector<std::string>{"a:1:text", "b:1:text", "a:2:text"}), journal);
}

TEST_F(MulticastNotifierTest, ObserverAddedDuringANotificationJoinsTheNextRound)
{
    subject.addObserver(&a);
    a.action = [&] { subject.addObserver(&c); };
    subject.fire(1);
    subject.fire(2);
    EXPECT_EQ((std::vector<std::string>{"a:1:text", "a:2:text", "c:2:text"}), journal);
}

TEST_F(MulticastNotifierTest, ObserverExceptionReachesTheCallerAndEndsTheRound)
{
    subject.addObserver(&a);
    subject.addObserver(&b);
    a.action = [] { throw std::runtime_error("observer failed"); };
    EXPECT_THROW(subject.fire(1), std::runtime_error);
    EXPECT_EQ((std::vector<std::string>{"a:1:text"}), journal);
}

// Observers come and go on other threads while one thread notifies.
class CountingObserver : public TestObserver
{
public:
    void onEvent(int, const std::string&) override { ++calls; }
    std::atomic<int> calls{0};
};

TEST(MulticastNotifierThreadsTest, NotifyWhileObserversComeAndGo)
{
    Subject subject;
    CountingObserver steady;
    // Sized once and never grown: the subject and the threads use the addresses of the elements,
    // and an atomic member could not be moved anyway.
    std::vector<CountingObserver> transient(4);
    subject.addObserver(&steady);
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    for (auto& observer : transient)
    {
        churners.emplace_back([&subject, &observer, &stop] {
            while (!stop)
            {
                subject.addObserver(&observer);
                subject.removeObserver(&observer);
            }
        });
    }
    for (int round = 0; round < 2000; ++round)
        subject.fire(round);
    // Must come before the joins, as each churner loops until it sees the flag.
    stop = true;
    for (auto& churner : churners)
        churner.join();

    // Added before the churners start and never removed, so it must hear all 2000 rounds. The
    // transient counts depend on timing and are not checked.
    EXPECT_EQ(2000, steady.calls.load());
}
} // namespace
