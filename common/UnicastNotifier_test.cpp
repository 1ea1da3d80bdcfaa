/*
 * Checks that a notification reaches the observer set at that moment and no other. Task plays the
 * subject and Recorder the observer, which keeps each call as text, so a missing, extra or
 * misdirected call shows up when the lists are compared.
 */
#include "common/UnicastNotifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
class ProgressObserver
{
public:
    virtual ~ProgressObserver() = default;
    virtual void onProgress(const std::string& item, long long done) = 0;
};

class Recorder : public ProgressObserver
{
public:
    void onProgress(const std::string& item, long long done) override
    {
        calls.push_back(item + "=" + std::to_string(done));
    }
    std::vector<std::string> calls;
};

class Task : public UnicastNotifier<ProgressObserver>
{
public:
    // The temporary string lives until notify() returns; an observer that needs the item later
    // must copy it, as Recorder does.
    void report(long long done) { notify(&ProgressObserver::onProgress, std::string("a.pak"), done); }
};

TEST(UnicastNotifierTest, CallsTheObserverOnlyWhileOneIsSet)
{
    Task task;
    Recorder recorder;
    EXPECT_EQ(nullptr, task.getObserver());
    task.report(1);

    task.setObserver(&recorder);
    EXPECT_EQ(&recorder, task.getObserver());
    EXPECT_TRUE(task.hasObserver());
    task.report(2);

    task.setObserver(nullptr);
    EXPECT_FALSE(task.hasObserver());
    task.report(3);

    // Reports 1 and 3 fell outside the time the observer was set, and nothing is queued for later.
    EXPECT_EQ((std::vector<std::string>{"a.pak=2"}), recorder.calls);
}

TEST(UnicastNotifierTest, ASecondObserverReplacesTheFirst)
{
    Task task;
    Recorder first;
    Recorder second;
    task.setObserver(&first);
    task.setObserver(&second);
    task.report(5);
    EXPECT_TRUE(first.calls.empty());
    EXPECT_EQ((std::vector<std::string>{"a.pak=5"}), second.calls);
}
} // namespace
