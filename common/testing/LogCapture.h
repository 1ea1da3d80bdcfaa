// LogCapture: for tests, records what one logger (the root logger by default) writes while
// the capture lives, masked as the programs' log channel masks it.
//
// The framework's Logger reads its channel and level without a lock, so swapping them while
// another thread logs is a data race (and freeing the swapped-out channel a use after free).
// A capture therefore swaps nothing once the test binary runs: before main, the root logger
// gets a permanent hub channel at the trace level, which every logger made later shares; the
// hub passes each line on to the previous channel at the previous level and to the captures
// of the line's logger. Only a logger that was given another channel in the meantime is
// switched to a hub of its own, once, at its first capture. As when a capture replaced the
// channel, it records the lines of its logger and of the loggers below it (every logger, for
// the root logger) that were made while it lives. Only a capture at a level other than the trace level
// sets the logger's level (and puts it back): keep such captures to single-threaded tests.
#pragma once

#include "common/LogMaskingChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class LogCapture
{
public:
    struct Line
    {
        Poco::Message::Priority priority;
        std::string text;
        std::string source;
        // Counts every line any capture records, so that lines of two captures can be ordered.
        unsigned long long order = 0;
    };

    explicit LogCapture(Poco::Logger& logger = Poco::Logger::root(), int level = Poco::Message::PRIO_TRACE)
        : hub_(Hub::of(logger))
        , recorder_(new Recorder(logger.name(), level))
        , masking_(new common::LogMaskingChannel(recorder_))
        , logger_(logger)
        , previousLevel_(logger.getLevel())
    {
        if (level != previousLevel_)
            logger_.setLevel(level);
        hub_->attach(masking_, recorder_);
    }

    ~LogCapture()
    {
        hub_->detach(masking_);
        if (logger_.getLevel() != previousLevel_)
            logger_.setLevel(previousLevel_);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const { return recorder_->lines(); }

    // The texts of the lines written at exactly this priority.
    std::vector<std::string> texts(Poco::Message::Priority priority) const
    {
        std::vector<std::string> result;
        for (const Line& line : lines())
        {
            if (line.priority == priority)
                result.push_back(line.text);
        }
        return result;
    }

private:
    static std::atomic<unsigned long long>& recorded()
    {
        static std::atomic<unsigned long long> count{0};
        return count;
    }

    class Recorder : public Poco::Channel
    {
    public:
        Recorder(std::string source, int level) : source_(std::move(source)), level_(level)
        {
            std::vector<std::string> names;
            Poco::Logger::names(names);
            earlier_.insert(names.begin(), names.end());
        }

        bool wants(const Poco::Message& message) const
        {
            if (message.getPriority() > level_)
                return false;
            const std::string& source = message.getSource();
            if (source == source_)
                return true;
            const bool below = source_.empty()
                               || (source.size() > source_.size() && source.compare(0, source_.size(), source_) == 0
                                   && source[source_.size()] == '.');
            return below && earlier_.count(source) == 0;
        }

        void log(const Poco::Message& message) override
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({message.getPriority(), message.getText(), message.getSource(), ++recorded()});
        }

        std::vector<Line> lines() const
        {
            std::lock_guard<std::mutex> lock(mutex_);
            return lines_;
        }

    private:
        const std::string source_;
        const int level_;
        std::set<std::string> earlier_; // loggers made before the capture keep their own lines
        mutable std::mutex mutex_;
        std::vector<Line> lines_;
    };

    // Never destroyed while the process runs: loggers keep pointers to it.
    class Hub : public Poco::Channel
    {
    public:
        Hub(Poco::AutoPtr<Poco::Channel> next, int level) : next_(std::move(next)), level_(level) {}

        // The hub the logger writes to, installed when the logger has none.
        static Poco::AutoPtr<Hub> of(Poco::Logger& logger)
        {
            static std::mutex installing;
            std::lock_guard<std::mutex> lock(installing);
            Poco::AutoPtr<Hub> hub = logger.getChannel().cast<Hub>();
            if (hub.isNull())
            {
                hub = new Hub(logger.getChannel(), logger.getLevel());
                keep(hub);
                logger.setChannel(hub);
                logger.setLevel(Poco::Message::PRIO_TRACE);
            }
            return hub;
        }

        void attach(const Poco::AutoPtr<Poco::Channel>& masking, const Poco::AutoPtr<Recorder>& recorder)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            captures_.push_back({masking, recorder});
        }

        void detach(const Poco::AutoPtr<Poco::Channel>& masking)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            captures_.erase(std::remove_if(captures_.begin(), captures_.end(),
                                           [&](const Capture& capture) { return capture.masking == masking; }),
                            captures_.end());
        }

        void log(const Poco::Message& message) override
        {
            if (!next_.isNull() && message.getPriority() <= level_)
                next_->log(message);
            std::lock_guard<std::mutex> lock(mutex_);
            for (Capture& capture : captures_)
            {
                if (capture.recorder->wants(message))
                    capture.masking->log(message);
            }
        }

    private:
        struct Capture
        {
            Poco::AutoPtr<Poco::Channel> masking;
            Poco::AutoPtr<Recorder> recorder;
        };

        static void keep(const Poco::AutoPtr<Hub>& hub)
        {
            static std::vector<Poco::AutoPtr<Hub>> hubs;
            hubs.push_back(hub);
        }

        Poco::AutoPtr<Poco::Channel> next_;
        const int level_;
        std::mutex mutex_;
        std::vector<Capture> captures_;
    };

    struct EarlyHub
    {
        EarlyHub() { Hub::of(Poco::Logger::root()); }
    };
    static inline const EarlyHub earlyHub_{};

    Poco::AutoPtr<Hub> hub_;
    Poco::AutoPtr<Recorder> recorder_;
    Poco::AutoPtr<Poco::Channel> masking_;
    Poco::Logger& logger_;
    const int previousLevel_;
};
