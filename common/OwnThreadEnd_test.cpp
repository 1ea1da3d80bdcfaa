/*
 * Drops the last reference to objects whose destructor blocks, then checks which thread ran that
 * destructor and that the dropper was not held up. SlowEnd reports through a Watch owned by the
 * test, so the outcome can be read once the object is gone. The order matters: the end is let go,
 * awaitOwnThreadEnds waits for it, and only then are the results read.
 */
#include "common/OwnThreadEnd.h"

#include "common/PageThread.h"
#include "platform/CheckedMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Its end waits until let go, as one that joins a busy thread of its own does, and notes where it ran.
class SlowEnd
{
public:
    struct Watch
    {
        // Guards letGo, ended and endedOn, which the test and the ending thread share.
        std::mutex mutex;
        std::condition_variable changed;
        bool letGo = false;
        bool ended = false;
        std::thread::id endedOn;

        void release()
        {
            {
                // Set under the mutex, so the change cannot fall between the waiter's look at
                // letGo and its going to sleep, where the notification would be missed.
                std::lock_guard<std::mutex> lock(mutex);
                letGo = true;
            }
            changed.notify_all();
        }
    };

    explicit SlowEnd(Watch& watch) : _watch(watch) {}
    ~SlowEnd()
    {
        // In a test build, a wait on the thread that serves pages or under a lock it takes ends the process here.
        common::assertMayWait("a slow end");
        std::unique_lock<std::mutex> lock(_watch.mutex);
        // The predicate is looked at first, so a release made before the wait passes straight
        // through. After 60 seconds the end goes on without one, so a test that never releases
        // does not hang for good.
        _watch.changed.wait_for(lock, std::chrono::seconds(60), [this] { return _watch.letGo; });
        _watch.ended = true;
        _watch.endedOn = std::this_thread::get_id();
    }

private:
    Watch& _watch;
};

struct DropCase
{
    const char* name;
    bool servesPages;
    bool holdsPageLock;
};

void PrintTo(const DropCase& drop, std::ostream* os)
{
    *os << drop.name;
}

class LastReferenceTest : public ::testing::TestWithParam<DropCase>
{};

TEST_P(LastReferenceTest, EndsOnAThreadOfItsOwnAndTheDropperGoesOn)
{
    SlowEnd::Watch watch;
    std::shared_ptr<SlowEnd> object = common::endedOnOwnThread(std::make_unique<SlowEnd>(watch), "test-end");
    // PageTakes makes this a lock that assertMayWait in ~SlowEnd objects to, should the end run on
    // the thread holding it.
    platform::CheckedMutex pageLock("a planted page lock", platform::CheckedMutex::PageTakes);
    std::thread::id dropper;
    std::thread([&] {
        dropper = std::this_thread::get_id();
        // Declared outside the if so that the mark, like the lock below, still stands when the
        // object is dropped.
        std::unique_ptr<common::PageThreadMark> servingPages;
        if (GetParam().servesPages)
            servingPages = std::make_unique<common::PageThreadMark>();
        std::unique_lock<platform::CheckedMutex> held(pageLock, std::defer_lock);
        if (GetParam().holdsPageLock)
            held.lock();
        // The lambda captures by reference, so this empties the test's only reference and the
        // deleter runs on this thread.
        object.reset();
    }).join();
    // The dropper went on while the end still waits.
    EXPECT_FALSE(common::awaitOwnThreadEnds(Clock::now() + std::chrono::milliseconds(50)));
    watch.release();
    ASSERT_TRUE(common::awaitOwnThreadEnds(Clock::now() + std::chrono::seconds(60)));
    std::lock_guard<std::mutex> lock(watch.mutex);
    EXPECT_TRUE(watch.ended);
    EXPECT_NE(dropper, watch.endedOn);
    // awaitOwnThreadEnds runs an end on its caller when no thread could be made for it; this tells
    // that fallback from a real ending thread.
    EXPECT_NE(std::this_thread::get_id(), watch.endedOn);
}

INSTANTIATE_TEST_SUITE_P(Droppers, LastReferenceTest,
                         ::testing::Values(DropCase{"ThePageThread", true, false},
                                           DropCase{"AThreadHoldingAPageLock", false, true},
                                           DropCase{"AnyOtherThread", false, false}),
                         [](const ::testing::TestParamInfo<DropCase>& drop) { return std::string(drop.param.name); });

// What an ended object alone held ends with it, on its thread: no thread per part.
struct Holder
{
    std::shared_ptr<SlowEnd> part;
    std::thread::id* endedOn;
    // A destructor's body runs before the members go, so the id is noted first and part is dropped
    // next, on the same thread.
    ~Holder() { *endedOn = std::this_thread::get_id(); }
};

TEST(EndingThreadTest, AnEndLetGoThereRunsThereAtOnce)
{
    SlowEnd::Watch watch;
    // Released up front: the part's end need not block here, only its thread matters.
    watch.release();
    std::thread::id holderEndedOn;
    // The declared destructor leaves Holder without a move constructor, so make_unique copies the
    // temporary. The temporary's own end writes this thread's id to holderEndedOn, which the real
    // end later overwrites; part survives through the copy's reference.
    auto holder = common::endedOnOwnThread(
        std::make_unique<Holder>(
            Holder{common::endedOnOwnThread(std::make_unique<SlowEnd>(watch), "test-part"), &holderEndedOn}),
        "test-holder");
    EXPECT_FALSE(common::onEndingThread());
    holder.reset();
    ASSERT_TRUE(common::awaitOwnThreadEnds(Clock::now() + std::chrono::seconds(60)));
    std::lock_guard<std::mutex> lock(watch.mutex);
    EXPECT_TRUE(watch.ended);
    EXPECT_EQ(holderEndedOn, watch.endedOn);
}

} // namespace
