/*
 * Tests two main-queue implementations. ManualMainQueue is driven by the test itself: posted work
 * and timers run only inside runUntilIdle, runOne, runUntil or advance, and timers follow a
 * virtual clock that only advance moves. AsioMainQueue runs work on a Boost.Asio io_context from
 * run until stop. MainQueue::ScopedCurrent installs a queue as the current one and puts back the
 * previous one when its scope ends. A Cancellable handle stops its timer when cancelled or
 * destroyed, even after the queue is gone.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/AsioMainQueue.hpp"
#include "Foundation/MainQueue.hpp"
#include "Foundation/ManualMainQueue.hpp"

using namespace std::chrono_literals;
using Foundation::AsioMainQueue;
using Foundation::Cancellable;
using Foundation::MainQueue;
using Foundation::ManualMainQueue;

namespace {

TEST(ManualMainQueueTest, PostNeverRunsInlineAndKeepsOrder) {
    ManualMainQueue queue;
    std::vector<std::string> log;
    queue.post([&] {
        log.push_back("a");
        // Posted from inside: runs after everything already queued.
        queue.post([&] { log.push_back("c"); });
        log.push_back("a-end");
    });
    queue.post([&] { log.push_back("b"); });
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(queue.pendingCount(), 2u);
    // Three items run: a, b, then c, which a posted. So runUntilIdle returns 3, although only two
    // were pending at the start.
    EXPECT_EQ(queue.runUntilIdle(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "a-end", "b", "c"}));
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_FALSE(queue.runOne());
}

TEST(ManualMainQueueTest, MainThreadIsTheDrivingThread) {
    ManualMainQueue queue;
    // The test thread builds and drives the queue and counts as its main thread; a separate thread
    // does not.
    EXPECT_TRUE(queue.isMainThread());
    bool onMainInWork = false;
    queue.post([&] { onMainInWork = queue.isMainThread(); });
    bool onOther = true;
    std::thread([&] { onOther = queue.isMainThread(); }).join();
    queue.runUntilIdle();
    EXPECT_TRUE(onMainInWork);
    EXPECT_FALSE(onOther);
}

TEST(ManualMainQueueTest, RunUntilWaitsForWorkFromOtherThreads) {
    ManualMainQueue queue;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 25; ++j) queue.post([&] { ran.fetch_add(1); });
        });
    }
    // runUntil runs work as it arrives from the four posting threads (4 × 25 = 100 items) until
    // the predicate holds, then returns true.
    EXPECT_TRUE(queue.runUntil([&] { return ran.load() == 100; }));
    for (auto& t : threads) t.join();
    EXPECT_EQ(ran.load(), 100);
    // Nothing more comes: runUntil gives up after its time-out and says so.
    EXPECT_FALSE(queue.runUntil([] { return false; }, 20ms));
}

TEST(ManualMainQueueTest, OneShotTimerFiresAtItsVirtualDueTime) {
    ManualMainQueue queue;
    int fired = 0;
    MainQueue::Duration firedAt{};
    auto timer = queue.scheduleTimer(2s, [&] {
        ++fired;
        firedAt = queue.elapsed();
    });
    queue.runUntilIdle();
    // advance moves virtual time and fires timers as they fall due: nothing happens at 1999 ms,
    // and the timer fires once at 2000 ms.
    queue.advance(1999ms);
    EXPECT_EQ(fired, 0);
    queue.advance(1ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(firedAt, 2s);
    queue.advance(10s);
    EXPECT_EQ(fired, 1);
    // A one-shot timer is gone once it has fired.
    EXPECT_EQ(queue.activeTimerCount(), 0u);
}

TEST(ManualMainQueueTest, RepeatingTimerTicksEveryIntervalUntilCancelled) {
    ManualMainQueue queue;
    std::vector<MainQueue::Duration> ticks;
    Cancellable timer = queue.scheduleRepeatingTimer(1s, [&] { ticks.push_back(queue.elapsed()); });
    // 3.5 s of virtual time covers ticks at 1, 2 and 3 s; the tick at 4 s is not reached.
    queue.advance(3500ms);
    EXPECT_EQ(ticks, (std::vector<MainQueue::Duration>{1s, 2s, 3s}));
    timer.cancel();
    queue.advance(5s);
    EXPECT_EQ(ticks.size(), 3u);
}

TEST(ManualMainQueueTest, TimerCancelledFromItsOwnTickStops) {
    ManualMainQueue queue;
    int ticks = 0;
    Cancellable timer;
    timer = queue.scheduleRepeatingTimer(1s, [&] {
        // Cancelling from inside its own callback stops every later tick.
        if (++ticks == 2) timer.cancel();
    });
    queue.advance(10s);
    EXPECT_EQ(ticks, 2);
}

TEST(ManualMainQueueTest, TickAlreadyDueIsDroppedWhenCancelledFirst) {
    ManualMainQueue queue;
    bool secondFired = false;
    Cancellable second;
    // Both are due at 1 s. This one was scheduled first, so it runs first and cancels the second,
    // which is then skipped although it is already due.
    queue.postAfter(1s, [&] { second.cancel(); });
    second = queue.scheduleTimer(1s, [&] { secondFired = true; });
    queue.advance(1s);
    EXPECT_FALSE(secondFired);
}

TEST(ManualMainQueueTest, DestroyedHandleStopsTimerAndDetachedOneFires) {
    ManualMainQueue queue;
    bool cancelledFired = false;
    bool detachedFired = false;
    {
        // The handle is destroyed at the end of the block, which cancels the timer. The postAfter
        // work below is tied to no handle and fires.
        auto timer = queue.scheduleTimer(1s, [&] { cancelledFired = true; });
    }
    queue.postAfter(1s, [&] { detachedFired = true; });
    queue.advance(1s);
    EXPECT_FALSE(cancelledFired);
    EXPECT_TRUE(detachedFired);
}

TEST(ManualMainQueueTest, TimersAndTheirWorkRunInDueOrder) {
    ManualMainQueue queue;
    std::vector<std::string> log;
    queue.postAfter(2s, [&] { log.push_back("two"); });
    queue.postAfter(1s, [&] {
        log.push_back("one");
        queue.post([&] { log.push_back("one-posted"); });
    });
    queue.postAfter(1s, [&] { log.push_back("one-b"); }); // same due time: scheduling order
    queue.postAfter(0s, [&] { log.push_back("zero"); });
    queue.advance(5s);
    // zero runs first. one and one-b share a due time and run in scheduling order. one-posted runs
    // after the work due at 1 s and before two. elapsed ends at the full 5 s.
    EXPECT_EQ(log, (std::vector<std::string>{"zero", "one", "one-b", "one-posted", "two"}));
    EXPECT_EQ(queue.elapsed(), 5s);
}

TEST(ManualMainQueueTest, TimerScheduledFromATickCountsFromThatTick) {
    ManualMainQueue queue;
    MainQueue::Duration innerAt{};
    // The inner timer is set at virtual 1 s, so it fires at 2 s, not at 1 s.
    queue.postAfter(1s, [&] { queue.postAfter(1s, [&] { innerAt = queue.elapsed(); }); });
    queue.advance(3s);
    EXPECT_EQ(innerAt, 2s);
}

TEST(ManualMainQueueTest, CurrentQueueIsInstalledAndRestored) {
    auto outer = std::make_shared<ManualMainQueue>();
    auto inner = std::make_shared<ManualMainQueue>();
    // setCurrent returns the previous queue; the test clears it here and puts it back at the end
    // so other tests see no change.
    auto before = MainQueue::setCurrent(nullptr);
    EXPECT_FALSE(MainQueue::hasCurrent());
    EXPECT_FALSE(MainQueue::isOnMainThread());
    {
        MainQueue::ScopedCurrent a{outer};
        EXPECT_EQ(MainQueue::current(), outer);
        {
            MainQueue::ScopedCurrent b{inner};
            EXPECT_EQ(MainQueue::current(), inner);
            // isOnMainThread holds here because the current queue is inner, and its driving thread
            // is this one.
            EXPECT_TRUE(MainQueue::isOnMainThread());
        }
        EXPECT_EQ(MainQueue::current(), outer);
    }
    EXPECT_FALSE(MainQueue::hasCurrent());
    MainQueue::setCurrent(before);
}

TEST(ManualMainQueueTest, DeathWithoutCurrentQueueNamesTheProblem) {
    // The threadsafe style runs the statement in a freshly started child process, which gtest
    // advises when the process may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MainQueue::setCurrent(nullptr);
            MainQueue::current();
        },
        "no main queue installed");
}

TEST(ManualMainQueueTest, TimerHandleOutlivingTheQueueIsHarmless) {
    Cancellable timer;
    {
        ManualMainQueue queue;
        timer = queue.scheduleRepeatingTimer(1s, [] {});
    }
    // Cancelling after the queue is destroyed must not crash.
    timer.cancel();
    SUCCEED();
}

// MARK: AsioMainQueue

TEST(AsioMainQueueTest, RunsPostedWorkOnTheLoopThreadUntilStopped) {
    AsioMainQueue queue;
    std::vector<int> order;
    bool inline_ = true;
    bool onMain = false;
    std::thread poster([&] {
        // Posted from another thread, this work must still run on the thread inside run().
        queue.post([&] {
            onMain = queue.isMainThread();
            order.push_back(1);
            queue.post([&] {
                order.push_back(2);
                queue.stop();
            });
            // If the nested post had run inline, order would already hold two entries here.
            inline_ = order.size() != 1;
        });
    });
    queue.run();
    poster.join();
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(inline_);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    bool offMain = true;
    std::thread([&] { offMain = queue.isMainThread(); }).join();
    EXPECT_FALSE(offMain);
}

TEST(AsioMainQueueTest, TimersFireAndCancelledOnesDoNot) {
    AsioMainQueue queue;
    int repeats = 0;
    bool cancelledFired = false;
    auto cancelled = queue.scheduleTimer(1ms, [&] { cancelledFired = true; });
    // Cancelled before run, so it never fires. The repeating timer cancels itself on its third
    // tick and stops the loop 20 ms later, which leaves time for a stray fourth tick to show.
    cancelled.cancel();
    Cancellable repeating;
    repeating = queue.scheduleRepeatingTimer(5ms, [&] {
        if (++repeats == 3) {
            repeating.cancel();
            queue.postAfter(20ms, [&] { queue.stop(); });
        }
    });
    queue.run();
    EXPECT_EQ(repeats, 3);
    EXPECT_FALSE(cancelledFired);
}

TEST(AsioMainQueueTest, PendingTimersAndWorkDieWithTheQueue) {
    Cancellable repeating;
    Cancellable oneShot;
    auto witness = std::make_shared<int>(0);
    {
        AsioMainQueue queue;
        // Hour-long timers never fire during the test; they only show whether their handlers are
        // released.
        repeating = queue.scheduleRepeatingTimer(1h, [witness] { ++*witness; });
        oneShot = queue.scheduleTimer(1h, [witness] { ++*witness; });
        queue.post([witness] { ++*witness; });
        queue.post([&] { queue.stop(); });
        queue.run(); // arms the timers, runs the work, stops
        EXPECT_EQ(*witness, 1);
    }
    EXPECT_EQ(witness.use_count(), 1); // every handler was released
    // These handles outlive their queue, so cancelling them must do nothing harmful.
    repeating.cancel();
    oneShot.cancel();
}

TEST(AsioMainQueueTest, WorksOnTheProgramsIoContext) {
    boost::asio::io_context context;
    // Built over an io_context the caller owns; context() hands back that same object.
    auto queue = std::make_shared<AsioMainQueue>(context);
    MainQueue::ScopedCurrent scope{queue};
    bool ran = false;
    MainQueue::current()->postAfter(1ms, [&] {
        ran = MainQueue::isOnMainThread();
        queue->stop();
    });
    queue->run();
    EXPECT_TRUE(ran);
    EXPECT_EQ(&queue->context(), &context);
}

} // namespace
