// Asynchronous operations, the run-loop queue and the update publisher.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/PassthroughSubject.hpp"
#include "Foundation/Published.hpp"
#include "SonavelConnect/AsyncOperation.hpp"
#include "SonavelConnect/RunloopQueue.hpp"
#include "SonavelConnect/UpdatePublisher.hpp"

using namespace SonavelConnect;
using namespace std::chrono_literals;

namespace {

// With one slot, the first block keeps its completion without calling it. The operation stays
// executing after main() returns, the second must not start, and both stay counted until
// complete() runs.
TEST(AsyncOperation, HoldsItsSlotUntilTheWorkCompletes) {
    Foundation::OperationQueue queue(1);
    std::promise<AsyncOperation::Completion> firstStarted;
    std::atomic<bool> secondStarted{false};
    auto first =
        std::make_shared<AsyncOperation>([&](AsyncOperation::Completion done) { firstStarted.set_value(done); });
    auto second = std::make_shared<AsyncOperation>([&](AsyncOperation::Completion done) {
        secondStarted = true;
        done();
    });
    queue.addOperation(first);
    queue.addOperation(second);
    // Blocks until the first block has run, and takes the completion handler to call later.
    auto complete = firstStarted.get_future().get();
    EXPECT_TRUE(first->isExecuting()) << "main() has returned, the work has not completed";
    EXPECT_FALSE(secondStarted.load());
    EXPECT_EQ(queue.operationCount(), 2u);
    complete();
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(60s));
    EXPECT_TRUE(secondStarted.load());
    EXPECT_TRUE(first->isFinished());
}

TEST(AsyncOperation, StateNotificationsAndCancellation) {
    std::vector<std::string> seen;
    auto op = std::make_shared<AsyncOperation>([](AsyncOperation::Completion done) { done(); });
    op->setStateObserver([&](const std::string& key, bool did) { seen.push_back((did ? "did " : "will ") + key); });
    op->start();
    // isReady falls as isExecuting rises, then isExecuting falls as isFinished rises. Each pair
    // sends both will notifications before both did.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"will isReady", "will isExecuting", "did isReady", "did isExecuting",
                                        "will isExecuting", "will isFinished", "did isExecuting", "did isFinished"}))
        << "a block that completes at once ends the operation before start() returns";
    EXPECT_TRUE(op->isFinished());

    seen.clear();
    bool ran = false;
    auto cancelled = std::make_shared<AsyncOperation>([&](AsyncOperation::Completion done) {
        ran = true;
        done();
    });
    cancelled->setStateObserver(
        [&](const std::string& key, bool did) { seen.push_back((did ? "did " : "will ") + key); });
    // Cancelled before being queued: the block never runs, and the operation goes from ready
    // straight to finished without ever executing.
    cancelled->cancel();
    Foundation::OperationQueue queue(1);
    queue.addOperation(cancelled);
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(60s));
    EXPECT_FALSE(ran);
    EXPECT_EQ(seen, (std::vector<std::string>{"will isReady", "will isFinished", "did isReady", "did isFinished"}));
}

// Two slots and six tasks, each reply held back by the test. Delivery runs before a slot is freed,
// so the decrement in the delivery block keeps running at two or less.
TEST(AsyncOperation, AddTaskDeliversBeforeTheSlotIsFreed) {
    Foundation::OperationQueue queue(2);
    std::atomic<int> running{0}, maxRunning{0}, delivered{0};
    std::vector<std::function<void(int)>> replies;
    std::mutex mutex;
    for (int i = 0; i < 6; ++i) {
        addTask<int>(
            queue,
            [&](std::function<void(int)> reply) {
                const int now = ++running;
                int m = maxRunning.load();
                // Raises maxRunning to now without a lock. On failure, compare_exchange_weak
                // reloads m and the loop retries while now is still larger.
                while (now > m && !maxRunning.compare_exchange_weak(m, now)) {
                }
                std::lock_guard lock(mutex);
                replies.push_back(std::move(reply));
            },
            [&](int) {
                --running;
                ++delivered;
            });
    }
    // Answer the oldest waiting task once both slots are taken (or all that remain have started),
    // so the queue is seen full every time; never more than two run at once.
    int answered = 0;
    while (answered < 6) {
        std::function<void(int)> reply;
        {
            std::lock_guard lock(mutex);
            // Waits for min(2, tasks left) stored replies. For example, with 5 answered only one
            // task remains, so one reply is enough.
            if (replies.size() >= static_cast<std::size_t>(std::min(2, 6 - answered))) {
                reply = std::move(replies.front());
                replies.erase(replies.begin());
            }
        }
        if (reply) {
            reply(1);
            ++answered;
        } else {
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(60s));
    EXPECT_EQ(delivered.load(), 6);
    // Exactly two shows that the queue was seen full, and never went past its width.
    EXPECT_EQ(maxRunning.load(), 2);
}

TEST(RunloopQueue, RunsInOrderOnItsThread) {
    RunloopQueue queue(std::string("transfer-test"));
    EXPECT_TRUE(queue.running());
    EXPECT_FALSE(queue.isRunningOnQueue());
    std::vector<int> order;
    // A sync called from the queue's own thread runs inline instead of waiting on itself. The
    // async block waits until the current block ends, which gives 1, 2, 3.
    queue.sync([&] {
        EXPECT_TRUE(queue.isRunningOnQueue());
        queue.async([&] { order.push_back(3); });
        queue.sync([&] { order.push_back(1); }); // inline on its own thread
        order.push_back(2);
    });
    // This empty sync returns only after the queued async block has run, so order is complete when
    // checked.
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunloopQueue, NoWakeUpIsLost) {
    // Many threads hand blocks over while the queue's thread keeps going to sleep; every
    // sync() returns and every async block runs.
    auto queue = std::make_unique<RunloopQueue>();
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (i % 2)
                    queue->sync([&] { ++count; });
                else
                    queue->async([&] { ++count; });
            }
        });
    }
    for (auto& t : threads) t.join();
    // Drains everything queued before it, so the count can be read.
    queue->sync([] {});
    EXPECT_EQ(count.load(), 8000);
    queue.reset(); // runs what is left, then ends the thread
}

