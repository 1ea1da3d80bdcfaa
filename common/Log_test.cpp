/*
 * Checks the logging macros, the scope tracer and the logger-holding base class against real Poco
 * loggers. A streamable helper runs a callback while the message text is being built, which lets a
 * test throw at that point or count how often the text is built. Log lines are read back from a
 * capture on the logger, and error lines from the captured standard error. Each test uses a logger
 * name of its own, because Poco keeps named loggers, with their level and channel, for the whole
 * process.
 */
#include "common/Log.h"
#include "common/LogSource.h"
#include "common/ScopedTrace.h"
#include "common/testing/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

// Streams as nothing but throws whatever raise throws.
struct Thrower
{
    std::function<void()> raise;
};

std::ostream& operator<<(std::ostream& stream, const Thrower& thrower)
{
    thrower.raise();
    return stream;
}

struct ThrowingMessageCase
{
    const char* name;
    std::function<void()> raise;
    const char* errorLine;
};

class GuardedLogTest : public ::testing::TestWithParam<ThrowingMessageCase>
{};

TEST_P(GuardedLogTest, AThrowingMessageCostsOneErrorLineAndTheProgramGoesOn)
{
    Poco::Logger& logger = Poco::Logger::get("test.guarded");
    LogCapture capture(logger);

    ::testing::internal::CaptureStderr();
    // The exception comes when "before " is already streamed. The half-built text must be dropped,
    // so the capture later holds only the line of the next statement.
    LOG_ERROR(logger, "before " << Thrower{GetParam().raise} << " after");
    LOG_INFO(logger, "next statement");
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(std::string(GetParam().errorLine) + "\n", errors);
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_EQ("next statement", capture.lines()[0].text);
}

// The framework case stands apart because what() of a Poco exception gives only its name, "File
// not found"; the expected line also carries the message, "a.txt". The int is no std::exception
// and so has no text to show.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, GuardedLogTest,
    ::testing::Values(ThrowingMessageCase{"standard", [] { throw std::runtime_error("broken text"); },
                                          "exception: broken text"},
                      ThrowingMessageCase{"framework", [] { throw Poco::FileNotFoundException("a.txt"); },
                                          "exception: File not found: a.txt"},
                      ThrowingMessageCase{"other", [] { throw 42; }, "unknown exception"}),
    [](const ::testing::TestParamInfo<ThrowingMessageCase>& paramInfo) { return std::string(paramInfo.param.name); });

class ThrowingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message&) override { throw Poco::WriteFileException("disk full"); }
};

TEST(GuardedLog, AFailingChannelCostsOneErrorLine)
{
    Poco::Logger& logger = Poco::Logger::get("test.failingChannel");
    logger.setChannel(Poco::AutoPtr<Poco::Channel>(new ThrowingChannel));
    logger.setLevel(Poco::Message::PRIO_TRACE);

    ::testing::internal::CaptureStderr();
    LOG_WARNING(logger, "text");
    EXPECT_EQ("exception: Cannot write file: disk full\n", ::testing::internal::GetCapturedStderr());
    // The logger outlives the test in Poco's registry, so the throwing channel is taken off it.
    logger.setChannel(nullptr);
}

TEST(GuardedLog, TheTextIsBuiltOnlyWhenTheLevelAdmitsThePriority)
{
    Poco::Logger& logger = Poco::Logger::get("test.level");
    LogCapture capture(logger, Poco::Message::PRIO_INFORMATION);
    int built = 0;
    // Adds no text but counts each time it is streamed, so built tells how many messages were
    // really put together.
    const Thrower count{[&built] { ++built; }};

    LOG_DEBUG(logger, count);
    LOG_TRACE(logger, count);
    EXPECT_EQ(0, built);
    LOG_INFO(logger, "value " << 7 << count);
    EXPECT_EQ(1, built);
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, capture.lines()[0].priority);
    EXPECT_EQ("value 7", capture.lines()[0].text);
    EXPECT_EQ("test.level", capture.lines()[0].source);
}

void tracedFunction(Poco::Logger& logger)
{
    // Destroyed after the debug line below is logged, which puts the "<--" line last.
    ScopedTrace trace(logger, "common::tracedFunction");
    LOG_DEBUG(logger, "inside");
}

TEST(ScopedTraceTest, FramesTheScopeAtTracePriority)
{
    Poco::Logger& logger = Poco::Logger::get("test.trace");
    LogCapture capture(logger);
    tracedFunction(logger);

    const std::vector<LogCapture::Line> lines = capture.lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("--> common::tracedFunction", lines[0].text);
    EXPECT_EQ(Poco::Message::PRIO_TRACE, lines[0].priority);
    EXPECT_EQ("inside", lines[1].text);
    EXPECT_EQ("<-- common::tracedFunction", lines[2].text);
    EXPECT_EQ(Poco::Message::PRIO_TRACE, lines[2].priority);
}

TEST(ScopedTraceTest, WritesNothingWhenTraceIsOff)
{
    Poco::Logger& logger = Poco::Logger::get("test.traceOff");
    LogCapture capture(logger, Poco::Message::PRIO_DEBUG);
    tracedFunction(logger);
    // Debug level admits "inside" but not the two framing lines, which have the lower trace
    // priority.
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_EQ("inside", capture.lines()[0].text);
}

class Component : public LogSource
{
public:
    Component() : LogSource("test.component") {}
    Poco::Logger& log() const { return logger(); }
};

TEST(LogSourceTest, HoldsTheNamedLogger)
{
    // Poco returns the same object for the same name, so comparing addresses is enough.
    EXPECT_EQ(&Poco::Logger::get("test.component"), &Component().log());
}

} // namespace
