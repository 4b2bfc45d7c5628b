// The worker pools: posted work all runs before a pool is gone, every pool and loop thread runs
// the thread-exit hooks as it ends, and work that blocks on the blocking-work pool leaves the
// shared pool free, as walks of the file system leave both.

#include <signal.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Foundation/ThreadExit.hpp"
#include "Foundation/ThreadPool.hpp"

using Foundation::EventLoopGroup;
using Foundation::ThreadPool;

namespace {

constexpr auto generous = std::chrono::seconds(30);

// A number of its own for each thread (thread ids are reused once a thread has ended).
std::atomic<int> threadNumbers{0};
int thisThread() {
    thread_local const int number = threadNumbers.fetch_add(1) + 1;
    return number;
}

// Threads that ran the hook below, as they ended.
std::mutex endedMutex;
std::set<int> endedThreads;
void recordEnd() {
    std::lock_guard lock(endedMutex);
    endedThreads.insert(thisThread());
}
bool ended(int id) {
    std::lock_guard lock(endedMutex);
    return endedThreads.contains(id);
}

// The ids of `count` distinct threads of a pool, held together so that each gives its own.
std::vector<int> poolThreads(ThreadPool& pool, std::size_t count) {
    std::latch arrived(static_cast<std::ptrdiff_t>(count));
    std::latch left(static_cast<std::ptrdiff_t>(count));
    std::mutex mutex;
    std::vector<int> ids;
    for (std::size_t i = 0; i < count; ++i) {
        pool.post([&] {
            {
                std::lock_guard lock(mutex);
                ids.push_back(thisThread());
            }
            arrived.arrive_and_wait(); // stays until every thread has taken one item
            left.count_down();
        });
    }
    left.wait();
    return ids;
}

} // namespace

