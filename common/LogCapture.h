// LogCapture: for tests, records what one logger (the root logger by default) writes while
// the capture lives, masked as the programs' log channel masks it. It replaces the logger's
// channel and level and puts both back at the end. Safe when the logger is used from other
// threads meanwhile.
#pragma once

#include "common/LogMaskingChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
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
    };

    explicit LogCapture(Poco::Logger& logger = Poco::Logger::root(),
                        int level = Poco::Message::PRIO_TRACE)
        : logger_(logger),
          previousChannel_(logger.getChannel()),
          previousLevel_(logger.getLevel()),
          channel_(new Recorder)
    {
        logger_.setChannel(Poco::AutoPtr<Poco::Channel>(new common::LogMaskingChannel(channel_)));
        logger_.setLevel(level);
    }

    ~LogCapture()
    {
        logger_.setChannel(previousChannel_);
        logger_.setLevel(previousLevel_);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const { return channel_->lines(); }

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
    class Recorder : public Poco::Channel
    {
    public:
        void log(const Poco::Message& message) override
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({message.getPriority(), message.getText(), message.getSource()});
        }

        std::vector<Line> lines() const
        {
            std::lock_guard<std::mutex> lock(mutex_);
            return lines_;
        }

    private:
        mutable std::mutex mutex_;
        std::vector<Line> lines_;
    };

    Poco::Logger& logger_;
    Poco::AutoPtr<Poco::Channel> previousChannel_;
    int previousLevel_;
    Poco::AutoPtr<Recorder> channel_;
};
