#include "common/ExceptionDelegator.h"

#include "common/TypeName.h"
#include "common/UpdaterError.h"
#include "common/testing/LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
// What rethrowIfAny threw, as a caller sees it.
struct Outcome
{
    std::string kind; // "none", "std", or the framework class name
    std::string text;
};

Outcome rethrown(ExceptionDelegator& delegator)
{
    try
    {
        delegator.rethrowIfAny();
        return {"none", ""};
    }
    catch (const Poco::Exception& exception)
    {
        return {common::typeName(typeid(exception)), exception.message()};
    }
    catch (const std::exception& exception)
    {
        return {"std", exception.what()};
    }
}

void expectOutcome(const Outcome& expected, const Outcome& actual)
{
    EXPECT_EQ(expected.kind, actual.kind);
    EXPECT_EQ(expected.text, actual.text);
}

TEST(ExceptionDelegatorTest, NothingHandedInReturnsNormally)
{
    ExceptionDelegator delegator;
    expectOutcome({"none", ""}, rethrown(delegator));
}

TEST(ExceptionDelegatorTest, KeepsTheFirstFrameworkExceptionWithItsClassThenEmpties)
{
    ExceptionDelegator delegator;
    delegator.setException(Poco::FileNotFoundException("C:\\Games\\a.pak"));
    delegator.setException(Poco::TimeoutException("second"));

    try
    {
        delegator.rethrowIfAny();
        FAIL() << "nothing was thrown";
    }
    catch (const Poco::FileNotFoundException& exception)
    {
        EXPECT_EQ("C:\\Games\\a.pak", exception.message());
    }
    expectOutcome({"none", ""}, rethrown(delegator));
}

TEST(ExceptionDelegatorTest, FrameworkExceptionWinsThenTheStandardOneFollows)
{
    ExceptionDelegator delegator;
    delegator.setException(std::runtime_error("first standard"));
    delegator.setException(std::logic_error("second standard"));
    delegator.setException(InvalidDistr("bad control file", 5));

    expectOutcome({"InvalidDistr", "bad control file"}, rethrown(delegator));
    expectOutcome({"std", "first standard"}, rethrown(delegator));
    expectOutcome({"none", ""}, rethrown(delegator));
}

TEST(ExceptionDelegatorTest, UnknownFailureCarriesWhereItHappened)
{
    ExceptionDelegator delegator;
    delegator.setUnknownException("Parallelizer::worker");
    delegator.setStdException(std::runtime_error("later"));
    expectOutcome({"std", "unknown exception at: Parallelizer::worker"}, rethrown(delegator));
}

TEST(ExceptionDelegatorTest, LogsEveryHandedInExceptionButKeepsOnlyTheFirst)
{
    Poco::Logger& logger = Poco::Logger::get("test.delegator");
    LogCapture capture(logger);
    ExceptionDelegator delegator;
    delegator.setException(InternalError("Missing delta block.", 3), &logger);
    delegator.setException(SHA1CheckError("a.pak", 4), &logger);
    delegator.setStdException(std::runtime_error("disk is full"), &logger);
    delegator.setUnknownException("copy", &logger);
    delegator.setException(Poco::IOException("not logged"), nullptr);

    EXPECT_EQ((std::vector<std::string>{"Internal error: Missing delta block.", "SHA1 check error: a.pak",
                                        "disk is full", "unknown exception..."}),
              capture.texts(Poco::Message::PRIO_ERROR));
    expectOutcome({"InternalError", "Missing delta block."}, rethrown(delegator));
    expectOutcome({"std", "disk is full"}, rethrown(delegator));
}

TEST(ExceptionDelegatorTest, CarriesAWorkersFailureToTheWaitingThread)
{
    ExceptionDelegator delegator;
    std::mutex mutex;
    std::condition_variable firstDone;
    bool first = false;

    // The second worker hands in only after the first has: the first failure is the one kept.
    std::thread late([&] {
        std::unique_lock<std::mutex> lock(mutex);
        firstDone.wait(lock, [&] { return first; });
        delegator.setException(Poco::TimeoutException("late worker"));
    });
    std::thread early([&] {
        try
        {
            throw SHA1CheckError("b.pak", 4);
        }
        catch (const Poco::Exception& exception)
        {
            delegator.setException(exception);
        }
        std::lock_guard<std::mutex> lock(mutex);
        first = true;
        firstDone.notify_one();
    });
    early.join();
    late.join();

    try
    {
        delegator.rethrowIfAny();
        FAIL() << "nothing was thrown";
    }
    catch (const SHA1CheckError& exception)
    {
        EXPECT_EQ("b.pak", exception.message());
        EXPECT_EQ(4, exception.code());
    }
}

TEST(ExceptionDelegatorTest, ConcurrentWorkersLeaveExactlyOneFailureOfEachKind)
{
    ExceptionDelegator delegator;
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
    {
        workers.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            delegator.setException(Poco::IOException("worker " + std::to_string(i), i));
            delegator.setStdException(std::runtime_error("worker " + std::to_string(i)));
        });
    }
    go = true;
    for (auto& worker : workers)
        worker.join();

    const Outcome poco = rethrown(delegator);
    EXPECT_EQ("Poco::IOException", poco.kind);
    EXPECT_EQ(0u, poco.text.rfind("worker ", 0));
    const Outcome standard = rethrown(delegator);
    EXPECT_EQ("std", standard.kind);
    EXPECT_EQ(0u, standard.text.rfind("worker ", 0));
    expectOutcome({"none", ""}, rethrown(delegator));
}
} // namespace
