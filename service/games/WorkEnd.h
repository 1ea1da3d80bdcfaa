// service::WorkEnd: who ends one kind of a game's work that a page started (a launch, a run):
// its own end, or the game's stop. Each start is ended by exactly one of them, so a page is told
// of a stop that ended its work once, and never of one that came after the work's own end.
//
// Threads: any; lock-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace service {

class WorkEnd
{
public:
    // The work starts (before its thread does).
    void start()
    {
        ++_starts;
        _state = kUnderWay;
    }
    // The work is over, or never started.
    void finish() { _state = kNone; }
    // The work comes to its own end; false when the stop ended it first.
    bool endByItself()
    {
        int expected = kUnderWay;
        return _state.compare_exchange_strong(expected, kEnding) || expected != kStopped;
    }
    // The stop ends the work: true once for work under way that has not come to its own end.
    bool endByStop()
    {
        int expected = kUnderWay;
        return _state.compare_exchange_strong(expected, kStopped);
    }
    // Whether the work is under way and nothing has ended it yet.
    bool underWay() const { return _state == kUnderWay; }
    // How many times the work started.
    std::uint64_t starts() const { return _starts; }

private:
    static constexpr int kNone = 0;
    static constexpr int kUnderWay = 1;
    static constexpr int kEnding = 2;
    static constexpr int kStopped = 3;
    std::atomic<std::uint64_t> _starts{0};
    std::atomic<int> _state{kNone};
};

} // namespace service
