// service::WorkSequences: where the link's requests do what may wait (the disk, a child's start,
// folders of a game), off the thread that serves pages. Each key (a game's id; 0 the service's
// own) is a sequence: its work runs one at a time, in the order posted; sequences of other keys
// run beside it, on up to kThreads threads made as work comes.
//
// Guarantees:
// - post never waits for work (only for the queue's own brief lock).
// - Work that throws is logged as "exception: <text>"; the sequence goes on.
// - The destructor (never on the thread that serves pages) ends the threads once the work
//   under way is over; work not begun is dropped.
//
// Threads: post from any thread; the work runs on the sequences' threads.
#pragma once

#include "common/LogSource.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace service {

class WorkSequences : public LogSource
{
public:
    static constexpr std::size_t kThreads = 4;

    WorkSequences();
    ~WorkSequences();

    WorkSequences(const WorkSequences&) = delete;
    WorkSequences& operator=(const WorkSequences&) = delete;

    // False once the sequences end: the work is dropped.
    bool post(int key, std::function<void()> work);

private:
    void serve();
    void runLogged(const std::function<void()>& work);

    std::mutex _mutex;
    std::condition_variable _ready;
    std::map<int, std::deque<std::function<void()>>> _queues;
    // Keys with work and none running, in the order they became so.
    std::deque<int> _runnable;
    std::set<int> _running;
    std::vector<std::thread> _threads;
    std::size_t _idle = 0;
    bool _ending = false;
};

} // namespace service