TEST(ThreadPool, JoinRunsEveryPostedItemFirst) {
    std::atomic<int> ran{0};
    {
        ThreadPool pool(3);
        for (int i = 0; i < 500; ++i) pool.post([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 500);
}

TEST(ThreadPool, ThrowingWorkLeavesTheThreadServing) {
    ThreadPool pool(1);
    pool.post([] { throw 1; });
    std::promise<bool> onPool;
    pool.post([&] { onPool.set_value(pool.isPoolThread()); });
    auto result = onPool.get_future();
    ASSERT_EQ(result.wait_for(generous), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(pool.isPoolThread());
}

TEST(ThreadExitHooks, PoolAndLoopThreadsRunThemAsTheyEnd) {
    ASSERT_TRUE(Foundation::addThreadExitHook(&recordEnd));
    ASSERT_TRUE(Foundation::addThreadExitHook(&recordEnd)); // once only, however often added
    std::vector<int> threads;
    {
        ThreadPool pool(2);
        threads = poolThreads(pool, 2);
        for (auto id : threads) EXPECT_FALSE(ended(id));
    }
    {
        EventLoopGroup group(1);
        std::promise<int> loop;
        boost::asio::post(group.executor(), [&] { loop.set_value(thisThread()); });
        threads.push_back(loop.get_future().get());
        EXPECT_FALSE(ended(threads.back()));
    }
    ASSERT_EQ(threads.size(), 3u);
    for (auto id : threads) EXPECT_TRUE(ended(id));
}

TEST(ThreadExitHooks, StopForExitEndsTheLoopsAndLeavesABusyThreadBehind) {
    ASSERT_TRUE(Foundation::addThreadExitHook(&recordEnd));
    auto group = std::make_shared<EventLoopGroup>(2);
    auto serial = EventLoopGroup::makeSerialLoop();
    auto entered = std::make_shared<std::promise<int>>();
    auto release = std::make_shared<std::atomic<bool>>(false); // read by a thread left behind
    boost::asio::post(group->executor(), [entered, release] {
        entered->set_value(thisThread());
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const int busy = entered->get_future().get();
    group->stopForExit(std::chrono::milliseconds(50)); // returns although one loop is busy
    EXPECT_FALSE(ended(busy));
    release->store(true);
    // The thread left behind still ends and runs the hooks (before this test's state goes).
    for (int i = 0; i < 30000 && !ended(busy); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ended(busy));
}

// Work that blocks until other work has run must not share the shared pool: with every shared
// thread blocked that other work would never run.
TEST(ThreadPool, BlockingWorkIsApartFromTheSharedPool) {
    auto& shared = ThreadPool::shared();
    auto& blocking = ThreadPool::blockingWork();
    EXPECT_NE(&shared, &blocking);
    EXPECT_EQ(blocking.threadCount(), ThreadPool::blockingWorkThreads);
    EXPECT_GE(blocking.threadCount(), shared.threadCount() + 1);
    // More blocked items than the shared pool has threads, each waiting for shared work.
    const std::size_t waiters = shared.threadCount() + 1;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<std::size_t> finished{0};
    std::promise<void> allFinished;
    for (std::size_t i = 0; i < waiters; ++i) {
        blocking.post([&, released] {
            released.wait();
            if (finished.fetch_add(1) + 1 == waiters) allFinished.set_value();
        });
    }
    shared.post([&] { go.set_value(); });
    ASSERT_EQ(allFinished.get_future().wait_for(generous), std::future_status::ready);
}

// Walks of the file system that hang for good (a dead mount) take every thread of their own pool
// and none of the others: blocking work and shared work still run. A serial lane over the walk
// pool holds one thread however many of its walks wait.
TEST(ThreadPool, FileWalksAreApartFromTheOtherPools) {
    auto& walks = ThreadPool::fileWalks();
    EXPECT_NE(&walks, &ThreadPool::blockingWork());
    EXPECT_NE(&walks, &ThreadPool::shared());
    EXPECT_EQ(walks.threadCount(), ThreadPool::fileWalkThreads);

    // Walks that have begun and ended, waited for from the test's thread.
    struct Count {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t laneBegun = 0, ownBegun = 0, ended = 0;
        void add(std::size_t Count::*which) {
            std::lock_guard lock(mutex);
            ++(this->*which);
            changed.notify_all();
        }
        bool reaches(std::size_t Count::*which, std::size_t n) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, generous, [&] { return this->*which >= n; });
        }
    } count;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto walk = [&count, released](std::size_t Count::*begun) {
        return [&count, released, begun] {
            count.add(begun);
            released.wait();
            count.add(&Count::ended);
        };
    };
    // A lane with more walks than the pool has threads, posted first, then a walk of its own for
    // every other thread: these get their threads only if the lane holds no more than one.
    const std::size_t laneWalks = walks.threadCount() + 1;
    const std::size_t ownWalks = walks.threadCount() - 1;
    Foundation::SerialQueue lane("walks", walks);
    for (std::size_t i = 0; i < laneWalks; ++i) lane.async(walk(&Count::laneBegun));
    for (std::size_t i = 0; i < ownWalks; ++i) walks.post(walk(&Count::ownBegun));
    EXPECT_TRUE(count.reaches(&Count::ownBegun, ownWalks));
    EXPECT_TRUE(count.reaches(&Count::laneBegun, 1));

    for (auto* other : {&ThreadPool::blockingWork(), &ThreadPool::shared()}) {
        std::promise<void> ran;
        other->post([&] { ran.set_value(); });
        EXPECT_EQ(ran.get_future().wait_for(generous), std::future_status::ready);
    }
    {
        std::lock_guard lock(count.mutex);
        EXPECT_EQ(count.laneBegun, 1u) << "one walk of the lane at a time";
    }
    release.set_value();
    EXPECT_TRUE(count.reaches(&Count::ended, laneWalks + ownWalks));
}

// A crash handler runs on an alternate signal stack, and such a stack belongs to one thread:
// each thread of a pool or a loop group has one while it runs work (the sanitizers' runtimes
// give threads one of their own; the suite that crashes on purpose turns that off).
TEST(ThreadSignalStacks, EveryPoolAndLoopThreadRunsWithOne) {
    struct Seen {
        bool enabled = false;
        std::size_t size = 0;
    };
    auto look = [] {
        stack_t current{};
        EXPECT_EQ(::sigaltstack(nullptr, &current), 0);
        return Seen{(current.ss_flags & SS_DISABLE) == 0, current.ss_size};
    };
    std::vector<std::function<void(std::function<void()>)>> runners;
    ThreadPool pool(2);
    auto group = std::make_shared<EventLoopGroup>(2);
    auto serial = EventLoopGroup::makeSerialLoop();
    runners.emplace_back([&](std::function<void()> f) { pool.post(std::move(f)); });
    runners.emplace_back([&](std::function<void()> f) { ThreadPool::shared().post(std::move(f)); });
    runners.emplace_back([&](std::function<void()> f) { ThreadPool::blockingWork().post(std::move(f)); });
    runners.emplace_back([&](std::function<void()> f) { ThreadPool::fileWalks().post(std::move(f)); });
    runners.emplace_back([&](std::function<void()> f) { boost::asio::post(group->executor(), std::move(f)); });
    runners.emplace_back([&](std::function<void()> f) { boost::asio::post(group->executor(), std::move(f)); });
    runners.emplace_back([&](std::function<void()> f) { boost::asio::post(serial->executor(), std::move(f)); });
    for (std::size_t i = 0; i < runners.size(); ++i) {
        SCOPED_TRACE(i);
        std::promise<Seen> seen;
        runners[i]([&] { seen.set_value(look()); });
        auto future = seen.get_future();
        ASSERT_EQ(future.wait_for(generous), std::future_status::ready);
        const auto result = future.get();
        EXPECT_TRUE(result.enabled);
        EXPECT_GE(result.size, static_cast<std::size_t>(MINSIGSTKSZ));
    }
}

// A pool destroyed by its own work: the destructor returns on that thread, and its threads end
// on their own once the item has returned (a pool's threads wait while any of its work runs).
TEST(ThreadPool, CanBeDestroyedByItsOwnWork) {
    ASSERT_TRUE(Foundation::addThreadExitHook(&recordEnd));
    for (std::size_t threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        auto* pool = new ThreadPool(threads);
        std::promise<int> destroyed;
        pool->post([&] {
            delete pool;
            destroyed.set_value(thisThread());
        });
        auto future = destroyed.get_future();
        ASSERT_EQ(future.wait_for(generous), std::future_status::ready);
        const int itemThread = future.get();
        for (int i = 0; i < 30000 && !ended(itemThread); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(ended(itemThread));
    }
}
