// service::WorkSequences: where the link's requests do what may wait (the disk, a child's start,
// folders of a game), off the thread that serves pages. Each key (a game's id, above 0; 0 the
// service's own, below 0 the children's starts) is a sequence: its work runs one at a time, in
// the order posted; sequences of other keys run beside it, on threads made as work comes.
//
// Guarantees:
// - post never waits for work (only for the queue's own brief lock).
// - Games' sequences run on at most kGameThreads threads at once; kServiceThreads more are
//   theirs alone whose key is 0 or below: the service's own work and the children's starts
//   never wait behind games' work.
// - Every sequence with work and a thread it may take has one: a thread is made whenever the
//   sequences that may start outnumber the idle threads.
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
    static constexpr std::size_t kGameThreads = 4;
    static constexpr std::size_t kServiceThreads = 2;

    WorkSequences();
    ~WorkSequences();

    WorkSequences(const WorkSequences&) = delete;
    WorkSequences& operator=(const WorkSequences&) = delete;

    // False once the sequences end: the work is dropped.
    bool post(int key, std::function<void()> work);

private:
    static bool isGame(int key) { return key > 0; }

    void serve();
    void runLogged(const std::function<void()>& work);
    // Under the lock: the first runnable key a free thread may take now, or _runnable.end().
    std::deque<int>::iterator nextRunnable();
    std::size_t startable();

    std::mutex _mutex;
    std::condition_variable _ready;
    std::map<int, std::deque<std::function<void()>>> _queues;
    // Keys with work and none running, in the order they became so.
    std::deque<int> _runnable;
    std::set<int> _running;
    std::size_t _runningGames = 0;
    std::vector<std::thread> _threads;
    // Threads waiting for work, a new one from its making.
    std::size_t _idle = 0;
    bool _ending = false;
};

} // namespace service
