// The main queue on Qt's event loop: order, the GUI thread, never inline, timers and their
// cancellation from any thread; shutting it down drops what is queued and what comes later, and
// work whose destructor posts never deadlocks, not even when Qt discards its events at teardown.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/view/QtMainQueue.hpp"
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

namespace {

// Posts to `queue` when it goes: what a transfer manager's last release does.
struct PostsWhenReleased {
    PostsWhenReleased(std::shared_ptr<Foundation::MainQueue> queue, std::atomic<int>* ranLater)
        : queue(std::move(queue)), ranLater(ranLater) {}
    PostsWhenReleased(const PostsWhenReleased&) = delete;
    PostsWhenReleased& operator=(const PostsWhenReleased&) = delete;
    std::shared_ptr<Foundation::MainQueue> queue;
    std::atomic<int>* ranLater = nullptr;
    ~PostsWhenReleased() {
        auto* ran = ranLater;
        queue->post([ran] {
            if (ran) ++*ran;
        });
    }
};

} // namespace

TEST(QtMainQueue, ShutDownDropsQueuedAndLaterWorkAndReleasesItOutsideEveryLock) {
    Sonavel_Transfer::AppFixtures::ensureApplication();
    auto queue = std::make_shared<Sonavel_Transfer::Widgets::QtMainQueue>();
    std::atomic<int> ran{0};
    std::atomic<int> ranLater{0};
    // Queued work holding the last reference to something whose destructor posts.
    auto releasing = std::make_shared<PostsWhenReleased>(queue, &ranLater);
    std::weak_ptr<PostsWhenReleased> watched = releasing;
    queue->post([releasing = std::move(releasing), &ran] { ++ran; });
    queue->post([&ran] { ++ran; });
    auto timer = queue->scheduleTimer(1ms, [&ran] { ++ran; });
    EXPECT_EQ(queue->pendingCount(), 2u);

    queue->shutdown();
    EXPECT_TRUE(queue->isShutDown());
    EXPECT_TRUE(watched.expired()) << "dropped work is released at once";
    EXPECT_EQ(queue->pendingCount(), 0u) << "what its destructor posted was dropped";
    queue->post([&ran] { ++ran; });
    std::thread other([&] { queue->post([&ran] { ++ran; }); });
    other.join();
    EXPECT_EQ(queue->pendingCount(), 0u);
    // A later timer of another queue has fired: nothing of this one ran meanwhile.
    bool later = false;
    auto sentinel = Sonavel_Transfer::AppFixtures::mainQueue()->scheduleTimer(20ms, [&] { later = true; });
    ASSERT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return later; }));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(ranLater.load(), 0);
    queue->shutdown(); // again: nothing more happens
}

// The deadlock of a quit with a phone chosen: work still queued when the application goes holds
// the last reference to an object whose destructor posts. Qt discards its queued events at
// teardown under a lock of its own; had the event held the work, its destructor would post into
// Qt under that lock and never return. Here the work waits in the queue itself, so the teardown
// releases nothing of ours and the child ends at once (an alarm ends a child that hangs).
[[noreturn]] void tearDownTheApplicationWithWorkStillQueued() {
    ::alarm(20);
    static int argc = 1;
    static char name[] = "qt-main-queue-teardown";
    static char* argv[] = {name, nullptr};
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    auto queue = std::make_shared<Sonavel_Transfer::Widgets::QtMainQueue>();
    // The work keeps the queue alive through what it holds, as a manager holding the main queue
    // does: the queue outlives the application.
    auto releasing = std::make_shared<PostsWhenReleased>(queue, nullptr);
    queue->post([releasing = std::move(releasing)] {});
    queue.reset();
    application.reset();
    std::_Exit(0);
}

TEST(QtMainQueueDeathTest, ApplicationTeardownWithWorkStillQueuedDoesNotDeadlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(tearDownTheApplicationWithWorkStillQueued(), ::testing::ExitedWithCode(0), "");
}
