/*
 * Tests OperationQueue, which runs block and asynchronous operations with a limit on how many
 * execute at once, along with ThreadPool and SerialQueue. An asynchronous operation receives a
 * Completion and holds its slot until that is called. Gate keeps such operations open and releases
 * them when the test chooses. Counter lets the test wait, with a time-out, until worker threads
 * have done enough. Operations go from ready to executing to finished. Cancelling before the start
 * finishes an operation without running it, while running ones only get a flag. Queued work
 * outlives both queue objects.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/OperationQueue.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Foundation/ThreadPool.hpp"

using namespace std::chrono_literals;
using Foundation::AsyncOperation;
using Foundation::BlockOperation;
using Foundation::Operation;
using Foundation::OperationQueue;
using Foundation::SerialQueue;
using Foundation::ThreadPool;

namespace {

constexpr auto kWait = 60s; // generous: the CI machine may be loaded

// A counter that threads bump and a test waits on.
class Counter {
public:
    // Notifies after every increment, so a waiter wakes whichever target it is waiting for.
    void increment() {
        std::lock_guard lock(mutex_);
        ++value_;
        condition_.notify_all();
    }
    bool waitFor(int target) {
        std::unique_lock lock(mutex_);
        // Returns false if kWait passes first, so callers can fail with ASSERT instead of hanging.
        return condition_.wait_for(lock, kWait, [&] { return value_ >= target; });
    }
    int value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    int value_ = 0;
};

// Holds asynchronous operations open until the test lets them finish.
class Gate {
public:
    // Keeps a copy of the completion; callers ignore the returned one.
    AsyncOperation::Completion hold(AsyncOperation::Completion done) {
        std::lock_guard lock(mutex_);
        held_.push_back(done);
        return done;
    }
    void releaseOne() {
        AsyncOperation::Completion done;
        {
            std::lock_guard lock(mutex_);
            // ASSERT in a void function fails the test and returns before touching an empty list.
            ASSERT_FALSE(held_.empty());
            // The oldest held operation is released first.
            done = held_.front();
            held_.erase(held_.begin());
        }
        // Called outside the lock, so an operation that this call starts can take the gate's mutex
        // in hold without deadlocking.
        done();
    }
    void releaseAll() {
        std::vector<AsyncOperation::Completion> all;
        {
            std::lock_guard lock(mutex_);
            // The swap empties held_ under the lock; the completions then run unlocked.
            all.swap(held_);
        }
        for (auto& d : all) d();
    }

private:
    std::mutex mutex_;
    std::vector<AsyncOperation::Completion> held_;
};

TEST(OperationQueueTest, WidthOneRunsInOrderOneAtATime) {
    OperationQueue queue(1);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    for (int i = 0; i < 50; ++i) {
        queue.addOperation([&, i] {
            int now = running.fetch_add(1) + 1;
            int seen = maxRunning.load();
            // Raises maxRunning to now if that is larger. On failure, compare_exchange_weak
            // reloads seen, and the loop retries until maxRunning is at least now.
            while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            running.fetch_sub(1);
        });
    }
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
    EXPECT_EQ(maxRunning.load(), 1);
    ASSERT_EQ(order.size(), 50u);
    // With width one, operations run in the order they were added.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(queue.operationCount(), 0u);
}

// Nine requests on a width-8 queue: eight start at once, the ninth only after one ends.
TEST(OperationQueueTest, AsynchronousOperationsHoldTheirSlotUntilDone) {
    OperationQueue queue(8);
    Gate gate;
    Counter started;
    std::vector<std::shared_ptr<Operation>> ops;
    for (int i = 0; i < 9; ++i) {
        ops.push_back(queue.addAsyncOperation([&](AsyncOperation::Completion done) {
            gate.hold(std::move(done));
            started.increment();
        }));
    }
    // Eight slots are held open by the gate, so the ninth operation stays ready and does not
    // start.
    ASSERT_TRUE(started.waitFor(8));
    EXPECT_EQ(queue.operationCount(), 9u);
    EXPECT_TRUE(ops[8]->isReady());
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(ops[i]->isExecuting()) << i;
    EXPECT_EQ(started.value(), 8);

    // Releasing one frees a slot and the ninth starts; exactly one operation is finished at that
    // point.
    gate.releaseOne();
    ASSERT_TRUE(started.waitFor(9));
    int finished = 0;
    for (auto& op : ops) finished += op->isFinished() ? 1 : 0;
    EXPECT_EQ(finished, 1);
    gate.releaseAll();
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
    for (auto& op : ops) EXPECT_TRUE(op->isFinished());
}

TEST(OperationQueueTest, DoneMayBeCalledOnAnyThreadAndOnlyOnce) {
    OperationQueue queue(1);
    std::promise<AsyncOperation::Completion> handedOver;
    auto first = queue.addAsyncOperation([&](AsyncOperation::Completion done) { handedOver.set_value(done); });
    Counter secondRan;
    queue.addOperation([&] { secondRan.increment(); });
    auto future = handedOver.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    // With width one, the second operation waits as long as the first has not called done.
    EXPECT_EQ(secondRan.value(), 0);
    // done is copied into the worker thread; calling it from there finishes the first operation
    // and lets the second start.
    std::thread worker([done = future.get()] {
        done();
        done(); // later calls do nothing
    });
    ASSERT_TRUE(secondRan.waitFor(1));
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
    worker.join();
    EXPECT_TRUE(first->isFinished());
    EXPECT_EQ(secondRan.value(), 1);
}

TEST(OperationQueueTest, CancelledBeforeStartNeverRunsAndLeavesAtOnce) {
    OperationQueue queue(1);
    Gate gate;
    Counter started;
    auto blocker = queue.addAsyncOperation([&](AsyncOperation::Completion done) {
        gate.hold(std::move(done));
        started.increment();
    });
    ASSERT_TRUE(started.waitFor(1));

    std::atomic<bool> ran{false};
    Counter completed;
    auto op = std::make_shared<BlockOperation>([&] { ran = true; });
    op->setCompletionBlock([&] { completed.increment(); });
    ASSERT_TRUE(queue.addOperation(op));
    // The count includes the cancelled-to-be operation still waiting behind the blocker.
    EXPECT_EQ(queue.operationCount(), 2u);
    op->cancel();
    // It finishes without waiting for the busy slot.
    ASSERT_TRUE(op->waitUntilFinished(kWait));
    ASSERT_TRUE(completed.waitFor(1));
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(op->isCancelled());

    // Cancelled even before it was added.
    auto early = std::make_shared<BlockOperation>([&] { ran = true; });
    early->cancel();
    // An operation cancelled before it is added is still accepted, then finishes without running.
    ASSERT_TRUE(queue.addOperation(early));
    ASSERT_TRUE(early->waitUntilFinished(kWait));
    EXPECT_FALSE(ran.load());

    gate.releaseAll();
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
    EXPECT_FALSE(ran.load());
}

TEST(OperationQueueTest, CancelAllStopsWaitingOnesAndFlagsRunningOnes) {
    OperationQueue queue(2);
    Gate gate;
    Counter started;
    std::atomic<int> waitingRan{0};
    std::vector<std::shared_ptr<Operation>> running;
    for (int i = 0; i < 2; ++i) {
        running.push_back(queue.addAsyncOperation([&](AsyncOperation::Completion done) {
            gate.hold(std::move(done));
            started.increment();
        }));
    }
    for (int i = 0; i < 5; ++i) queue.addOperation([&] { waitingRan.fetch_add(1); });
    ASSERT_TRUE(started.waitFor(2));
    // Waiting operations never run, so waitingRan stays 0. The two running ones are flagged but
    // stay executing until the gate releases them.
    queue.cancelAllOperations();
    for (auto& op : running) {
        EXPECT_TRUE(op->isCancelled());
        EXPECT_TRUE(op->isExecuting()); // running work ends only when it says so
    }
    gate.releaseAll();
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
    EXPECT_EQ(waitingRan.load(), 0);
}

TEST(OperationQueueTest, QueuedWorkOutlivesTheQueueObject) {
    Counter ran;
    Gate gate;
    Counter started;
    {
        OperationQueue queue(1);
        // This blocker holds the only slot while the queue object is destroyed at the end of the
        // block. Releasing it later still lets the three queued operations run.
        queue.addAsyncOperation([&](AsyncOperation::Completion done) {
            gate.hold(std::move(done));
            started.increment();
        });
        for (int i = 0; i < 3; ++i) queue.addOperation([&] { ran.increment(); });
        ASSERT_TRUE(started.waitFor(1));
    }
    gate.releaseAll();
    ASSERT_TRUE(ran.waitFor(3));
}

TEST(OperationQueueTest, RaisingTheLimitStartsWaitingOperations) {
    OperationQueue queue(1);
    Gate gate;
    Counter started;
    for (int i = 0; i < 3; ++i) {
        queue.addAsyncOperation([&](AsyncOperation::Completion done) {
            gate.hold(std::move(done));
            started.increment();
        });
    }
    ASSERT_TRUE(started.waitFor(1));
    EXPECT_EQ(queue.maxConcurrentOperationCount(), 1u);
    // Raising the limit to three starts the two waiting operations at once, without any slot being
    // freed.
    queue.setMaxConcurrentOperationCount(3);
    ASSERT_TRUE(started.waitFor(3));
    gate.releaseAll();
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
}

TEST(OperationQueueTest, RefusesNullRepeatedAndFinishedOperations) {
    OperationQueue queue(1);
    OperationQueue other(1);
    // A null operation is refused. So is the same operation added twice, or added to another queue
    // while queued or after it has finished. A width of 0 becomes 1.
    EXPECT_FALSE(queue.addOperation(std::shared_ptr<Operation>{}));
    auto op = std::make_shared<BlockOperation>([] {});
    EXPECT_TRUE(queue.addOperation(op));
    EXPECT_FALSE(queue.addOperation(op));
    EXPECT_FALSE(other.addOperation(op));
    ASSERT_TRUE(op->waitUntilFinished(kWait));
    EXPECT_FALSE(other.addOperation(op));
    EXPECT_EQ(OperationQueue(0).maxConcurrentOperationCount(), 1u);
}

TEST(OperationQueueTest, ThrowingWorkFinishesAndTheQueueGoesOn) {
    OperationQueue queue(1);
    // A throwing block and an asynchronous body that throws without calling done both end up
    // finished, and the next operation still runs.
    auto bad = queue.addOperation([] { throw std::runtime_error("boom"); });
    auto badAsync = queue.addAsyncOperation([](AsyncOperation::Completion) { throw std::runtime_error("boom"); });
    Counter ran;
    queue.addOperation([&] { ran.increment(); });
    ASSERT_TRUE(ran.waitFor(1));
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
    EXPECT_TRUE(bad->isFinished());
    EXPECT_TRUE(badAsync->isFinished());
}

TEST(OperationQueueTest, ManyThreadsAddingAndCancellingAtOnce) {
    OperationQueue queue(3);
    std::atomic<int> ran{0};
    std::atomic<int> running{0};
    std::atomic<bool> overLimit{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto op = queue.addOperation([&] {
                    // fetch_add returns the earlier count, so 3 or more means a fourth operation
                    // overlapped the width of three.
                    if (running.fetch_add(1) >= 3) overLimit = true;
                    ran.fetch_add(1);
                    running.fetch_sub(1);
                });
                // Roughly one in seven is cancelled, sometimes before it starts and sometimes
                // after, so ran lies between 1 and 800.
                if ((i + t) % 7 == 0) op->cancel();
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kWait));
    EXPECT_FALSE(overLimit.load());
    EXPECT_GT(ran.load(), 0);
    EXPECT_LE(ran.load(), 800);
    EXPECT_EQ(queue.operationCount(), 0u);
}

// MARK: ThreadPool and SerialQueue

TEST(ThreadPoolTest, OwnPoolRunsWorkAndJoinWaitsForIt) {
    std::atomic<int> ran{0};
    std::atomic<bool> allOnPool{true};
    {
        ThreadPool pool(2);
        EXPECT_EQ(pool.threadCount(), 2u);
        EXPECT_FALSE(pool.isPoolThread());
        for (int i = 0; i < 100; ++i) {
            pool.post([&] {
                if (!pool.isPoolThread()) allOnPool = false;
                ran.fetch_add(1);
            });
        }
        // A throwing task does not stop the pool. Leaving the block destroys the pool, and the
        // test expects all 100 tasks to have run by then.
        pool.post([] { throw std::runtime_error("ignored"); });
    }
    EXPECT_EQ(ran.load(), 100);
    EXPECT_TRUE(allOnPool.load());
    // The shared pool's size is only checked to lie between two and four threads.
    EXPECT_GE(ThreadPool::shared().threadCount(), 2u);
    EXPECT_LE(ThreadPool::shared().threadCount(), 4u);
}

TEST(SerialQueueTest, RunsOneAtATimeInPostingOrder) {
    SerialQueue queue("co.example.serial");
    EXPECT_EQ(queue.label(), "co.example.serial");
    std::vector<int> order; // only touched on the queue: no lock, so TSan checks the serialisation
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    std::vector<int> copy;
    // sync runs after every earlier async item, so the copy sees all 200 entries.
    queue.sync([&] { copy = order; });
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(copy.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(copy[i], i);
}

TEST(SerialQueueTest, SyncInsideRunsInlineAndAsyncInsideRunsAfter) {
    SerialQueue queue("co.example.nested");
    EXPECT_FALSE(queue.isCurrent());
    std::vector<std::string> log;
    bool currentInside = false;
    queue.sync([&] {
        currentInside = queue.isCurrent();
        log.push_back("outer");
        queue.async([&] { log.push_back("async"); });
        // A sync call from inside the queue runs inline, where a wait would deadlock. The async
        // call made earlier runs only after the current item.
        queue.sync([&] { log.push_back("inner-sync"); });
        log.push_back("outer-end");
    });
    // This empty sync waits for the nested async item, so the log is complete when checked.
    queue.sync([] {});
    EXPECT_TRUE(currentInside);
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner-sync", "outer-end", "async"}));
}

TEST(SerialQueueTest, PendingWorkRunsAfterTheQueueObjectIsGone) {
    Counter ran;
    {
        SerialQueue queue("co.example.gone");
        // Items still pending when the queue object is destroyed still run.
        for (int i = 0; i < 10; ++i) queue.async([&] { ran.increment(); });
    }
    ASSERT_TRUE(ran.waitFor(10));
}

TEST(SerialQueueTest, ManyPostersOneConsumer) {
    SerialQueue queue("co.example.posters");
    long total = 0; // queue-confined
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 1; i <= 100; ++i) queue.async([&, i] { total += i; });
        });
    }
    for (auto& th : threads) th.join();
    long result = 0;
    queue.sync([&] { result = total; });
    // Each poster adds 1 through 100, which is 5050, and there are four posters.
    EXPECT_EQ(result, 4 * 5050);
}

} // namespace
