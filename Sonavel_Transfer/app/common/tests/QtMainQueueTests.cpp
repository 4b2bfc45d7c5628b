// The main queue on Qt's event loop: order, the GUI thread, never inline, timers and their
// cancellation from any thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fixtures/testing/OffscreenApplication.hpp"

using namespace std::chrono_literals;
using Sonavel_Transfer::AppFixtures::mainQueue;
using Sonavel_Transfer::AppFixtures::processEventsUntil;

TEST(QtMainQueue, PostsRunLaterInOrderOnTheGUIThreadFromAnyThread) {
    auto queue = mainQueue();
    std::vector<int> order;
    std::atomic<int> offMain{0};
    bool ranInline = false;
    queue->post([&] { order.push_back(1); });
    ranInline = !order.empty();
    std::thread other([&] {
        for (int i = 2; i <= 4; ++i) {
            queue->post([&order, &offMain, queue, i] {
                if (!queue->isMainThread()) ++offMain;
                order.push_back(i);
            });
        }
    });
    other.join();
    EXPECT_FALSE(ranInline);
    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(offMain.load(), 0);
    EXPECT_TRUE(queue->isMainThread());
}

TEST(QtMainQueue, OneShotAndRepeatingTimersFireAndStopWhenCancelled) {
    auto queue = mainQueue();
    int once = 0;
    int repeated = 0;
    int cancelledBeforeFiring = 0;
    auto oneShot = queue->scheduleTimer(5ms, [&] { ++once; });
    Foundation::Cancellable repeating;
    repeating = queue->scheduleRepeatingTimer(2ms, [&] {
        if (++repeated == 3) repeating.cancel(); // cancelling from inside its own tick
    });
    auto never = queue->scheduleTimer(5ms, [&] { ++cancelledBeforeFiring; });
    never.cancel();
    ASSERT_TRUE(processEventsUntil([&] { return once == 1 && repeated == 3; }));
    // Timers fire in the order they are due: once a later one has fired, a tick due before it
    // would have come.
    bool later = false;
    auto sentinel = queue->scheduleTimer(30ms, [&] { later = true; });
    ASSERT_TRUE(processEventsUntil([&] { return later; }));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeated, 3);
    EXPECT_EQ(cancelledBeforeFiring, 0);
}

TEST(QtMainQueue, TimersStartedAndCancelledOffTheGUIThread) {
    auto queue = mainQueue();
    std::atomic<int> fired{0};
    std::atomic<int> firedOffMain{0};
    Foundation::Cancellable kept;
    std::thread other([&] {
        kept = queue->scheduleTimer(1ms, [&] {
            if (!queue->isMainThread()) ++firedOffMain;
            ++fired;
        });
        auto dropped = queue->scheduleTimer(1ms, [&] { fired += 100; });
        dropped.cancel();
    });
    other.join();
    ASSERT_TRUE(processEventsUntil([&] { return fired.load() >= 1; }));
    // A later timer has fired: the dropped one, due before it, would have fired too.
    bool later = false;
    auto sentinel = queue->scheduleTimer(20ms, [&] { later = true; });
    ASSERT_TRUE(processEventsUntil([&] { return later; }));
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(firedOffMain.load(), 0);
}