// The block deletes the queue that is running it. The promise shows that the block went on past
// the delete and finished.
TEST(RunloopQueue, CanBeDestroyedByItsOwnBlock) {
    auto* queue = new RunloopQueue();
    std::promise<void> done;
    queue->async([&] {
        delete queue;
        done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
}

// A minimal PublishedObject whose changes the test sends by hand.
struct Item : PublishedObject {
    explicit Item(int v) : value(v) {}
    const PublishedObjectPublisher& objectDidChange() const override { return changes; }
    int value;
    PublishedObjectPublisher changes;
};

TEST(UpdatePublisher, RepublishesOnListsAndItemChanges) {
    auto a = std::make_shared<Item>(1), b = std::make_shared<Item>(2);
    Foundation::Published<std::vector<std::shared_ptr<Item>>> list(std::vector<std::shared_ptr<Item>>{a});
    auto publisher = updatePublisher<Item>(list.publisher());
    std::vector<std::vector<int>> received;
    auto subscription = publisher->subscribe([&](const std::vector<std::shared_ptr<Item>>& items) {
        std::vector<int> values;
        for (const auto& i : items) values.push_back(i->value);
        received.push_back(values);
    });
    EXPECT_TRUE(received.empty()) << "the list sent during construction is not replayed";
    // a's change sends the current list, {1}.
    a->changes.send();
    // Assigning a new list publishes it once and moves the observation from a to b.
    list = std::vector<std::shared_ptr<Item>>{b, b};
    a->changes.send(); // no longer listed: nothing
    b->changes.send();
    // Listed twice, b is observed twice: each of its changes sends the list once per place.
    EXPECT_EQ(received, (std::vector<std::vector<int>>{{1}, {2, 2}, {2, 2}, {2, 2}}));
    // After cancel, b's further changes reach no one.
    subscription.cancel();
    b->changes.send();
    EXPECT_EQ(received.size(), 4u);
}

// The map gets each element together with its own publisher's value. 2:7 shows b's value attached
// when bValues sends 7.
TEST(UpdatePublisher, MapsTheChangedElementWithItsValue) {
    auto a = std::make_shared<Item>(1), b = std::make_shared<Item>(2);
    Foundation::PassthroughSubject<std::vector<std::shared_ptr<Item>>> upstream;
    Foundation::PassthroughSubject<int> aValues, bValues;
    using P = UpdatePublisher<Item, int, std::string>;
    auto publisher = P::make(
        upstream.publisher(), [&](Item& item) { return (item.value == 1 ? aValues : bValues).publisher(); },
        [](const std::shared_ptr<Item>& item, const std::optional<int>& v) {
            return std::to_string(item->value) + (v ? ":" + std::to_string(*v) : "");
        });
    std::vector<std::vector<std::string>> received;
    auto subscription = publisher->subscribe([&](const std::vector<std::string>& s) { received.push_back(s); });
    upstream.send({a, b});
    bValues.send(7);
    upstream.finish(); // not forwarded
    aValues.send(5);
    // After aValues sends 5, b shows as plain "2" again: only the element whose publisher just
    // sent carries a value. Later sends still arrive after upstream finishes.
    EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"1", "2"}, {"1", "2:7"}, {"1:5", "2"}}));
}

} // namespace
