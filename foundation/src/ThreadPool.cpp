#include "Foundation/ThreadPool.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

#include "Foundation/AsioExecutors.hpp"
#include "Foundation/ThreadExit.hpp"
#include "SignalStack.hpp"
#include "ThreadPoolImpl.hpp"

namespace Foundation {

ThreadPool::Impl::Impl(std::size_t n) : threadCount(n) {
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([this] {
            {
                // A stack overflow in work here still reaches the crash handler.
                const detail::ThreadSignalStack signalStack;
                pool.attach(); // runs work until the pool is stopped or has none left after finish()
            }
            detail::runThreadExitHooks();
            std::lock_guard lock(mutex);
            ++ended;
            threadEnded.notify_all();
            if (releasedOn == std::this_thread::get_id()) detail::windingDownEnds();
        });
    }
}

ThreadPool::Impl::~Impl() { finish(); }

void ThreadPool::Impl::finish() {
    {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
    }
    // Gives up the pool's own hold on its scheduler: the threads return once the work is done.
    pool.wait();
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            // A pool finished by its own work item ends with that item's thread.
            {
                std::lock_guard lock(mutex);
                releasedOn = t.get_id();
                detail::windingDownBegins();
            }
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
}

void ThreadPool::Impl::stopFor(std::chrono::milliseconds bound) {
    {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
    }
    pool.stop();
    std::unique_lock lock(mutex);
    const bool all = threadEnded.wait_for(lock, bound, [&] { return ended == threads.size(); });
    lock.unlock();
    for (auto& t : threads) {
        if (all && t.get_id() != std::this_thread::get_id())
            t.join();
        else
            t.detach(); // busy in work that does not return: the process ends around it
    }
}

ThreadPool::ThreadPool(std::size_t threadCount)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threadCount, 1))) {}

ThreadPool::~ThreadPool() { join(); }

namespace {

// The process-wide pools live until the process ends (never destroyed, so work in flight at
// exit does not touch freed state); at exit their threads are stopped and joined, bounded.
constexpr auto exitBound = std::chrono::milliseconds(2000);

ThreadPool* makeProcessPool(std::size_t threads, void (*stop)()) {
    auto* pool = new ThreadPool(threads);
    detail::stopAtExit(stop);
    return pool;
}

} // namespace

ThreadPool& ThreadPool::shared() {
    static ThreadPool* pool = makeProcessPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4),
                                              [] { shared().impl().stopFor(exitBound); });
    return *pool;
}

ThreadPool& ThreadPool::blockingWork() {
    static ThreadPool* pool = makeProcessPool(blockingWorkThreads, [] { blockingWork().impl().stopFor(exitBound); });
    return *pool;
}

void ThreadPool::post(Work work) {
    boost::asio::post(impl_->pool, [work = std::move(work)]() mutable { runGuarded(work); });
}

bool ThreadPool::isPoolThread() const { return impl_->pool.get_executor().running_in_this_thread(); }

std::size_t ThreadPool::threadCount() const { return impl_->threadCount; }

void ThreadPool::join() { impl_->finish(); }

ThreadPool::Impl& ThreadPool::impl() { return *impl_; }

boost::asio::thread_pool::executor_type asioExecutor(ThreadPool& pool) { return pool.impl().pool.get_executor(); }

} // namespace Foundation
