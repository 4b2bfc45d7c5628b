// The application's asynchronous operation (Foundation's AsyncOperation): it holds its queue slot
// until its completion is called, a cancelled one never runs its block, and its observers hear
// the state keys in the order key-value observing gives them.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/OperationQueue.hpp"

using Foundation::AsyncOperation;
using Foundation::Operation;
using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> seen;
    Operation::StateObserver observer() {
        return [this](const std::string& key, bool did) {
            std::lock_guard lock(mutex);
            seen.push_back((did ? "did " : "will ") + key);
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
    // A waiter wakes when the state is finished, which may be before the "did" notifications
    // that follow it have been sent: waits (up to a deadline) until `count` were seen.
    std::vector<std::string> take(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (seen.size() >= count) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return take();
    }
};

TEST(AsyncOperation, StateKeys) {
    struct Row {
        const char* key;
        std::optional<Operation::State> state;
    };
    const Row table[] = {{"isReady", Operation::State::ready},
                         {"isExecuting", Operation::State::executing},
                         {"isFinished", Operation::State::finished},
                         {"isCancelled", std::nullopt},
                         {"isready", std::nullopt},
                         {"", std::nullopt}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(Operation::stateForKey(row.key), row.state);
        if (row.state) {
            EXPECT_STREQ(Operation::key(*row.state), row.key);
        }
    }
}

TEST(AsyncOperation, HoldsItsSlotUntilTheCompletionAndNotifiesInOrder) {
    Foundation::OperationQueue queue(1);
    Recorder recorder;
    std::promise<AsyncOperation::Completion> handedOver;
    auto first = std::make_shared<AsyncOperation>(
        [&](AsyncOperation::Completion done) { handedOver.set_value(std::move(done)); });
    first->setStateObserver(recorder.observer());
    std::atomic<bool> secondRan{false};
    auto second = std::make_shared<AsyncOperation>([&](AsyncOperation::Completion done) {
        secondRan = true;
        done();
    });
    ASSERT_TRUE(queue.addOperation(first));
    ASSERT_TRUE(queue.addOperation(second));

    auto done = handedOver.get_future().get();
    // The block has returned; the operation stays executing and keeps the one slot.
    EXPECT_TRUE(first->isExecuting());
    EXPECT_FALSE(first->isReady());
    EXPECT_FALSE(first->isFinished());
    EXPECT_TRUE(first->isAsynchronous());
    EXPECT_FALSE(secondRan.load());
    EXPECT_EQ(recorder.take(),
              (std::vector<std::string>{"will isReady", "will isExecuting", "did isReady", "did isExecuting"}));

    // Completed from another thread, as an awaited call would.
    std::thread([&] { done(); }).join();
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(60s));
    EXPECT_TRUE(first->isFinished());
    EXPECT_TRUE(secondRan.load());
    EXPECT_EQ(recorder.take(),
              (std::vector<std::string>{"will isExecuting", "will isFinished", "did isExecuting", "did isFinished"}));

    // A second call only repeats the "isFinished" notifications.
    done();
    EXPECT_TRUE(first->isFinished());
    EXPECT_EQ(recorder.take(),
              (std::vector<std::string>{"will isFinished", "will isFinished", "did isFinished", "did isFinished"}));
    first->finish();
    EXPECT_EQ(recorder.take().size(), 4u);
}

TEST(AsyncOperation, CancelledBeforeStartFinishesWithoutItsBlock) {
    Foundation::OperationQueue queue(1);
    std::promise<AsyncOperation::Completion> blockerStarted;
    auto blocker = std::make_shared<AsyncOperation>(
        [&](AsyncOperation::Completion done) { blockerStarted.set_value(std::move(done)); });
    ASSERT_TRUE(queue.addOperation(blocker));
    auto release = blockerStarted.get_future().get();

    Recorder recorder;
    std::atomic<bool> ran{false};
    auto cancelled = std::make_shared<AsyncOperation>([&](AsyncOperation::Completion done) {
        ran = true;
        done();
    });
    cancelled->setStateObserver(recorder.observer());
    ASSERT_TRUE(queue.addOperation(cancelled));
    cancelled->cancel();
    // It leaves at once, without waiting for the busy slot.
    EXPECT_TRUE(cancelled->waitUntilFinished(60s));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(recorder.take(4),
              (std::vector<std::string>{"will isReady", "will isFinished", "did isReady", "did isFinished"}));
    release();
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(60s));
}

} // namespace
