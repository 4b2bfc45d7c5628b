#include "Foundation/ThreadPool.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

#include "Foundation/AsioExecutors.hpp"
#include "ThreadPoolImpl.hpp"

namespace Foundation {

void ThreadPool::Impl::start(const std::shared_ptr<Impl>& self) {
    // Each runs work until the pool is stopped, or has none left after finish().
    workers.start(threadCount, [self](std::size_t) { self->pool.attach(); });
}

ThreadPool::Impl::~Impl() { finish(); }

void ThreadPool::Impl::finish() {
    {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
    }
    // Gives up the pool's own hold on its scheduler: the threads return once the work is done.
    // A pool finished by its own work item ends with that item's thread.
    pool.wait();
    workers.join();
}

void ThreadPool::Impl::stopFor(std::chrono::milliseconds bound) {
    {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
    }
    pool.stop();
    workers.joinWithin(bound);
}

ThreadPool::ThreadPool(std::size_t threadCount) : impl_(std::make_shared<Impl>(std::max<std::size_t>(threadCount, 1))) {
    impl_->start(impl_);
}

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

ThreadPool& ThreadPool::fileWalks() {
    static ThreadPool* pool = makeProcessPool(fileWalkThreads, [] { fileWalks().impl().stopFor(exitBound); });
    return *pool;
}

void ThreadPool::post(Work work) {
    // The work may release the pool as soon as it is handed over: this reference keeps the
    // pool alive until the hand-over has finished waking a thread.
    const auto impl = impl_;
    boost::asio::post(impl->pool, [work = std::move(work)]() mutable { runGuarded(work); });
}

bool ThreadPool::isPoolThread() const { return impl_->pool.get_executor().running_in_this_thread(); }

std::size_t ThreadPool::threadCount() const { return impl_->threadCount; }

void ThreadPool::join() { impl_->finish(); }

ThreadPool::Impl& ThreadPool::impl() { return *impl_; }

boost::asio::thread_pool::executor_type asioExecutor(ThreadPool& pool) { return pool.impl().pool.get_executor(); }

} // namespace Foundation
